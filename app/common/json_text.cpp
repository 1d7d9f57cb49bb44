#include "app/common/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace pexal {

namespace {

bool copiedAsIs(char16_t c) {
    return c >= 0x20 && c != u'"' && c != u'\\' && c != 0x2028 && c != 0x2029 && !QChar::isSurrogate(c);
}

void appendEscape(QString &out, char16_t c) {
    switch (c) {
    case u'"': out += QLatin1String("\\\""); return;
    case u'\\': out += QLatin1String("\\\\"); return;
    case u'\b': out += QLatin1String("\\b"); return;
    case u'\f': out += QLatin1String("\\f"); return;
    case u'\n': out += QLatin1String("\\n"); return;
    case u'\r': out += QLatin1String("\\r"); return;
    case u'\t': out += QLatin1String("\\t"); return;
    default: out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0')); return;
    }
}

// Appends the inside of a string literal for `text` until the appended
// units reach `room` (a pair or an escape may go past it); answers how many
// units of `text` were consumed. A surrogate pair is never cut: it would be
// written as two escaped halves.
qsizetype appendEscapedRun(QString &out, QStringView text, qsizetype room) {
    const qsizetype start = out.size();
    const qsizetype size = text.size();
    qsizetype run = 0; // the first unit not yet appended
    qsizetype i = 0;
    // Runs that need no escape are copied whole: answers can be megabytes.
    while (i < size && out.size() - start + (i - run) < room) {
        const char16_t c = text[i].unicode();
        if (copiedAsIs(c)) {
            ++i;
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            i += 2; // a pair: one non-BMP character, copied as it is
            continue;
        }
        out.append(text.sliced(run, i - run));
        appendEscape(out, c);
        run = ++i;
    }
    out.append(text.sliced(run, i - run));
    return i;
}

void appendScalar(QString &out, const QJsonValue &value) {
    if (value.isBool()) {
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        return;
    }
    const double number = value.toDouble();
    if (value.isDouble() && std::isfinite(number))
        out += QString::number(number, 'g', QLocale::FloatingPointShortest);
    else
        out += QLatin1String("null");
}

} // namespace

void appendJsonStringLiteral(QString &out, QStringView text) {
    out += u'"';
    appendEscapedRun(out, text, std::numeric_limits<qsizetype>::max());
    out += u'"';
}

QString jsonStringLiteral(QStringView text) {
    QString out;
    out.reserve(text.size() + 2);
    appendJsonStringLiteral(out, text);
    return out;
}

QByteArray jsonStringLiteralUtf8(QStringView text) { return jsonStringLiteral(text).toUtf8(); }

void appendJsonText(QString &out, const QJsonValue &value) {
    JsonTextWriter writer(value);
    writer.writeSome(out, std::numeric_limits<qsizetype>::max());
}

QString jsonText(const QJsonValue &value) {
    QString out;
    appendJsonText(out, value);
    return out;
}

// An array or object being written: its members are taken by index, so the
// writer holds no iterator into a container that may move.
struct JsonTextWriter::Container {
    QJsonArray array;
    QJsonObject object;
    bool isObject = false;
    qsizetype next = 0;
    qsizetype size() const { return isObject ? object.size() : array.size(); }
};

JsonTextWriter::JsonTextWriter(QJsonValue value) : m_next(std::move(value)) {}

JsonTextWriter::~JsonTextWriter() = default;

bool JsonTextWriter::atEnd() const { return !m_next && m_stringAt < 0 && m_open.empty(); }

bool JsonTextWriter::writeSome(QString &out, qsizetype budget) {
    budget = std::max<qsizetype>(budget, 1);
    const qsizetype start = out.size();
    const auto spent = [&] { return out.size() - start; };
    while (!atEnd() && spent() < budget) {
        if (m_stringAt >= 0) {
            m_stringAt += appendEscapedRun(out, QStringView(m_string).sliced(m_stringAt), budget - spent());
            if (m_stringAt == m_string.size()) {
                out += u'"';
                m_string.clear();
                m_stringAt = -1;
            }
            continue;
        }
        if (m_next) {
            const QJsonValue value = *std::exchange(m_next, std::nullopt);
            switch (value.type()) {
            case QJsonValue::String:
                out += u'"';
                m_string = value.toString();
                m_stringAt = 0;
                break;
            case QJsonValue::Array:
                out += u'[';
                m_open.push_back(Container{value.toArray(), {}, false, 0});
                break;
            case QJsonValue::Object:
                out += u'{';
                m_open.push_back(Container{{}, value.toObject(), true, 0});
                break;
            default:
                appendScalar(out, value);
                break;
            }
            continue;
        }
        Container &open = m_open.back();
        if (open.next == open.size()) {
            out += open.isObject ? u'}' : u']';
            m_open.pop_back();
            continue;
        }
        if (open.next > 0)
            out += u',';
        if (open.isObject) {
            const auto member = open.object.constBegin() + open.next;
            appendJsonStringLiteral(out, member.key());
            out += u':';
            m_next = member.value();
        } else {
            m_next = open.array.at(open.next);
        }
        ++open.next;
    }
    return atEnd();
}

Expected<QJsonValue> parseJsonValue(QByteArrayView json) {
    const QByteArray text = json.toByteArray();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error == QJsonParseError::NoError)
        return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    // A scalar is parsed as the one element of an array around it. Exactly one
    // element: "1,2" or an empty text would otherwise pass as a value.
    QByteArray wrapped;
    wrapped.reserve(text.size() + 2);
    wrapped.append('[').append(text).append(']');
    QJsonParseError wrappedError{};
    const QJsonDocument scalar = QJsonDocument::fromJson(wrapped, &wrappedError);
    if (wrappedError.error == QJsonParseError::NoError && scalar.array().size() == 1)
        return scalar.array().at(0);
    return fail(error.errorString());
}

} // namespace pexal
