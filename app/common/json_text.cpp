#include "app/common/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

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

} // namespace

void appendJsonStringLiteral(QString &out, QStringView text) {
    out += u'"';
    // Runs that need no escape are copied whole: answers can be megabytes.
    qsizetype run = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (copiedAsIs(c))
            continue;
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i; // a pair: one non-BMP character, copied as it is
            continue;
        }
        out.append(text.sliced(run, i - run));
        appendEscape(out, c);
        run = i + 1;
    }
    out.append(text.sliced(run));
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
    switch (value.type()) {
    case QJsonValue::Bool:
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        return;
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (std::isfinite(number))
            out += QString::number(number, 'g', QLocale::FloatingPointShortest);
        else
            out += QLatin1String("null");
        return;
    }
    case QJsonValue::String:
        appendJsonStringLiteral(out, value.toString());
        return;
    case QJsonValue::Array: {
        out += u'[';
        bool first = true;
        for (const QJsonValue &item : value.toArray()) {
            if (!first)
                out += u',';
            first = false;
            appendJsonText(out, item);
        }
        out += u']';
        return;
    }
    case QJsonValue::Object: {
        out += u'{';
        const QJsonObject object = value.toObject();
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!first)
                out += u',';
            first = false;
            appendJsonStringLiteral(out, it.key());
            out += u':';
            appendJsonText(out, it.value());
        }
        out += u'}';
        return;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += QLatin1String("null");
        return;
    }
}

QString jsonText(const QJsonValue &value) {
    QString out;
    appendJsonText(out, value);
    return out;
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
