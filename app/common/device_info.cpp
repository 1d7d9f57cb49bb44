#include "app/common/device_info.h"

#include "app/common/preference_store.h"
#include "pexal/build_config.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <stdexcept>

namespace pexal {

namespace {
const QString deviceIdKey = QStringLiteral("device_id");
const QString currentPrefix = QStringLiteral("v2_");

QString platformName() {
    const auto &info = services().deviceInfo;
    return info ? info->platformName() : QStringLiteral("linux");
}
} // namespace

QString buildStableDeviceId(const QString &rawIdentifier) { return buildStableDeviceId(rawIdentifier, platformName()); }

QString buildStableDeviceId(const QString &rawIdentifier, const QString &platform) {
    const QString normalizedPlatform = platform.trimmed().toLower();
    const QString normalizedRaw = rawIdentifier.trimmed().toLower();
    if (normalizedPlatform.isEmpty() || normalizedRaw.isEmpty())
        throw std::invalid_argument("Platform and rawIdentifier must not be empty.");
    const QString input = QString::fromUtf8(build::applicationId) + u':' + normalizedPlatform + u':' + normalizedRaw;
    const QByteArray digest = QCryptographicHash::hash(input.toUtf8(), QCryptographicHash::Sha256).toHex();
    return currentPrefix + QString::fromLatin1(digest);
}

bool isCurrentDeviceId(const std::optional<QString> &identifier) {
    return identifier && identifier->startsWith(currentPrefix) && identifier->size() > currentPrefix.size();
}

namespace {
QCoro::Task<std::optional<QString>> getPlatformDeviceIdentifier() {
    const auto info = services().deviceInfo;
    if (!info)
        co_return std::nullopt;
    try {
        const auto raw = co_await info->rawIdentifier();
        if (!raw.ok())
            co_return std::nullopt;
        co_return raw.value().trimmed();
    } catch (...) {
        co_return std::nullopt;
    }
}

// What the credential store said about the stored identifier. `answered` is
// false when it did not answer within the limit: its content is then unknown
// and nothing may be written over it.
struct SecureDeviceIdRead {
    std::optional<QString> value;
    bool answered = true;
};

QCoro::Task<SecureDeviceIdRead> readSecureDeviceId(std::chrono::milliseconds limit, Scheduler &scheduler) {
    SecureDeviceIdRead out;
    const auto store = services().secureStore;
    if (!store)
        co_return out;
    try {
        auto read = store->read(deviceIdKey);
        auto limited = withLimit(std::move(read), limit, scheduler);
        const auto result = co_await std::move(limited);
        out.answered = !result.timedOut;
        if (result.ok() && result.value->status == SecureStore::Status::Ok)
            out.value = result.value->value;
    } catch (...) {
    }
    co_return out;
}

QCoro::Task<> cacheDeviceId(QString identifier, std::chrono::milliseconds limit, Scheduler &scheduler) {
    const auto store = services().secureStore;
    if (!store)
        co_return;
    try {
        // A store that does not answer in time counts as a failed write.
        auto write = store->write(deviceIdKey, identifier);
        auto limited = withLimit(std::move(write), limit, scheduler);
        const auto written = co_await std::move(limited);
        if (!written.ok() || written.value->status != SecureStore::Status::Ok)
            co_return; // the earlier places stay: they may be the only copy
    } catch (...) {
        co_return;
    }
    try {
        co_await SharedPreferencesService::instance().removeValue(deviceIdKey);
    } catch (...) {
    }
    deleteDeviceIdFile();
}

} // namespace

QCoro::Task<QString> getDeviceId(Timing timing, Scheduler &scheduler) {
    const auto limit = timing.secureStoreLimit;
    // Awaits stay outside if-initialisers: g++ 12 mishandles them in coroutines.
    const std::optional<QString> raw = co_await getPlatformDeviceIdentifier();
    if (raw && !raw->isEmpty()) {
        const QString id = buildStableDeviceId(*raw);
        // The answer does not depend on the store, so the splash does not wait
        // for the keyring; the store still gets the same value on every start.
        runDetached(cacheDeviceId(id, limit, scheduler));
        co_return id;
    }

    auto reading = readSecureDeviceId(limit, scheduler);
    const SecureDeviceIdRead secure = co_await std::move(reading);
    if (isCurrentDeviceId(secure.value))
        co_return *secure.value;
    // A store that did not answer in time may still hold the real identifier
    // and its write would land when it wakes up, replacing that identifier for
    // good: this run's identifier is then used without being stored, and the
    // older places stay for the next run.
    const bool mayStore = secure.answered;

    // Not guarded: a store that cannot be read fails the whole call, and the
    // caller falls back to its own identifier.
    auto &preferences = SharedPreferencesService::instance();
    co_await preferences.init();
    if (const auto stored = preferences.getValue<QString>(deviceIdKey); isCurrentDeviceId(stored)) {
        if (mayStore)
            co_await cacheDeviceId(*stored, limit, scheduler);
        co_return *stored;
    }

    if (const auto fromFile = readDeviceIdFromFile(); isCurrentDeviceId(fromFile)) {
        if (mayStore)
            co_await cacheDeviceId(*fromFile, limit, scheduler);
        co_return *fromFile;
    }

    const QString random = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const QString id = buildStableDeviceId(random);
    if (mayStore)
        co_await cacheDeviceId(id, limit, scheduler);
    co_return id;
}

QCoro::Task<QString> getDeviceTitle() {
    const auto info = services().deviceInfo;
    if (info) {
        try {
            const auto name = co_await info->computerName();
            if (name.ok())
                co_return name.value();
        } catch (...) {
        }
    }
    const QString host = info ? info->hostName() : QString();
    co_return host.isEmpty() ? QStringLiteral("Unknown device") : host;
}

QString getDeviceIdFilePath() {
    const auto paths = services().paths;
    if (!paths)
        return {};
    const auto dir = paths->supportDirectory();
    if (!dir.ok() || dir.value().isEmpty())
        return {};
    QDir().mkpath(dir.value());
    return dir.value() + QStringLiteral("/device_id.txt");
}

std::optional<QString> readDeviceIdFromFile() {
    try {
        const QString path = getDeviceIdFilePath();
        if (path.isEmpty())
            return std::nullopt;
        QFile file(path);
        if (!file.exists() || !file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        return QString::fromUtf8(bytes);
    } catch (...) {
        return std::nullopt;
    }
}

void deleteDeviceIdFile() {
    try {
        const QString path = getDeviceIdFilePath();
        if (!path.isEmpty() && QFileInfo::exists(path))
            QFile::remove(path);
    } catch (...) {
    }
}

} // namespace pexal
