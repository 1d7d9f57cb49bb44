#pragma once

// The installation's stable device identifier and the device's title.

#include "app/common/timing.h"
#include "runtime/scheduler.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace pexal {

// The identifier for a raw machine identifier: "v2_" + SHA-256 hex of
// "<application id>:<platform>:<raw>", platform and raw trimmed and lower-cased.
// Throws std::invalid_argument for an empty platform or raw identifier.
QString buildStableDeviceId(const QString &rawIdentifier);
QString buildStableDeviceId(const QString &rawIdentifier, const QString &platform);

// The device identifier; never empty. Fails only when the preference store
// cannot be read.
QCoro::Task<QString> getDeviceId(Timing timing = Timing::product(), Scheduler &scheduler = Scheduler::system());
// The computer's name; never fails.
QCoro::Task<QString> getDeviceTitle();

std::optional<QString> readDeviceIdFromFile();
// The path of the identifier file of earlier versions; creates the support
// directory when it does not exist. Empty when there is no support directory.
QString getDeviceIdFilePath();
void deleteDeviceIdFile();

// True for an identifier in the current format: "v2_" and something after it.
bool isCurrentDeviceId(const std::optional<QString> &identifier);

} // namespace pexal
