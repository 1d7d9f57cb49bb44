#pragma once

#include "runtime/scheduler.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

namespace pexal {

// What the splash gathers before the home page can open.
struct SplashStartupData {
    QString deviceId;
    QString deviceName;
    QString appVersion;
};

using TextLoader = std::function<QCoro::Task<QString>()>;

// Runs `loader` under `limit` on `scheduler`. A blank or missing answer gives
// `fallback`; failures and time-outs are logged with `label`. Never fails.
QCoro::Task<QString> loadStartupValue(QString fallback, TextLoader loader, QString label,
                                      std::chrono::milliseconds limit, Scheduler &scheduler = Scheduler::system());

// Gathers identifier, name and version concurrently, each under `limit`.
QCoro::Task<SplashStartupData> loadSplashStartupData(QString fallbackDeviceId, QString fallbackDeviceName,
                                                     TextLoader versionLoader, std::chrono::milliseconds limit,
                                                     TextLoader deviceIdLoader, TextLoader deviceNameLoader,
                                                     Scheduler &scheduler = Scheduler::system());

// The installed version from the package information service, without the
// build number; throws when the service cannot answer.
QCoro::Task<QString> loadInstalledVersion();

// The host name, or "Unknown device" when it is blank.
QString fallbackDeviceName();

} // namespace pexal
