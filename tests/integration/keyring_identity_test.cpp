// The device identifier against the real Secret Service (gnome-keyring on the
// test's D-Bus session), through the same QtKeychain store the host registers.

#include "app/common/device_info.h"
#include "app/common/preference_store.h"
#include "pexal/build_config.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/manual_scheduler.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTemporaryDir>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;

class KeyringIdentityTest final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::shared_ptr<KeychainSecureStore> m_store;
    std::shared_ptr<FakeDeviceInfo> m_device;
    // The identity's store limits run on this clock, which never moves: the
    // keyring daemon's answer is awaited however long a loaded machine makes
    // it take, so the test sees the keyring's behaviour, not the limit's.
    ManualScheduler m_clock;
    // Each run uses its own service name so nothing collides with a real entry.
    const QString m_service = QStringLiteral("%1.test.%2").arg(QString::fromUtf8(build::applicationId)).arg(
        QCoreApplication::applicationPid());

private Q_SLOTS:
    void initTestCase() {
        auto bus = QDBusConnection::sessionBus();
        const bool available = bus.isConnected() && bus.interface() &&
                               bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
        if (!available) {
            if (qEnvironmentVariableIntValue("PEXAL_REQUIRE_KEYRING"))
                QFAIL("No Secret Service on the session bus, but the test run requires one");
            QSKIP("No Secret Service on the session bus (scripts/test starts one)");
        }
        m_store = std::make_shared<KeychainSecureStore>(m_service);
        m_device = std::make_shared<FakeDeviceInfo>();
        services().clear();
        services().secureStore = m_store;
        services().deviceInfo = m_device;
        services().paths = std::make_shared<FakePaths>(m_dir.path());
        SharedPreferencesService::instance().setBackendForTesting(std::make_shared<MemoryPreferences>());
    }
    void cleanupTestCase() {
        if (m_store)
            RUN_CORO([this]() -> QCoro::Task<CoroResult> {
                co_await m_store->remove(QStringLiteral("device_id"));
                co_return std::nullopt;
            }());
        services().clear();
    }

    void storeRoundTrip() {
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            const QString key = QStringLiteral("round_trip");
            const QString value = QStringLiteral("مقدار ۱ with spaces");
            const auto written = co_await m_store->write(key, value);
            CO_COMPARE(int(written.status), int(SecureStore::Status::Ok));
            // A fresh store object reads what the first one wrote.
            KeychainSecureStore other(m_service);
            const auto read = co_await other.read(key);
            CO_COMPARE(int(read.status), int(SecureStore::Status::Ok));
            CO_COMPARE(read.value, value);
            co_await other.remove(key);
            const auto gone = co_await m_store->read(key);
            CO_COMPARE(int(gone.status), int(SecureStore::Status::NotFound));
            co_return std::nullopt;
        }());
    }

    // Without a machine identifier the random identifier is kept in the
    // keyring and comes back on the next start.
    void randomIdentifierPersistsInTheKeyring() {
        m_device->raw.reset();
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            const QString first = co_await getDeviceId(Timing::product(), m_clock);
            CO_VERIFY(first.startsWith(QStringLiteral("v2_")));
            CO_COMPARE(first.size(), 67);
            const auto stored = co_await m_store->read(QStringLiteral("device_id"));
            CO_COMPARE(stored.value, first);
            CO_COMPARE(co_await getDeviceId(Timing::product(), m_clock), first);
            co_return std::nullopt;
        }());
    }

    void machineIdentifierReplacesTheStoredOne() {
        m_device->raw = QStringLiteral("machine-7");
        const QString id = buildStableDeviceId(QStringLiteral("machine-7"));
        RUN_CORO([this, id]() -> QCoro::Task<CoroResult> {
            CO_COMPARE(co_await getDeviceId(Timing::product(), m_clock), id);
            co_return std::nullopt;
        }());
        // The answer does not wait for the keyring: the identifier is written
        // in the background, and lands there soon after.
        const auto stored = [this] {
            auto reading = m_store->read(QStringLiteral("device_id"));
            return QCoro::waitFor(reading).value;
        };
        QTRY_COMPARE_WITH_TIMEOUT(stored(), id, 10000);
    }
};

QTEST_GUILESS_MAIN(KeyringIdentityTest)
#include "keyring_identity_test.moc"
