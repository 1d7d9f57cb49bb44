#pragma once

#include "runtime/expected.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace pexal {

// What the probe script measured in a loaded page. A page that rendered
// nothing has no body children, or neither text nor children in its
// framework's mount point ("root" or "app").
struct BlankPageProbe {
    QString readyState = QStringLiteral("null"); // logged only, never decisive
    double bodyChildren = -1;
    double bodyTextLength = 0;
    double rootChildren = -1;
    double appChildren = -1;

    bool isBlank() const;
    // "Blank-page probe: ready=..., bodyChildren=..., ..." for the diagnostics log.
    QString logLine() const;

    // The script evaluated in the page; it answers the JSON text of one object.
    static QString script();
    // Reads the probe's members; a missing or null member takes its "absent"
    // value, a member of any other kind than a number is a failure.
    static Expected<BlankPageProbe> fromJson(const QJsonObject &object);
    // Reads the script's answer text: an object is a probe, any other valid
    // JSON value is nothing to judge (empty), text that is not JSON and an
    // object with a member of the wrong kind are failures.
    static Expected<std::optional<BlankPageProbe>> fromResultText(const QString &text);
};

} // namespace pexal
