/*
 * Turns the JSON answer of the blank-page probe script into a BlankPageProbe, judges whether the
 * page rendered nothing, and formats the counts for the diagnostics log. fromResultText parses the
 * text and hands an object to fromJson, which fills each count or fails on a member that is not a
 * number; isBlank and logLine then read the filled struct.
 */
#include "app/ui/pages/home/blank_page_probe.h"

#include "app/common/debug_console.h"
#include "app/common/json_text.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace pexal {

namespace {

// Whole numbers print without a fraction, so 3.0 logs as "3"; the 1e15 bound keeps the qint64 cast
// in range, while NaN, infinities and fractions such as 2.5 go to QString::number's own format.
QString numberText(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(static_cast<qint64>(value));
    return QString::number(value);
}

// Renders any JSON value as one log token: arrays and objects as compact JSON, undefined and null
// both as "null".
QString valueText(const QJsonValue &value) {
    switch (value.type()) {
    // The page chooses this text. Escaped here, before the diagnostics line
    // turns its line breaks into spaces: a break stays visible as one.
    case QJsonValue::String: return escapeControlCharacters(value.toString());
    case QJsonValue::Double: return numberText(value.toDouble());
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default: return QStringLiteral("null");
    }
}

} // namespace

// A missing count is -1, not 0, so it never makes the page blank by itself: bodyChildren=2,
// bodyTextLength=0, rootChildren=-1, appChildren=0 is blank through appChildren alone.
bool BlankPageProbe::isBlank() const {
    return bodyChildren == 0 || (bodyTextLength == 0 && (rootChildren == 0 || appChildren == 0));
}

QString BlankPageProbe::logLine() const {
    return QStringLiteral("Blank-page probe: ready=%1, bodyChildren=%2, bodyTextLength=%3, rootChildren=%4, "
                          "appChildren=%5.")
        .arg(readyState, numberText(bodyChildren), numberText(bodyTextLength), numberText(rootChildren),
             numberText(appChildren));
}

// Read once and kept for the process; an unreadable resource gives an empty script on this and
// every later call.
QString BlankPageProbe::script() {
    static const QString text = [] {
        QFile file(QStringLiteral(":/home/blank_page_probe.js"));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(file.readAll());
    }();
    return text;
}

Expected<BlankPageProbe> BlankPageProbe::fromJson(const QJsonObject &object) {
    BlankPageProbe probe;
    probe.readyState = valueText(object.value(QLatin1String("readyState")));
    // Each entry names its JSON key, the field it fills and the value used when the key is missing
    // or null; text length defaults to 0, the child counts to -1.
    struct Member {
        const char *name;
        double *target;
        double absent;
    };
    const Member members[] = {{"bodyChildren", &probe.bodyChildren, -1},
                              {"bodyTextLength", &probe.bodyTextLength, 0},
                              {"rootChildren", &probe.rootChildren, -1},
                              {"appChildren", &probe.appChildren, -1}};
    // The first member of the wrong kind ends the reading with a failure that quotes its value;
    // members after it are not read.
    for (const Member &member : members) {
        const QJsonValue value = object.value(QLatin1String(member.name));
        if (value.isUndefined() || value.isNull())
            *member.target = member.absent;
        else if (value.isDouble())
            *member.target = value.toDouble();
        else
            return fail(QStringLiteral("Probe member \"%1\" is not a number: %2")
                            .arg(QLatin1String(member.name), valueText(value)));
    }
    return probe;
}

Expected<std::optional<BlankPageProbe>> BlankPageProbe::fromResultText(const QString &text) {
    const Expected<QJsonValue> document = parseJsonValue(text.toUtf8());
    if (!document)
        return fail(QStringLiteral("Probe result is not JSON: ") + document.error());
    // A valid value that is not an object leaves nothing to judge.
    if (!document->isObject())
        return std::optional<BlankPageProbe>();
    Expected<BlankPageProbe> probe = fromJson(document->toObject());
    if (!probe)
        return fail(probe.error());
    return std::optional<BlankPageProbe>(std::move(probe).value());
}

} // namespace pexal
