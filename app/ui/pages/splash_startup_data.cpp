/*
 * Gathers the three values the splash needs, each from its own asynchronous loader under a time
 * limit. A throw, a failed answer, a time-out or a blank text each becomes a logged fallback, so
 * no loader failure escapes. loadSplashStartupData starts all three loads before awaiting any. The
 * other two functions supply a version loader and a fallback device name from the registered
 * platform services.
 */
#include "app/ui/pages/splash_startup_data.h"

#include "app/common/startup_diagnostics.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"

#include <stdexcept>

namespace pexal {

QCoro::Task<QString> loadStartupValue(QString fallback, TextLoader loader, QString label,
                                      std::chrono::milliseconds limit, Scheduler &scheduler) {
    QString failure;
    // The try covers a loader that throws before returning its task as well as a task that fails
    // while awaited.
    try {
        auto loading = loader();
        auto limited = withLimit(std::move(loading), limit, scheduler);
        const auto result = co_await std::move(limited);
        // Only whitespace counts as blank, but a non-blank answer is returned untrimmed, so " 1.2
        // " stays " 1.2 ".
        if (result.ok())
            co_return result.value->trimmed().isEmpty() ? fallback : *result.value;
        // With a 3000 ms limit a time-out logs "Timed out after 3000 ms"; any other failure is
        // described from the stored exception.
        failure = result.timedOut ? QStringLiteral("Timed out after %1 ms").arg(limit.count())
                                  : describeException(result.error);
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    StartupDiagnostics::log(QStringLiteral("Splash ") + label + QStringLiteral(" unavailable; using fallback."),
                            failure);
    co_return fallback;
}

QCoro::Task<SplashStartupData> loadSplashStartupData(QString fallbackDeviceId, QString fallbackDeviceName,
                                                     TextLoader versionLoader, std::chrono::milliseconds limit,
                                                     TextLoader deviceIdLoader, TextLoader deviceNameLoader,
                                                     Scheduler &scheduler) {
    // Tasks start at once, so the three loaders run side by side.
    auto id = loadStartupValue(fallbackDeviceId, std::move(deviceIdLoader), QStringLiteral("device ID"), limit,
                               scheduler);
    auto name = loadStartupValue(fallbackDeviceName, std::move(deviceNameLoader), QStringLiteral("device name"),
                                 limit, scheduler);
    auto version = loadStartupValue(QStringLiteral("0.0.0"), std::move(versionLoader),
                                    QStringLiteral("app version"), limit, scheduler);
    SplashStartupData data;
    // Awaiting in this order does not serialise the loads, since each task is already running; the
    // wait is set by the slowest of the three.
    data.deviceId = co_await std::move(id);
    data.deviceName = co_await std::move(name);
    data.appVersion = co_await std::move(version);
    co_return data;
}

// Throws rather than falling back; as the version loader of loadSplashStartupData, either throw
// ends as the logged "0.0.0" fallback.
QCoro::Task<QString> loadInstalledVersion() {
    const auto service = services().packageInfo;
    if (!service)
        throw std::runtime_error("No package information service is registered");
    const auto info = co_await service->packageInfo();
    if (!info.ok())
        throw std::runtime_error(info.error().toStdString());
    // Version 1.4.0 with build 57 logs "1.4.0+57." here, while only "1.4.0" is returned.
    StartupDiagnostics::log(QStringLiteral("Installed package version is ") + info->version + u'+' +
                            info->buildNumber + u'.');
    co_return info->version;
}

// A missing device-information service gives an empty host, so it too yields "Unknown device"; a
// usable host name is returned untrimmed.
QString fallbackDeviceName() {
    const auto info = services().deviceInfo;
    const QString host = info ? info->hostName() : QString();
    return host.trimmed().isEmpty() ? QStringLiteral("Unknown device") : host;
}

} // namespace pexal
