// Device identifier and title: derivation, migration from older places, and
// every failure absorbed without losing a stored identifier.

#include "app/common/device_info.h"
#include "app/common/preference_store.h"
#include "pexal/build_config.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/manual_scheduler.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;

namespace {
// Values in the current shape: the v2_ prefix plus 64 hex digits, 67 characters in all.
const QString oldId = QStringLiteral("v2_") + QString(64, u'a');
const QString otherOldId = QStringLiteral("v2_") + QString(64, u'b');

// A full-shape check, stricter than isCurrentDeviceId, whose rows accept "v2_x" but reject a bare
// "v2_".
bool isV2(const QString &id) {
    static const QRegularExpression shape(QStringLiteral("^v2_[0-9a-f]{64}$"));
    return shape.match(id).hasMatch();
}
} // namespace

class DeviceIdentityTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Fakes shared with services(), so each case can seed and inspect what getDeviceId reads,
    // writes and removes; init recreates them for every case.
    std::shared_ptr<FakeSecureStore> m_secure;
    std::shared_ptr<FakeDeviceInfo> m_device;
    std::shared_ptr<MemoryPreferences> m_prefs;

    // The older identifier file sits in the support directory given to FakePaths.
    QString idFile() const { return m_dir->path() + QStringLiteral("/support/device_id.txt"); }
    // Creates the support directory first. A QVERIFY failure here returns only from this helper,
    // not from the calling case.
    void writeIdFile(const QString &text) {
        QDir().mkpath(m_dir->path() + QStringLiteral("/support"));
        QFile f(idFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }

private Q_SLOTS:
    // A fresh temporary directory and fresh fakes for every case; shared preferences are
    // redirected to the in-memory backend.
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        m_secure = std::make_shared<FakeSecureStore>();
        m_device = std::make_shared<FakeDeviceInfo>();
        m_prefs = std::make_shared<MemoryPreferences>();
        services().clear();
        services().secureStore = m_secure;
        services().deviceInfo = m_device;
        services().paths = std::make_shared<FakePaths>(m_dir->path() + QStringLiteral("/support"));
        SharedPreferencesService::instance().setBackendForTesting(m_prefs);
    }
    void cleanup() { services().clear(); }

    // The expected value is rebuilt by hand: SHA-256 of the application id, ":linux:" and the raw
    // id, hex-encoded after "v2_", which gives 3 + 64 = 67 characters.
    void stableIdentifierIsDigestOfAppPlatformAndRaw() {
        const QString expected =
            QStringLiteral("v2_") +
            QString::fromLatin1(QCryptographicHash::hash(
                                    (QString::fromUtf8(build::applicationId) + QStringLiteral(":linux:abc-123")).toUtf8(),
                                    QCryptographicHash::Sha256)
                                    .toHex());
        QCOMPARE(buildStableDeviceId(QStringLiteral("abc-123"), QStringLiteral("linux")), expected);
        QCOMPARE(expected.size(), 67);
        // Case and surrounding blanks of both inputs do not matter.
        QCOMPARE(buildStableDeviceId(QStringLiteral("  ABC-123\n"), QStringLiteral(" Linux ")), expected);
    }

    // Blank input counts as empty after trimming, for either argument.
    void stableIdentifierRejectsEmptyInput_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("platform");
        QTest::newRow("empty raw") << "" << "linux";
        QTest::newRow("blank raw") << "   " << "linux";
        QTest::newRow("blank platform") << "abc" << " ";
    }
    void stableIdentifierRejectsEmptyInput() {
        QFETCH(QString, raw);
        QFETCH(QString, platform);
        try {
            buildStableDeviceId(raw, platform);
            QFAIL("expected an argument error");
        } catch (const std::invalid_argument &e) {
            // The exact message text is part of what callers can rely on.
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Platform and rawIdentifier must not be empty."));
        }
    }

    void currentIdentifierTest_data() {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<bool>("current");
        QTest::newRow("absent") << std::optional<QString>() << false;
        QTest::newRow("empty") << std::optional<QString>(QString()) << false;
        QTest::newRow("prefix alone") << std::optional<QString>(QStringLiteral("v2_")) << false;
        // 64 characters without the prefix is the older format and is not current.
        QTest::newRow("older format") << std::optional<QString>(QString(64, u'c')) << false;
        QTest::newRow("current") << std::optional<QString>(oldId) << true;
        QTest::newRow("short but prefixed") << std::optional<QString>(QStringLiteral("v2_x")) << true;
    }
    void currentIdentifierTest() {
        QFETCH(std::optional<QString>, value);
        QFETCH(bool, current);
        QCOMPARE(isCurrentDeviceId(value), current);
    }

    // The platform identifier always wins and is re-stored; older places go.
    void platformIdentifierIsCachedAndOlderPlacesCleared() {
        // Blanks and capitals in the raw id; the expected identifier is derived from the trimmed,
        // lowercase "machine-id-42".
        m_device->raw = QStringLiteral(" Machine-ID-42 ");
        // All three older places hold identifiers, yet the platform-derived one is returned and
        // only the secure store keeps a copy.
        m_secure->entries.insert(QStringLiteral("device_id"), otherOldId);
        m_prefs->values.insert(QStringLiteral("device_id"), oldId);
        writeIdFile(oldId);
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            const QString id = co_await getDeviceId();
            CO_COMPARE(id, buildStableDeviceId(QStringLiteral("machine-id-42"), QStringLiteral("linux")));
            CO_COMPARE(m_secure->entries.value(QStringLiteral("device_id")), id);
            CO_VERIFY(!m_prefs->values.contains(QStringLiteral("device_id")));
            CO_VERIFY(!QFile::exists(idFile()));
            // Same machine, all stored copies gone: the same identifier again.
            m_secure->entries.clear();
            // Derivation is deterministic, so with the secure store emptied the same identifier
            // comes back.
            const QString again = co_await getDeviceId();
            CO_COMPARE(again, id);
            co_return std::nullopt;
        }());
    }

    // A current identifier in the secure store is returned, and writes stays at zero.
    void storedCurrentIdentifierIsReturnedWithoutRewrite() {
        m_secure->entries.insert(QStringLiteral("device_id"), oldId);
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            CO_COMPARE(co_await getDeviceId(), oldId);
            CO_COMPARE(m_secure->writes, 0);
            co_return std::nullopt;
        }());
    }

    // Where an identifier was found decides where it moves from.
    void migratesFromOlderPlaces_data() {
        QTest::addColumn<bool>("inPreferences");
        QTest::addColumn<bool>("inFile");
        QTest::newRow("preference key") << true << false;
        QTest::newRow("identifier file") << false << true;
    }
    // Whichever older place holds the identifier, it is copied into the secure store and then
    // removed from both older places.
    void migratesFromOlderPlaces() {
        QFETCH(bool, inPreferences);
        QFETCH(bool, inFile);
        if (inPreferences)
            m_prefs->values.insert(QStringLiteral("device_id"), oldId);
        if (inFile)
            writeIdFile(oldId);
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            CO_COMPARE(co_await getDeviceId(), oldId);
            CO_COMPARE(m_secure->entries.value(QStringLiteral("device_id")), oldId);
            CO_VERIFY(!m_prefs->values.contains(QStringLiteral("device_id")));
            CO_VERIFY(!QFile::exists(idFile()));
            co_return std::nullopt;
        }());
    }

    // Neither stored value is current: a 64-character old-format value and an empty preference. So
    // a random v2 identifier is made, stored and returned from then on.
    void outdatedStoredValuesGiveANewRandomIdentifier() {
        m_secure->entries.insert(QStringLiteral("device_id"), QString(64, u'd'));
        m_prefs->values.insert(QStringLiteral("device_id"), QString());
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            const QString first = co_await getDeviceId();
            CO_VERIFY(isV2(first));
            CO_COMPARE(m_secure->entries.value(QStringLiteral("device_id")), first);
            // From now on the stored one is returned.
            CO_COMPARE(co_await getDeviceId(), first);
            co_return std::nullopt;
        }());
    }

    // A store that refuses the write must not cost the only copy we have.
    void failedSecureWriteKeepsOlderPlaces() {
        // With secure writes failing, the preference copy is returned and both older copies stay.
        // The file holds a different value, so the preference is read before the file.
        m_secure->failWrites = true;
        m_prefs->values.insert(QStringLiteral("device_id"), oldId);
        writeIdFile(otherOldId);
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            CO_COMPARE(co_await getDeviceId(), oldId);
            CO_COMPARE(m_prefs->values.value(QStringLiteral("device_id")).toString(), oldId);
            CO_VERIFY(QFile::exists(idFile()));
            co_return std::nullopt;
        }());
    }

    // A keyring that never answers (locked, prompting) must neither hold the
    // identifier back nor cost the older copies.
    void silentSecureStoreIsBoundedAndKeepsOlderPlaces() {
        // A gate that is never opened, so every secure-store call stays pending until the end of
        // the case.
        Gate never;
        m_secure->hold = &never;
        m_device->raw = QStringLiteral("machine-9");
        m_prefs->values.insert(QStringLiteral("device_id"), oldId);
        // A 50 ms limit on a manual clock lets the case step time exactly instead of sleeping.
        Timing timing;
        timing.secureStoreLimit = std::chrono::milliseconds(50);
        ManualScheduler clock;
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            auto first = getDeviceId(timing, clock);
            // The platform identifier is returned without waiting for the store; here the
            // one-argument form of buildStableDeviceId is used.
            CO_COMPARE(co_await std::move(first), buildStableDeviceId(QStringLiteral("machine-9")));
            CO_COMPARE(m_prefs->values.value(QStringLiteral("device_id")).toString(), oldId);
            // The identifier's write into the silent store ends at its limit,
            // as a failed write: the older copy stays.
            CO_COMPARE(clock.pending(), 1);
            clock.advance(timing.secureStoreLimit);
            CO_COMPARE(clock.pending(), 0);
            CO_COMPARE(m_prefs->values.value(QStringLiteral("device_id")).toString(), oldId);
            // Without a platform identifier the silent store reads as absent.
            m_device->raw.reset();
            auto second = getDeviceId(timing, clock);
            // One millisecond short of the limit the read is still pending. At the limit it counts
            // as absent, and the preference copy is returned.
            clock.advance(timing.secureStoreLimit - std::chrono::milliseconds(1));
            CO_VERIFY(!second.isReady()); // still waiting for the store
            clock.advance(std::chrono::milliseconds(1));
            CO_COMPARE(co_await std::move(second), oldId);
            co_return std::nullopt;
        }());
        // Opening the gate after the run lets the held store calls finish, so none is left pending
        // past this case.
        never.open();
        QCoreApplication::processEvents();
    }

    // A keyring read that timed out says nothing about what the keyring holds:
    // a write started then lands when the keyring wakes up and would replace
    // the real identifier for good.
    void timedOutReadNeverStoresAnIdentifier_data() {
        QTest::addColumn<QString>("preference"); // older place holding an identifier, or empty
        QTest::newRow("new random identifier") << QString();
        QTest::newRow("migrated from preferences") << otherOldId;
    }
    void timedOutReadNeverStoresAnIdentifier() {
        QFETCH(QString, preference);
        Gate sleeping;
        m_secure->hold = &sleeping;
        // The store really holds oldId, but the read is held past its limit.
        m_secure->entries.insert(QStringLiteral("device_id"), oldId);
        if (!preference.isEmpty())
            m_prefs->values.insert(QStringLiteral("device_id"), preference);
        Timing timing;
        timing.secureStoreLimit = std::chrono::milliseconds(50);
        ManualScheduler clock;
        QString used;
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            auto reading = getDeviceId(timing, clock);
            // Advancing to the limit makes the read time out before the store answers.
            clock.advance(timing.secureStoreLimit);
            used = co_await std::move(reading);
            CO_VERIFY(isV2(used));
            co_return std::nullopt;
        }());
        // Since the timed-out read revealed nothing, a fresh or migrated identifier is used
        // instead of oldId.
        QVERIFY(used != oldId);
        if (!preference.isEmpty())
            QCOMPARE(used, preference);
        // The keyring wakes up: whatever was asked of it completes now.
        sleeping.open();
        QTest::qWait(0);
        QCoreApplication::processEvents();
        // No write was issued, so once the gate opens the stored oldId and the preference copy are
        // both untouched.
        QCOMPARE(m_secure->writes, 0);
        QCOMPARE(m_secure->entries.value(QStringLiteral("device_id")), oldId);
        if (!preference.isEmpty())
            QCOMPARE(m_prefs->values.value(QStringLiteral("device_id")).toString(), preference);
        // Next start, with the keyring awake: the real identifier again.
        m_secure->hold = nullptr;
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            auto reading = getDeviceId(timing, clock);
            CO_COMPARE(co_await std::move(reading), oldId);
            co_return std::nullopt;
        }());
    }

    // A failed preference removal does not fail the call; the migrated identifier is still written
    // to the secure store.
    void failedRemovalIsIgnored() {
        m_prefs->values.insert(QStringLiteral("device_id"), oldId);
        m_prefs->failRemoves = true;
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            CO_COMPARE(co_await getDeviceId(), oldId);
            CO_COMPARE(m_secure->entries.value(QStringLiteral("device_id")), oldId);
            co_return std::nullopt;
        }());
    }

    // A failing secure-store read is treated as absent, and the file's identifier is returned.
    void unreadableSecureStoreFallsThrough() {
        m_secure->failReads = true;
        writeIdFile(oldId);
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            CO_COMPARE(co_await getDeviceId(), oldId);
            co_return std::nullopt;
        }());
    }

    void unreadableIdentifierFileCountsAsAbsent() {
        // A directory where the file should be cannot be read as a file.
        QDir().mkpath(idFile());
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            // A directory in place of the file reads as no identifier, so a fresh v2 identifier is
            // created and stored.
            CO_VERIFY(!readDeviceIdFromFile().has_value());
            const QString id = co_await getDeviceId();
            CO_VERIFY(isV2(id));
            CO_COMPARE(m_secure->entries.value(QStringLiteral("device_id")), id);
            co_return std::nullopt;
        }());
    }

    // Unlike the secure store and the file, a failing preference read is not absorbed: getDeviceId
    // throws.
    void preferenceStoreFailureFailsTheCall() {
        m_prefs->failReads = true;
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            bool failed = false;
            try {
                co_await getDeviceId();
            } catch (const std::exception &) {
                failed = true;
            }
            CO_VERIFY(failed);
            co_return std::nullopt;
        }());
    }

    // The computer name wins even when empty. The host name is used only when that service fails,
    // and "Unknown device" when the host name is empty too.
    void deviceTitle_data() {
        QTest::addColumn<std::optional<QString>>("computer");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("title");
        QTest::newRow("computer name") << std::optional<QString>(QStringLiteral("Sara's PC")) << "sara" << "Sara's PC";
        QTest::newRow("empty name kept") << std::optional<QString>(QString()) << "sara" << "";
        QTest::newRow("service fails") << std::optional<QString>() << "sara" << "sara";
        QTest::newRow("service fails, no host") << std::optional<QString>() << "" << "Unknown device";
    }
    void deviceTitle() {
        QFETCH(std::optional<QString>, computer);
        QFETCH(QString, host);
        QFETCH(QString, title);
        m_device->computer = computer;
        m_device->host = host;
        RUN_CORO([title]() -> QCoro::Task<CoroResult> {
            CO_COMPARE(co_await getDeviceTitle(), title);
            co_return std::nullopt;
        }());
    }
};

QTEST_GUILESS_MAIN(DeviceIdentityTest)
#include "device_identity_test.moc"
