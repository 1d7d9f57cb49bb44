// The desktop push client against the loopback stand-in of the push service:
// check-in and registration over HTTP, the persistent connection over TLS
// verified against an authority made for this test, the real keyring, and
// desktop notifications through a small fake notification service on the
// session bus. Time (heartbeats, stalls, back-off) moves through a manual
// scheduler.

#include "demo/server/loopback_authority.h"
#include "demo/server/loopback_http_server.h"
#include "demo/server/push_message_sealer.h"
#include "demo/server/push_stand_in.h"
#include "plugins/push_messaging/desktop_push_messaging.h"
#include "plugins/push_messaging/linux_desktop_notifier.h"
#include "runtime/async.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_notification_service.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/manual_scheduler.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <numeric>

using namespace pexal;
using namespace pexal::push;
using namespace pexal::test;
using namespace std::chrono_literals;

namespace {

// These four names are the keyring entries the client writes; init removes each before every test,
// and keyringValue reads them back, so a value found in a test was written during that test.
const QString credentialsKey = QStringLiteral("push_device_credentials");
const QString messageKeysKey = QStringLiteral("push_message_keys");
const QString installationKey = QStringLiteral("push_installation");
const QString tokenKey = QStringLiteral("push_registration_token");

// Network changes on demand.
QStringList &capturedLines() {
    // The list is a function-local static so the free message handler can reach it without a
    // fixture pointer. captureMessages, linesWith and logged share it, and init clears it before
    // each test.
    static QStringList lines;
    return lines;
}

// Installed for the whole run in initTestCase. Type and context are ignored, so every message of
// every level lands here and none reaches the previous handler until cleanupTestCase restores it.
// Tests search these lines both for expected text and for secrets that must never appear.
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message) { capturedLines().append(message); }

// The persistent id goes into the message id field and into appData, and the URL goes under "url",
// which the three listeners in makeClient record. With the default empty title no notification
// fields are added, so a background message of this kind reaches the background handler rather
// than a notification.
DataMessage linkMessage(const QString &persistentId, const QString &url, const QString &title = {}) {
    DataMessage message;
    message.from = QStringLiteral("4242");
    message.category = QStringLiteral("ir.pexal.desktop");
    message.persistentId = persistentId;
    message.appData = {{QStringLiteral("url"), url}, {QStringLiteral("google.message_id"), persistentId}};
    if (!title.isEmpty())
        message.appData += {{QStringLiteral("gcm.n.title"), title}, {QStringLiteral("gcm.n.body"), QStringLiteral("درس تازه")}};
    return message;
}

} // namespace

class PushClientTest final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    LoopbackAuthority m_authority;
    LoopbackAuthority m_otherAuthority;
    std::unique_ptr<LoopbackHttpServer> m_http;
    std::unique_ptr<PushStandIn> m_standIn;
    // Owned here and lent to the client through settings(), so the tests move the client's time by
    // calling advance. It is rebuilt for each test and must outlive the client, which cleanup
    // ensures.
    std::unique_ptr<ManualScheduler> m_scheduler;
    std::unique_ptr<DesktopPushMessaging> m_client;
    FakeNotificationService m_notifications;
    // Read through the windowIsActive callback; true (reset in init) sends messages to the
    // foreground listener, and false makes the client choose between a notification and the
    // background handler.
    bool m_windowActive = true;
    // Counts raiseWindow calls; a tapped notification is expected to raise the window exactly
    // once.
    int m_raised = 0;
    QStringList m_foreground, m_opened, m_background;
    // Saved when captureMessages is installed so cleanupTestCase can put the earlier handler back.
    QtMessageHandler m_previousHandler = nullptr;

    // Short durations keep the test clock small. Tests always refer to ConnectionTiming's fields
    // by name, so changing a value here moves every test with it. The exception is the literal
    // "5000 ms" expected in unansweredHeartbeatReconnects, which must follow the heartbeat answer
    // limit.
    static ConnectionTiming shortTiming() {
        return {10s, 30s, 5s, 3s, 1s, 8s};
    }

    DesktopPushSettings settings(const LoopbackAuthority &trusted) {
        DesktopPushSettings out;
        out.checkinUrl = m_standIn->checkinUrl();
        out.registrationUrl = m_standIn->registrationUrl();
        out.installationsUrl = m_standIn->installationsUrl();
        out.connection = {QStringLiteral("127.0.0.1"), m_standIn->connectionPort(), {trusted.authority}};
        out.timing = shortTiming();
        // The ten-second request limit is why the tests expect "no answer within 10000 ms" and
        // move the clock by 10s when an endpoint hangs.
        out.requestLimit = 10s;
        // Links open as they arrive, except where a test looks at bursts.
        out.linkBurstWindow = 0ms;
        // A plain pointer the client does not own; cleanup resets the client before the scheduler
        // for that reason.
        out.scheduler = m_scheduler.get();
        out.notifier = std::make_shared<LinuxDesktopNotifier>(QStringLiteral("Pexal"));
        // Both lambdas capture this, so the client must not outlive the fixture; cleanup resets
        // m_client first.
        out.windowIsActive = [this] { return m_windowActive; };
        out.raiseWindow = [this] { ++m_raised; };
        return out;
    }

    // The stand-in's project.
    static PushOptions options() {
        const PushStandIn::Project project;
        PushOptions out;
        out.senderId = project.senderId;
        out.appId = project.appId;
        out.apiKey = project.apiKey;
        out.projectId = project.projectId;
        out.bundleId = QStringLiteral("ir.pexal.desktop");
        return out;
    }

    // Replacing m_client destroys any earlier client first. Each listener records the message's
    // "url" value, which becomes an empty string when a message has none. The three lists
    // therefore show both which path a message took and in what order.
    void makeClient(const LoopbackAuthority &trusted) {
        m_client = std::make_unique<DesktopPushMessaging>(settings(trusted));
        m_client->listenToForegroundMessages([this](const PushMessage &m) { m_foreground.append(m.data.value("url").toString()); });
        m_client->listenToOpenedNotifications([this](const PushMessage &m) { m_opened.append(m.data.value("url").toString()); });
        m_client->setBackgroundMessageHandler([this](const PushMessage &m) { m_background.append(m.data.value("url").toString()); });
    }

    // Platform, messaging and token, as start-up and set-up do it; without
    // messaging there is no persistent connection, so the clock can move
    // hours without heartbeats.
    Expected<std::optional<QString>> bringUp(bool messaging = true) {
        // Filled only when the coroutine reaches its end. When a CO_VERIFY fails, runCoroutine
        // returns the failure and the early return below keeps the empty optional from being
        // dereferenced.
        std::optional<Expected<std::optional<QString>>> out;
        // The calls keep the order start-up uses: platform first, then messaging (optional), then
        // the token. The token is requested only after platform and messaging settled
        // successfully.
        const auto failure = runCoroutine([this, &out, messaging]() -> QCoro::Task<CoroResult> {
            auto platform = m_client->initializePlatform(options());
            const Expected<void> up = co_await std::move(platform);
            CO_VERIFY(up.ok());
            if (messaging) {
                auto starting = m_client->initializeMessaging();
                const Expected<void> started = co_await std::move(starting);
                CO_VERIFY(started.ok());
            }
            auto asking = m_client->token();
            out = co_await std::move(asking);
            co_return std::nullopt;
        }());
        if (failure)
            return fail(*failure);
        return *out;
    }
    // With no messaging there is no heartbeat or reconnect timer on the clock, so the tests that
    // advance it by hours use this instead of bringUp.
    Expected<std::optional<QString>> registerOnly() { return bringUp(false); }

    // Same shape as bringUp. A coroutine check failure becomes a failed Expected, and otherwise
    // the client's own result is returned unchanged.
    Expected<void> subscribe(const QString &topic) {
        std::optional<Expected<void>> out;
        const auto failure = runCoroutine([this, &out, topic]() -> QCoro::Task<CoroResult> {
            auto subscribing = m_client->subscribeToTopic(topic);
            out = co_await std::move(subscribing);
            co_return std::nullopt;
        }());
        if (failure)
            return fail(*failure);
        return *out;
    }

    // Counts lines rather than testing presence, for checks that a diagnostic appears exactly
    // once, not once per retry.
    int linesWith(const QString &text) const {
        int count = 0;
        for (const QString &line : capturedLines())
            count += line.contains(text) ? 1 : 0;
        return count;
    }

    // Returns false both when the request fails and when it answers no, and ignores any coroutine
    // failure. Every call asks afresh, which lets QTRY_VERIFY poll it until the answer changes.
    bool permission() {
        bool allowed = false;
        runCoroutine([this, &allowed]() -> QCoro::Task<CoroResult> {
            auto asking = m_client->requestPermission();
            const Expected<bool> answer = co_await std::move(asking);
            allowed = answer.ok() && answer.value();
            co_return std::nullopt;
        }());
        return allowed;
    }

    bool waitForLogins(int count) {
        return QTest::qWaitFor(
            [&] {
                return m_standIn->logins.size() == count && m_standIn->loggedInConnections() == 1 &&
                       m_client->connection()->isLoggedIn();
            },
            10000);
    }

    bool logged(const QString &text) const {
        for (const QString &line : capturedLines())
            if (line.contains(text))
                return true;
        return false;
    }

    // Opens its own store under the same service name init gives the client's store, so it reads
    // what the client wrote. Any status other than Ok yields an empty string, so a missing entry
    // and a read error look alike. Credentials are expected in the form "androidId:securityToken"
    // in decimal.
    QString keyringValue(const QString &key = credentialsKey) {
        QString value;
        runCoroutine([&value, key]() -> QCoro::Task<CoroResult> {
            KeychainSecureStore store(QStringLiteral("ir.pexal.desktop.push-test"));
            auto reading = store.read(key);
            const SecureStore::Result result = co_await std::move(reading);
            value = result.status == SecureStore::Status::Ok ? result.value : QString();
            co_return std::nullopt;
        }());
        return value;
    }

private Q_SLOTS:
    // The authorities write into m_dir, which lives for the whole suite. The handler is installed
    // last so setup failures still print normally.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_authority = makeLoopbackAuthority(m_dir.path(), QStringLiteral("push"));
        QVERIFY2(m_authority.isValid(), qPrintable(m_authority.error));
        m_otherAuthority = makeLoopbackAuthority(m_dir.path(), QStringLiteral("other"));
        QVERIFY2(m_otherAuthority.isValid(), qPrintable(m_otherAuthority.error));
        // The fake service must own its bus name before any client asks for notification
        // permission.
        QVERIFY2(m_notifications.start(), "the fake notification service could not take its name");
        m_previousHandler = qInstallMessageHandler(captureMessages);
    }
    // Restores logging before stopping the service, so anything printed while stopping is shown
    // normally.
    void cleanupTestCase() {
        qInstallMessageHandler(m_previousHandler);
        m_notifications.stop();
    }

    // Every test starts from empty services, an emptied keyring and cleared settings. The keychain
    // store uses a test-only service name, so these removals touch only this suite's entries.
    void init() {
        services().clear();
        services().secureStore = std::make_shared<KeychainSecureStore>(QStringLiteral("ir.pexal.desktop.push-test"));
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            // Removal results are ignored, so a key that was never written does not fail the
            // set-up.
            for (const QString &key : {credentialsKey, messageKeysKey, installationKey, tokenKey}) {
                auto removing = services().secureStore->remove(key);
                co_await std::move(removing);
            }
            co_return std::nullopt;
        }());
        // Clears the application's default settings, whose file the tests later read raw to prove
        // that no secret was written there.
        QSettings().clear();
        capturedLines().clear();
        m_http = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_http->listen());
        m_standIn = std::make_unique<PushStandIn>();
        QVERIFY(m_standIn->start(m_http.get(), m_authority.serverCertificate, m_authority.serverKey));
        m_scheduler = std::make_unique<ManualScheduler>();
        m_windowActive = true;
        m_raised = 0;
        m_foreground.clear();
        m_opened.clear();
        m_background.clear();
        m_notifications.shown.clear();
    }
    void cleanup() {
        m_client.reset();
        m_standIn.reset();
        m_http.reset();
        // Lets queued deletions and socket closes from the destroyed objects run before the clock
        // is moved.
        QCoreApplication::processEvents();
        // A closed client's retry loop may still wait on the clock: let those
        // waits end, so the loop sees its client gone and finishes, instead
        // of being dropped with the clock.
        m_scheduler->advance(std::chrono::hours(1));
        QCoreApplication::processEvents();
        // Dropped only after the hour-long advance above has let pending waits finish.
        m_scheduler.reset();
        services().clear();
        QSettings().clear();
    }

    // The device checks in once and creates its installation; the
    // registration names the installation with a current auth token, as the
    // service asks. Credentials, installation and token go to the keyring
    // and nowhere else; a new client process registers nothing again.
    void checkInAndRegistration() {
        makeClient(m_authority);
        const Expected<std::optional<QString>> token = bringUp();
        QVERIFY2(token, qPrintable(token.error()));
        // Exactly one token was issued, and it is the one the client returned.
        QCOMPARE(m_standIn->issuedTokens, QStringList{token.value().value_or(QString())});
        QCOMPARE(m_standIn->issuedDevices.size(), 1);
        const DeviceCredentials device = m_standIn->issuedDevices.first();
        QCOMPARE(keyringValue(), QString::number(device.androidId) + u':' + QString::number(device.securityToken));
        QCOMPARE(keyringValue(tokenKey), *token.value());

        QCOMPARE(m_standIn->installations.size(), 1);
        const PushStandIn::Installation installation = m_standIn->installations.first();
        // The installation request carries the project's API key as a header.
        QCOMPARE(installation.headers.value("x-goog-api-key"), PushStandIn::Project().apiKey.toUtf8());
        // No key restriction configured: no Android application headers.
        QVERIFY(!installation.headers.contains("x-android-package"));
        // The registration form must name the installation by its id and carry the installation's
        // current auth token.
        const QMap<QString, QString> form = m_standIn->registrationForms.first();
        QCOMPARE(form.value(QStringLiteral("X-appid")), installation.fid);
        QCOMPARE(form.value(QStringLiteral("X-Goog-Firebase-Installations-Auth")), installation.authToken);
        // Neither a certificate nor the message keys are sent at registration;
        // encryptedMessagesOpenTheirLinks relies on the keys staying local.
        QVERIFY(!form.contains(QStringLiteral("cert")));
        QVERIFY(!form.contains(QStringLiteral("encryption_key")) && !form.contains(QStringLiteral("encryption_auth")));
        const QString kept = keyringValue(installationKey);
        QVERIFY(kept.contains(installation.fid) && kept.contains(installation.refreshToken));

        // Every identifier or credential this start produced, checked below against the raw
        // settings file and every captured log line.
        const QStringList secrets = {*token.value(), QString::number(device.securityToken), QString::number(device.androidId),
                                     installation.fid, installation.refreshToken, installation.authToken,
                                     PushStandIn::Project().apiKey};
        QSettings settings;
        // sync writes pending values before the file is read. If there is no file, the array is
        // empty and contains none of the secrets.
        settings.sync();
        QFile file(settings.fileName());
        const QByteArray stored = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        for (const QString &secret : secrets) {
            QVERIFY2(!stored.contains(secret.toUtf8()), qPrintable(secret));
            for (const QString &line : capturedLines())
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
        QVERIFY(waitForLogins(1));
        QCOMPARE(m_standIn->logins.first().device.androidId, device.androidId);

        // A second client on the same keyring stands for a new process; it must reuse the stored
        // token, device and installation.
        m_client.reset();
        makeClient(m_authority);
        const Expected<std::optional<QString>> again = bringUp();
        QVERIFY(again);
        QCOMPARE(*again.value(), *token.value());
        QVERIFY(waitForLogins(2));
        // The stored identity is checked in again and kept.
        QCOMPARE(m_standIn->checkins.size(), 2);
        QCOMPARE(m_standIn->checkins.last().previous.androidId, device.androidId);
        QCOMPARE(m_standIn->checkins.last().previous.securityToken, device.securityToken);
        QCOMPARE(m_standIn->logins.last().device.androidId, device.androidId);
        QCOMPARE(m_standIn->issuedTokens.size(), 1);
        QCOMPARE(m_standIn->installations.size(), 1);
    }

    // A later start against a service that takes connections and never
    // answers: the stored token is the answer at once (nothing waits on the
    // network, and this clock never moves while it is asked), the check-in
    // runs beside it and, at its limit, the stored identity serves.
    void laterStartWaitsForNoAnswer() {
        makeClient(m_authority);
        const Expected<std::optional<QString>> first = bringUp();
        QVERIFY2(first, qPrintable(first.error()));
        QVERIFY(waitForLogins(1));
        m_client.reset();

        // Accepts connections and never reads or answers, so each request sent to it waits until
        // the client's own limit runs out.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        // The accepted sockets stay here until qDeleteAll at the end, so nothing closes them from
        // this side.
        QList<QTcpSocket *> held; // accepted, never read, never answered
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = silent.nextPendingConnection())
                held.append(socket);
        });
        DesktopPushSettings unanswered = settings(m_authority);
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
        unanswered.checkinUrl = QUrl(base + QStringLiteral("/checkin"));
        unanswered.registrationUrl = QUrl(base + QStringLiteral("/c2dm/register3"));
        unanswered.connection.port = silent.serverPort();
        m_client = std::make_unique<DesktopPushMessaging>(unanswered);

        const Expected<std::optional<QString>> again = bringUp();
        QVERIFY2(again, qPrintable(again.error()));
        QCOMPARE(*again.value(), *first.value());
        // One held socket means only the check-in has gone out; the persistent connection waits
        // for it.
        QTRY_COMPARE(held.size(), 1); // the check-in, waiting for its answer
        QVERIFY(!logged(QStringLiteral("going on with the stored device credentials")));

        // Ten seconds is the request limit from settings(), so this step ends the check-in's wait
        // and the stored credentials are used.
        m_scheduler->advance(10s);
        QTRY_VERIFY2(logged(QStringLiteral("going on with the stored device credentials")),
                     qPrintable(capturedLines().join(u'\n')));
        // The connection is tried with the stored identity.
        QTRY_COMPARE(held.size(), 2);
        // The client is destroyed before the sockets it is connected to.
        m_client.reset();
        qDeleteAll(held);
    }

    // A stored identity the service refuses at check-in is wiped with its
    // registration and keys; the device checks in once as a new one and
    // connects with it, and the next token request registers afresh.
    void refusedCheckInStartsOver() {
        makeClient(m_authority);
        const Expected<std::optional<QString>> first = bringUp();
        QVERIFY(first);
        QVERIFY(waitForLogins(1));
        const DeviceCredentials refused = m_standIn->issuedDevices.first();
        m_client.reset();
        m_standIn->revokedDevices.append(refused);
        // Cleared so the log checks below cover only the second start.
        capturedLines().clear();

        makeClient(m_authority);
        QVERIFY(bringUp());
        QTRY_VERIFY_WITH_TIMEOUT(m_standIn->logins.size() == 2 && m_client->connection()->isLoggedIn(), 10000);
        const DeviceCredentials fresh = m_standIn->logins.last().device;
        QVERIFY(fresh.androidId != refused.androidId);
        // Three check-ins: the first start, the refused one carrying the old identity, and a fresh
        // one carrying none.
        QCOMPARE(m_standIn->checkins.size(), 3);
        QCOMPARE(m_standIn->checkins[1].previous.androidId, refused.androidId);
        QVERIFY(!m_standIn->checkins[2].previous.isValid());
        QCOMPARE(keyringValue(), QString::number(fresh.androidId) + u':' + QString::number(fresh.securityToken));
        QVERIFY2(logged(QStringLiteral("refused the stored device credentials (HTTP status 401); checking in as a new device")),
                 qPrintable(capturedLines().join(u'\n')));
        // The refused security token must not leak into any line, including the line about the
        // refusal.
        for (const QString &line : capturedLines())
            QVERIFY2(!line.contains(QString::number(refused.securityToken)), qPrintable(line));

        // The refused identity was registered, so the new one registers at
        // once, without waiting for anyone to ask for the token.
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->issuedTokens.size(), 2, 10000);
        QCOMPARE(m_standIn->registeredDevices.last().androidId, fresh.androidId);
        QTRY_COMPARE_WITH_TIMEOUT(keyringValue(tokenKey), m_standIn->issuedTokens.last(), 10000);
        // The token now asked for is the one already registered. The counts after the block show
        // that asking neither registered nor checked in again.
        RUN_CORO([this, first]() -> QCoro::Task<CoroResult> {
            auto asking = m_client->token();
            const Expected<std::optional<QString>> token = co_await std::move(asking);
            CO_VERIFY(token.ok() && token.value());
            CO_COMPARE(*token.value(), m_standIn->issuedTokens.last());
            CO_VERIFY(*token.value() != *first.value());
            co_return std::nullopt;
        }());
        QCOMPARE(m_standIn->issuedTokens.size(), 2);
        QCOMPARE(m_standIn->checkins.size(), 3);
    }

    // A registration refused for the device's credentials wipes them and
    // checks in afresh once; refused again, it fails without looping.
    void refusedRegistrationStartsOverOnce_data() {
        // With one rejection the second registration succeeds; with five it is refused again. In
        // both rows there are exactly two registration requests, so the client retries once and
        // stops.
        QTest::addColumn<int>("rejections");
        QTest::addColumn<QString>("error");
        QTest::newRow("refused once") << 1 << QString();
        QTest::newRow("refused again") << 5 << "Registration refused: AUTHENTICATION_FAILED";
    }
    void refusedRegistrationStartsOverOnce() {
        QFETCH(int, rejections);
        QFETCH(QString, error);
        m_standIn->registrationRejections = rejections;
        makeClient(m_authority);
        const Expected<std::optional<QString>> token = bringUp();
        // Two requests and two check-ins in both rows: a single refusal wipes the credentials and
        // triggers exactly one fresh check-in with no previous identity.
        QCOMPARE(m_standIn->registrationRequests, 2);
        QCOMPARE(m_standIn->checkins.size(), 2);
        QVERIFY(!m_standIn->checkins.last().previous.isValid());
        QVERIFY(logged(QStringLiteral("refused the device credentials at registration (HTTP status 401)")));
        const DeviceCredentials fresh = m_standIn->issuedDevices.last();
        QCOMPARE(keyringValue(), QString::number(fresh.androidId) + u':' + QString::number(fresh.securityToken));
        if (error.isEmpty()) {
            QVERIFY2(token, qPrintable(token.error()));
            QCOMPARE(m_standIn->issuedTokens, QStringList{*token.value()});
            QCOMPARE(m_standIn->registeredDevices.last().androidId, fresh.androidId);
        } else {
            QVERIFY(!token);
            QCOMPARE(token.error(), error);
            // A failed registration leaves no token in the keyring.
            QVERIFY(keyringValue(tokenKey).isEmpty());
        }
        // The connection ends up logged in with the new identity.
        QTRY_VERIFY_WITH_TIMEOUT(!m_standIn->logins.isEmpty() && m_client->connection()->isLoggedIn() &&
                                     m_standIn->logins.last().device.androidId == fresh.androidId,
                                 10000);
    }

    void setUpFailuresAreClear_data() {
        QTest::addColumn<bool>("noCredentials");
        QTest::addColumn<QString>("registrationError");
        QTest::addColumn<QString>("error");
        // The expected text is compared as the token error and also searched for in the log.
        QTest::newRow("check-in without credentials") << true << QString()
                                                      << "Device check-in failed: Check-in answer carries no device credentials";
        QTest::newRow("registration error") << false << "PHONE_REGISTRATION_ERROR"
                                            << "Registration refused: PHONE_REGISTRATION_ERROR";
    }
    void setUpFailuresAreClear() {
        QFETCH(bool, noCredentials);
        QFETCH(QString, registrationError);
        QFETCH(QString, error);
        // Each row breaks a single step, with the other step left answering normally.
        m_standIn->checkinWithoutCredentials = noCredentials;
        m_standIn->registrationError = registrationError;
        makeClient(m_authority);
        const Expected<std::optional<QString>> token = bringUp();
        QVERIFY(!token);
        QCOMPARE(token.error(), error);
        QVERIFY2(logged(error), qPrintable(capturedLines().join(u'\n')));
        QVERIFY(keyringValue(tokenKey).isEmpty());
    }

    void missingSettingsFailThePlatform() {
        makeClient(m_authority);
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            // Empty options are rejected with one error naming all five missing settings in this
            // order. Messaging started after that failure must fail too, not start
            // half-configured.
            auto platform = m_client->initializePlatform(PushOptions{});
            const Expected<void> up = co_await std::move(platform);
            CO_COMPARE(up.error(), QStringLiteral("Push service settings are missing: sender id, application id, "
                                                  "bundle identifier, API key, project id"));
            auto messaging = m_client->initializeMessaging();
            const Expected<void> started = co_await std::move(messaging);
            CO_VERIFY(!started.ok());
            co_return std::nullopt;
        }());
    }

    // A message with a link takes the foreground path while the window is in
    // front and is acknowledged; after the connection drops, the client
    // logs in again reporting the id, and a second delivery of the same id
    // is acknowledged but not acted on.
    void messagesAreActedOnOnceAcrossReconnects() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        // The first delivery of this id goes to the foreground listener, since the window is
        // active.
        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:1%a"), QStringLiteral("http://127.0.0.1/news/1"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->acknowledgedIds, QStringList{QStringLiteral("0:1%a")}, 10000);
        QCOMPARE(m_foreground, QStringList{QStringLiteral("http://127.0.0.1/news/1")});

        m_standIn->dropConnections();
        // The log line shows the client noticed the drop and scheduled its reconnect; nothing logs
        // in until the clock moves.
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("reconnecting in")), 10000);
        QVERIFY(!m_client->connection()->isLoggedIn());
        // The first back-off is expected to be no longer than reconnectBase, so this step is
        // enough for the second login.
        m_scheduler->advance(shortTiming().reconnectBase);
        QVERIFY(waitForLogins(2));
        // The new login reports the id already received, so the service can avoid sending it
        // again.
        QCOMPARE(m_standIn->logins.last().receivedPersistentIds, QStringList{QStringLiteral("0:1%a")});

        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:1%a"), QStringLiteral("http://127.0.0.1/news/1"))));
        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:2%b"), QStringLiteral("http://127.0.0.1/news/2"))));
        // Three acknowledgements: the first delivery, the repeat and the new id. The foreground
        // list grows only by news/2, and the repeat is logged as acted on already.
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->acknowledgedIds.size(), 3, 10000);
        QCOMPARE(m_foreground, QStringList({QStringLiteral("http://127.0.0.1/news/1"), QStringLiteral("http://127.0.0.1/news/2")}));
        QVERIFY(logged(QStringLiteral("acted on already")));

        // A new process reports what the last one received after its login.
        m_client.reset();
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(3));
        // Only 0:2%b is listed, not 0:1%a, although both were delivered on the second connection.
        QCOMPARE(m_standIn->logins.last().receivedPersistentIds, QStringList{QStringLiteral("0:2%b")});
    }

    // With the window in the background a message with a title is shown
    // through the notification service; its "default" action raises the
    // window and takes the tap path. One without a title goes to the
    // background handler.
    void backgroundMessagesBecomeNotifications() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        // Permission is granted while the fake service is on the bus. Without it, a titled message
        // in the background would go to the background handler instead.
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            auto asking = m_client->requestPermission();
            const Expected<bool> allowed = co_await std::move(asking);
            CO_VERIFY(allowed.ok() && allowed.value());
            co_return std::nullopt;
        }());
        m_windowActive = false;
        m_standIn->sendMessage(linkMessage(QStringLiteral("0:3%c"), QStringLiteral("http://127.0.0.1/lesson/3"),
                                           QStringLiteral("پکسال")));
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.shown.size(), 1, 10000);
        QCOMPARE(m_notifications.shown.first().summary, QStringLiteral("پکسال"));
        QCOMPARE(m_notifications.shown.first().body, QStringLiteral("درس تازه"));
        // The "default" action is the one the service sends when the notification itself is
        // tapped; invoking it below must raise the window and take the opened path.
        QVERIFY(m_notifications.shown.first().actions.contains(QStringLiteral("default")));
        QVERIFY(m_opened.isEmpty() && m_foreground.isEmpty());

        m_notifications.invoke(m_notifications.shown.first().id, QStringLiteral("default"));
        QTRY_COMPARE_WITH_TIMEOUT(m_opened, QStringList{QStringLiteral("http://127.0.0.1/lesson/3")}, 10000);
        QCOMPARE(m_raised, 1);

        // Without a title the message goes to the background handler, and neither the notification
        // count nor the opened list changes.
        m_standIn->sendMessage(linkMessage(QStringLiteral("0:4%d"), QStringLiteral("http://127.0.0.1/quiet")));
        QTRY_COMPARE_WITH_TIMEOUT(m_background, QStringList{QStringLiteral("http://127.0.0.1/quiet")}, 10000);
        QCOMPARE(m_notifications.shown.size(), 1);
        QCOMPARE(m_opened.size(), 1);
    }

    // Notifications follow the service on the bus: without it permission is
    // refused and a titled message in the background goes to the background
    // handler; once it takes its name, the next answer sees it, and the same
    // when it goes again.
    void notificationsFollowTheService() {
        // When the bus can start a real notification service on demand, stopping the fake would
        // not make the service disappear, so the test cannot hold.
        const QDBusReply<QStringList> activatable = QDBusConnection::sessionBus().interface()->activatableServiceNames();
        if (activatable.isValid() && activatable.value().contains(QStringLiteral("org.freedesktop.Notifications")))
            QSKIP("this session bus can start a notification service of its own");
        m_notifications.stop();
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        QCOMPARE(permission(), false);
        m_windowActive = false;
        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:5%e"), QStringLiteral("http://127.0.0.1/a"),
                                                   QStringLiteral("پکسال"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_background, QStringList{QStringLiteral("http://127.0.0.1/a")}, 10000);
        QVERIFY(m_notifications.shown.isEmpty());

        QVERIFY(m_notifications.start());
        // Polled because the client has to notice the name appear on the bus; each permission()
        // call asks anew.
        QTRY_VERIFY_WITH_TIMEOUT(permission(), 10000);
        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:6%f"), QStringLiteral("http://127.0.0.1/b"),
                                                   QStringLiteral("پکسال"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.shown.size(), 1, 10000);
        // Still one background message: the titled message now became a notification instead.
        QCOMPARE(m_background.size(), 1);

        m_notifications.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!permission(), 10000);
        // Restarted so later tests and cleanupTestCase find the service running.
        QVERIFY(m_notifications.start());
    }

    // A network that comes back is tried at once, without waiting out the
    // back-off; losing the network alone does not.
    void networkChangeSkipsTheBackoff() {
        // Put into services before the client is made, so the client is created with this
        // connectivity in services.
        auto connectivity = std::make_shared<FakeConnectivity>();
        services().connectivity = connectivity;
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        m_standIn->dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("reconnecting in")), 10000);
        connectivity->report({ConnectionKind::None});
        // Real time only and the clock is not moved: a report of no network must not cause a
        // reconnect.
        QTest::qWait(200);
        QCOMPARE(m_standIn->logins.size(), 1);
        // No clock advance before this wait, so a login here shows that the returning network
        // skipped the back-off.
        connectivity->report({ConnectionKind::Ethernet});
        QVERIFY(waitForLogins(2));
    }

    // A ping the server does not answer ends the connection after the answer
    // limit; the client reconnects after its back-off.
    void unansweredHeartbeatReconnects() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        m_standIn->answerHeartbeats = false;
        m_scheduler->advance(shortTiming().heartbeatInterval);
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->clientPings, 1, 10000);
        // Still logged in after the ping is sent: the connection ends only once the answer limit
        // passes.
        QVERIFY(m_client->connection()->isLoggedIn());
        m_scheduler->advance(shortTiming().heartbeatAckLimit);
        QVERIFY(logged(QStringLiteral("The server did not answer a heartbeat within 5000 ms")));
        QVERIFY(!m_client->connection()->isLoggedIn());
        m_scheduler->advance(shortTiming().reconnectBase);
        QVERIFY(waitForLogins(2));

        // An answered ping keeps the connection.
        m_standIn->answerHeartbeats = true;
        m_scheduler->advance(shortTiming().heartbeatInterval);
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->clientPings, 2, 10000);
        // Real time for the ping's answer to arrive and be read before the answer limit is reached
        // on the clock; otherwise the answered ping could look unanswered.
        QTest::qWait(50);
        m_scheduler->advance(shortTiming().heartbeatAckLimit);
        QVERIFY(m_client->connection()->isLoggedIn());
        // Still two logins: the answered ping did not end the connection.
        QCOMPARE(m_standIn->logins.size(), 2);
    }

    // Broken streams end the connection with a clear line and a reconnect;
    // a malformed message inside an intact frame is skipped.
    void brokenFramesReconnect_data() {
        // Each row sends its bytes raw on the connection and names the log text expected for it.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        QTest::newRow("oversized frame") << QByteArray::fromHex("0880808001") << "exceeds the limit of 262144";
        QTest::newRow("malformed length") << QByteArray::fromHex("08ffffffffff") << "malformed frame length";
    }
    void brokenFramesReconnect() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        // Sent outside any proper stanza, so the client's frame reader meets the bytes directly.
        m_standIn->sendRaw(bytes);
        QTRY_VERIFY_WITH_TIMEOUT(logged(line), 10000);
        QVERIFY(!m_client->connection()->isLoggedIn());
        QVERIFY(logged(QStringLiteral("reconnecting in")));
        m_scheduler->advance(shortTiming().reconnectBase);
        QVERIFY(waitForLogins(2));
    }

    void malformedMessageIsSkipped() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        // The frame itself is well formed and only its content fails to parse. The connection must
        // survive, and the message after it is still delivered.
        m_standIn->sendRaw(encodeFrame(McsTag::DataMessageStanza, QByteArray::fromHex("1a05616263")));
        m_standIn->sendMessage(linkMessage(QStringLiteral("0:5%e"), QStringLiteral("http://127.0.0.1/after")));
        QTRY_COMPARE_WITH_TIMEOUT(m_foreground, QStringList{QStringLiteral("http://127.0.0.1/after")}, 10000);
        QVERIFY(logged(QStringLiteral("Malformed data message")));
        // One login means the malformed message did not cost a reconnect.
        QCOMPARE(m_standIn->logins.size(), 1);
    }

    // A frame that starts and never finishes ends the connection after the
    // stall limit, not before.
    void stalledFrameReconnects() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        // The start of a frame whose remaining bytes never come.
        m_standIn->sendRaw(QByteArray::fromHex("0864") + QByteArray(10, 'x'));
        // Real time for the bytes to reach the client, so its stall wait starts before the clock
        // moves.
        QTest::qWait(100);
        // One millisecond short of the stall limit the connection stays up; the next millisecond
        // ends it, so the limit is exact.
        m_scheduler->advance(shortTiming().readStallLimit - 1ms);
        QVERIFY(m_client->connection()->isLoggedIn());
        m_scheduler->advance(1ms);
        QVERIFY(logged(QStringLiteral("stalled in the middle of a frame")));
        QVERIFY(!m_client->connection()->isLoggedIn());
    }

    // A server whose certificate comes from another authority is refused,
    // and nothing logs in.
    void certificateFromAnotherAuthorityIsRefused() {
        makeClient(m_otherAuthority);
        // bringUp still returns a token: the trusted authority governs only the persistent TLS
        // connection, not the HTTP endpoints.
        QVERIFY(bringUp());
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("certificate did not verify")), 10000);
        QVERIFY(m_standIn->logins.isEmpty());
        QVERIFY(!m_client->connection()->isLoggedIn());
    }

    // Registration makes a key pair and auth secret that stay in the keyring
    // (the service is not told them); a message encrypted to them opens its
    // link, now and after a restart, and one that does not decrypt is
    // acknowledged, dropped and described without its content or the keys.
    void encryptedMessagesOpenTheirLinks() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        // The stored keys must decode; the test then encrypts messages to them as a sender would.
        const std::optional<MessageKeys> kept = decodeStoredMessageKeys(keyringValue(messageKeysKey));
        QVERIFY(kept);
        QSettings settings;
        settings.sync();
        QFile file(settings.fileName());
        const QByteArray stored = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // Neither private key nor auth secret appears base64url-encoded in the settings file.
        QVERIFY(!stored.contains(toBase64Url(kept->privateKey)));
        QVERIFY(!stored.contains(toBase64Url(kept->authSecret)));

        DataMessage envelope = linkMessage(QStringLiteral("0:9%e"), {});
        // The envelope carries only the message id; the URL travels inside the encrypted payload.
        envelope.appData = {{QStringLiteral("google.message_id"), QStringLiteral("0:9%e")}};
        QVERIFY(m_standIn->sendEncryptedMessage(
            envelope, "{\"data\":{\"url\":\"http://127.0.0.1/news/9\"},\"from\":\"4242\"}", kept->publicKey,
            kept->authSecret));
        QTRY_COMPARE_WITH_TIMEOUT(m_foreground, QStringList{QStringLiteral("http://127.0.0.1/news/9")}, 10000);

        DataMessage foreign = envelope;
        foreign.persistentId = QStringLiteral("0:10%f");
        // Encrypted to the client's public key but with an auth secret other than the client's, so
        // it cannot authenticate.
        foreign.appData = {{QStringLiteral("content-encoding"), QStringLiteral("aes128gcm")}};
        const Expected<QByteArray> sealed =
            encryptAes128gcm(kept->publicKey, QByteArray(16, 'k'), "{\"data\":{\"url\":\"http://127.0.0.1/hidden\"}}");
        QVERIFY(sealed);
        foreign.rawData = sealed.value();
        QVERIFY(m_standIn->sendMessage(foreign));
        // The message is acknowledged even though it is dropped, and the foreground list stays at
        // one.
        QTRY_VERIFY_WITH_TIMEOUT(m_standIn->acknowledgedIds.contains(QStringLiteral("0:10%f")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("An encrypted message was dropped: a record does not authenticate.")), 10000);
        QCOMPARE(m_foreground.size(), 1);
        // The drop line must reveal neither the sealed content nor the keys.
        for (const QString &line : capturedLines()) {
            QVERIFY2(!line.contains(QStringLiteral("hidden")), qPrintable(line));
            QVERIFY2(!line.contains(QString::fromLatin1(toBase64Url(kept->privateKey))), qPrintable(line));
            QVERIFY2(!line.contains(QString::fromLatin1(toBase64Url(kept->authSecret))), qPrintable(line));
        }

        // A new process reads the keys back from the keyring.
        m_client.reset();
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(2));
        // Still one token: the new process reused the stored registration and keys rather than
        // registering again.
        QCOMPARE(m_standIn->issuedTokens.size(), 1);
        envelope.persistentId = QStringLiteral("0:11%g");
        QVERIFY(m_standIn->sendEncryptedMessage(envelope, "{\"data\":{\"url\":\"http://127.0.0.1/news/11\"}}",
                                                kept->publicKey, kept->authSecret));
        QTRY_COMPARE_WITH_TIMEOUT(m_foreground.size(), 2, 10000);
        QCOMPARE(m_foreground.last(), QStringLiteral("http://127.0.0.1/news/11"));
    }

    // Topic operations reach the registration endpoint with the topic as
    // scope, the installation's identity and the registration's token.
    void topicsUseTheRegistration() {
        makeClient(m_authority);
        const Expected<std::optional<QString>> token = bringUp();
        QVERIFY(token);
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            auto subscribing = m_client->subscribeToTopic(QStringLiteral("tag_math"));
            const Expected<void> subscribed = co_await std::move(subscribing);
            CO_VERIFY(subscribed.ok());
            auto unsubscribing = m_client->unsubscribeFromTopic(QStringLiteral("tag_math"));
            const Expected<void> unsubscribed = co_await std::move(unsubscribing);
            CO_VERIFY(unsubscribed.ok());
            // Set inside the coroutine after the two successful operations, so only the third is
            // refused, with the service's error in the message.
            m_standIn->registrationError = QStringLiteral("TOO_MANY_SUBSCRIBERS");
            auto refused = m_client->subscribeToTopic(QStringLiteral("tag_art"));
            const Expected<void> outcome = co_await std::move(refused);
            CO_COMPARE(outcome.error(), QStringLiteral("Topic operation refused: TOO_MANY_SUBSCRIBERS"));
            co_return std::nullopt;
        }());
        // Two requests are recorded; the refused subscription is not among them. The scope is the
        // topic with the "/topics/" prefix.
        QCOMPARE(m_standIn->topicRequests.size(), 2);
        QCOMPARE(m_standIn->topicRequests[0].scope, QStringLiteral("/topics/tag_math"));
        QVERIFY(!m_standIn->topicRequests[0].unsubscribe);
        // The topic request carries the registration token that bringUp returned.
        QCOMPARE(m_standIn->topicRequests[0].token, *token.value());
        QCOMPARE(m_standIn->topicRequests[1].scope, QStringLiteral("/topics/tag_math"));
        QVERIFY(m_standIn->topicRequests[1].unsubscribe);
    }

    // The stand-in refuses a registration as the service does when the
    // installation step was skipped or its auth token is no longer current,
    // so a client without that step fails its own tests.
    void registrationNeedsACurrentInstallation_data() {
        // Each row breaks one thing in a registration form otherwise built correctly from the real
        // device and installation.
        QTest::addColumn<QString>("fault");
        QTest::newRow("no installation fields") << "missing";
        QTest::newRow("installation the service never made") << "unknown";
        QTest::newRow("auth token no longer current") << "expired";
    }
    void registrationNeedsACurrentInstallation() {
        QFETCH(QString, fault);
        makeClient(m_authority);
        QVERIFY(registerOnly());
        const DeviceCredentials device = m_standIn->issuedDevices.last();
        const PushStandIn::Installation installation = m_standIn->installations.last();
        const PushStandIn::Project project;
        RegistrationSettings registration{QStringLiteral("ir.pexal.desktop"), project.senderId, project.appId, {},
                                          QStringLiteral("1")};
        QList<QPair<QString, QString>> form =
            registrationForm(registration, device, {installation.fid, installation.authToken});
        // Removes both installation fields and keeps everything else.
        if (fault == QLatin1String("missing"))
            form.removeIf([](const auto &field) {
                return field.first == QLatin1String("X-appid") ||
                       field.first == QLatin1String("X-Goog-Firebase-Installations-Auth");
            });
        else if (fault == QLatin1String("unknown"))
            form = registrationForm(registration, device, {QStringLiteral("dAAAAAAAAAAAAAAAAAAAAA"), installation.authToken});
        else
            m_standIn->expireAuthTokens();

        QNetworkAccessManager network;
        QNetworkRequest request(m_standIn->registrationUrl());
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        // Posts as the registered device, so only the installation fault can cause the refusal.
        request.setRawHeader("Authorization", authorizationHeader(device));
        QNetworkReply *reply = network.post(request, encodeForm(form));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QCOMPARE(reply->readAll(), QByteArray("Error=PHONE_REGISTRATION_ERROR"));
        delete reply;
        // Still only the token from registerOnly: none of the three forms was granted one.
        QCOMPARE(m_standIn->issuedTokens.size(), 1);
    }

    // The auth token is renewed once less than an hour of it is left, before
    // the service stops taking it; until then the stored one serves.
    void authTokenIsRenewedBeforeItExpires() {
        m_standIn->authTokenLifetime = 2h;
        makeClient(m_authority);
        QVERIFY(registerOnly());
        // After 59 minutes of a two-hour token, 61 minutes are left, so the stored token is used
        // and nothing is refreshed.
        m_scheduler->advance(59min);
        QVERIFY(subscribe(QStringLiteral("tag_a")));
        QCOMPARE(m_standIn->authTokenRefreshes, 0);

        // At 61 minutes 59 are left, below the one-hour margin, so the next use must refresh
        // first.
        m_scheduler->advance(2min);
        // From here on the first token would soon be refused.
        m_standIn->expireAuthTokens();
        const Expected<void> subscribed = subscribe(QStringLiteral("tag_b"));
        QVERIFY2(subscribed, qPrintable(subscribed.ok() ? QString() : subscribed.error()));
        QCOMPARE(m_standIn->authTokenRefreshes, 1);
        QCOMPARE(m_standIn->topicRequests.size(), 2);
        // Refreshing keeps the same installation and registration; only the auth token is new and
        // is written to the keyring.
        QCOMPARE(m_standIn->installations.size(), 1);
        QVERIFY(keyringValue(installationKey).contains(m_standIn->installations.first().authToken));
        QCOMPARE(m_standIn->issuedTokens.size(), 1);
    }

    // An installation the service no longer takes (its refresh refused with
    // 401, or unknown with 404) is replaced by a new one; the registration
    // made with the old one is made again with the new one, and the topic
    // operation that found out goes through with it.
    void refusedInstallationStartsOver_data() {
        QTest::addColumn<bool>("forgotten");
        QTest::addColumn<int>("status");
        QTest::newRow("refresh token refused") << false << 401;
        QTest::newRow("installation unknown") << true << 404;
    }
    void refusedInstallationStartsOver() {
        QFETCH(bool, forgotten);
        QFETCH(int, status);
        m_standIn->authTokenLifetime = 2h;
        makeClient(m_authority);
        const Expected<std::optional<QString>> first = registerOnly();
        QVERIFY(first);
        const QString oldFid = m_standIn->installations.first().fid;
        if (forgotten)
            m_standIn->forgetInstallations();
        else
            m_standIn->refuseRefreshTokens = true;
        // Past the refresh margin of the two-hour token, so the subscription first tries to
        // refresh and meets the refusal.
        m_scheduler->advance(61min);

        const Expected<void> subscribed = subscribe(QStringLiteral("tag_a"));
        QVERIFY2(subscribed, qPrintable(subscribed.ok() ? QString() : subscribed.error()));
        // A second installation with a new id, a second registration naming it, and one topic
        // request carrying the new token.
        QCOMPARE(m_standIn->installations.size(), 2);
        const PushStandIn::Installation fresh = m_standIn->installations.last();
        QVERIFY(fresh.fid != oldFid);
        QCOMPARE(m_standIn->issuedTokens.size(), 2);
        QCOMPARE(m_standIn->registrationForms.last().value(QStringLiteral("X-appid")), fresh.fid);
        QCOMPARE(m_standIn->topicRequests.size(), 1);
        QCOMPARE(m_standIn->topicRequests.last().token, m_standIn->issuedTokens.last());
        QVERIFY(keyringValue(installationKey).contains(fresh.fid));
        QTRY_COMPARE_WITH_TIMEOUT(keyringValue(tokenKey), m_standIn->issuedTokens.last(), 10000);
        // Exactly one line about the refusal, naming this row's status.
        QCOMPARE(linesWith(QStringLiteral("refused the stored installation (HTTP status %1); creating a new one").arg(status)), 1);
        // Neither installation id nor the old token appears in any log line.
        for (const QString &line : capturedLines()) {
            QVERIFY2(!line.contains(oldFid) && !line.contains(fresh.fid), qPrintable(line));
            QVERIFY2(!line.contains(*first.value()), qPrintable(line));
        }
    }

    // A running client checks in again at the interval the service gives; a
    // refused identity is replaced and registered again at once.
    void checksInAgainAtTheServicesInterval() {
        // One day between check-ins; registerOnly keeps heartbeats off the clock, so only the
        // check-in timer is due.
        m_standIn->checkinIntervalSeconds = 24 * 3600;
        makeClient(m_authority);
        QVERIFY(registerOnly());
        const DeviceCredentials device = m_standIn->issuedDevices.first();
        QCOMPARE(m_standIn->checkins.size(), 1);
        m_scheduler->advance(24h - 1s);
        // Real time for any work the advance started; a second check-in a second early would show
        // here.
        QTest::qWait(50);
        QCOMPARE(m_standIn->checkins.size(), 1);
        // Created before the last second, so the settling of the scheduled check-in is caught.
        QSignalSpy settled(m_client.get(), &DesktopPushMessaging::checkInSettled);
        m_scheduler->advance(1s);
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 1, 10000);
        QCOMPARE(m_standIn->checkins.size(), 2);
        QCOMPARE(m_standIn->checkins.last().previous.androidId, device.androidId);
        QCOMPARE(m_standIn->checkins.last().previous.securityToken, device.securityToken);

        // The next scheduled check-in is refused. It should produce a third check-in with the old
        // identity, a fourth as a new device, and a second registration.
        m_standIn->revokedDevices.append(device);
        m_scheduler->advance(24h);
        QTRY_VERIFY2_WITH_TIMEOUT(m_standIn->issuedTokens.size() == 2, qPrintable(capturedLines().join(u'\n')), 10000);
        QCOMPARE(m_standIn->checkins.size(), 4);
        QVERIFY(!m_standIn->checkins.last().previous.isValid());
        const DeviceCredentials fresh = m_standIn->issuedDevices.last();
        QVERIFY(fresh.androidId != device.androidId);
        QCOMPARE(m_standIn->registeredDevices.last().androidId, fresh.androidId);
        QTRY_COMPARE_WITH_TIMEOUT(keyringValue(tokenKey), m_standIn->issuedTokens.last(), 10000);
    }

    // A service answering with something other than its protocol, with a
    // redirect or not at all: one diagnostics line naming no token, id or
    // key, no registration kept, and the client goes on (registering once
    // the service answers properly again).
    void badAnswersLeavePushOff_data() {
        // The endpoint column holds PushStandIn::Endpoint as an int; the rows name what that
        // endpoint answers and the one diagnostics line expected.
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("line");
        const int checkin = int(PushStandIn::Endpoint::Checkin);
        const int installations = int(PushStandIn::Endpoint::Installations);
        const int registration = int(PushStandIn::Endpoint::Registration);
        QTest::newRow("check-in: HTML") << checkin << "html" << "Device check-in failed: Malformed check-in answer";
        QTest::newRow("check-in: error JSON") << checkin << "error" << "Device check-in failed with HTTP status 503";
        QTest::newRow("check-in: truncated protobuf") << checkin << "truncated" << "Device check-in failed: Malformed check-in answer";
        QTest::newRow("check-in: redirect") << checkin << "redirect" << "Device check-in failed: the service answered with a redirect (HTTP status 302), which is not followed";
        QTest::newRow("check-in: empty") << checkin << "empty" << "Device check-in failed: Check-in answer carries no device credentials";
        QTest::newRow("check-in: no answer") << checkin << "hang" << "Device check-in failed: no answer within 10000 ms";
        QTest::newRow("installations: HTML") << installations << "html" << "Registration failed: Creating the installation failed: the answer is not the service's JSON";
        QTest::newRow("installations: error JSON") << installations << "error" << "Registration failed: Creating the installation failed with HTTP status 503 (UNAVAILABLE)";
        QTest::newRow("installations: truncated JSON") << installations << "truncated" << "Registration failed: Creating the installation failed: the answer is not the service's JSON";
        QTest::newRow("installations: redirect") << installations << "redirect" << "Registration failed: Creating the installation failed: the service answered with a redirect";
        QTest::newRow("installations: no answer") << installations << "hang" << "Registration failed: Creating the installation failed: no answer within 10000 ms";
        QTest::newRow("registration: HTML") << registration << "html" << "Registration answer carries no token";
        QTest::newRow("registration: error JSON") << registration << "error" << "Registration failed with HTTP status 503";
        QTest::newRow("registration: redirect") << registration << "redirect" << "Registration failed: the service answered with a redirect";
        QTest::newRow("registration: empty") << registration << "empty" << "Registration answer carries no token";
    }
    void badAnswersLeavePushOff() {
        QFETCH(int, endpoint);
        QFETCH(QString, answer);
        QFETCH(QString, line);
        // Counts requests that reach /elsewhere and must stay zero, showing that redirects are
        // never followed.
        int redirected = 0;
        m_http->route("/elsewhere", [&redirected](const LoopbackRequest &) {
            ++redirected;
            return LoopbackResponse::ok("token=stolen", "text/plain");
        });
        // HTML is the default answer; the branches below replace it for the other row kinds.
        LoopbackResponse response = LoopbackResponse::ok("<!doctype html><html><body>Sign in</body></html>");
        if (answer == QLatin1String("error")) {
            response = LoopbackResponse::status(503, "Service Unavailable",
                                                R"({"error":{"code":503,"message":"try later","status":"UNAVAILABLE"}})");
            response.contentType = "application/json";
        } else if (answer == QLatin1String("truncated")) {
            // The same answer minus its last three bytes: a complete check-in answer for the
            // check-in row, a JSON start for the installations row.
            const QByteArray whole = endpoint == int(PushStandIn::Endpoint::Checkin)
                                         ? encodeCheckinResponse({{5, 7}, {}})
                                         : QByteArray(R"({"fid":"dAAAAAAAAAAAAAAAAAAAAA","refreshToken":"r","authToken":{)");
            response = LoopbackResponse::ok(whole.left(whole.size() - 3), "application/x-protobuf");
        } else if (answer == QLatin1String("redirect")) {
            response = LoopbackResponse::redirect(302, m_http->url(QStringLiteral("/elsewhere")).toEncoded());
        } else if (answer == QLatin1String("empty")) {
            response = LoopbackResponse::ok({}, "text/plain");
        } else if (answer == QLatin1String("hang")) {
            response = LoopbackResponse::hang();
        }
        // Overrides only the chosen endpoint; the others keep answering normally.
        m_standIn->answerWith(PushStandIn::Endpoint(endpoint), response);
        makeClient(m_authority);

        std::optional<Expected<std::optional<QString>>> outcome;
        // Not awaited here, so the test can move the clock while the request hangs; the result
        // arrives through the pointer.
        runDetached([](DesktopPushMessaging *client, std::optional<Expected<std::optional<QString>>> *out) -> QCoro::Task<> {
            auto platform = client->initializePlatform(options());
            co_await std::move(platform);
            auto asking = client->token();
            *out = co_await std::move(asking);
        }(m_client.get(), &outcome));
        if (answer == QLatin1String("hang")) {
            // The limit runs from the request on; the clock moves once it is out.
            const QByteArray path = QList<QByteArray>{"/checkin", "/v1/projects/pexal-demo/installations",
                                                      "/c2dm/register3"}[endpoint];
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_http->requests().begin(), m_http->requests().end(),
                                                 [&path](const LoopbackRequest &r) { return r.path() == path; }),
                                     10000);
            // Moved only once the request is seen, because the limit counts from when it was sent;
            // 10s is the request limit from settings().
            m_scheduler->advance(10s);
        }
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 10000);
        QVERIFY(!*outcome);
        // Strips any "Registration failed: " prefix from the expected line, since the returned
        // error may lack it. For example, "Registration failed: Creating the installation failed:
        // no answer within 10000 ms" is compared as "Creating the installation failed: no answer
        // within 10000 ms", while a line without the prefix is kept whole.
        QVERIFY2(outcome->error().contains(line.section(QStringLiteral("Registration failed: "), -1)),
                 qPrintable(outcome->error()));
        QCOMPARE(redirected, 0);
        QVERIFY2(linesWith(line) == 1, qPrintable(capturedLines().join(u'\n')));
        // Besides the check-in's own success line, that line is the only one.
        QCOMPARE(capturedLines().size() - linesWith(QStringLiteral("Device checked in.")), 1);
        QVERIFY(keyringValue(tokenKey).isEmpty());
        QStringList secrets = {PushStandIn::Project().apiKey};
        for (const DeviceCredentials &device : m_standIn->issuedDevices)
            secrets += {QString::number(device.androidId), QString::number(device.securityToken)};
        for (const PushStandIn::Installation &installation : m_standIn->installations)
            secrets += {installation.fid, installation.refreshToken, installation.authToken};
        for (const QString &secret : secrets)
            for (const QString &logged : capturedLines())
                QVERIFY2(!logged.contains(secret), qPrintable(logged));

        // The service answers properly again: the next request registers.
        m_standIn->answerWith(PushStandIn::Endpoint(endpoint), std::nullopt);
        m_scheduler->advance(1h);
        // bringUp initializes the platform and messaging again before asking for the token, which
        // must now be issued.
        const Expected<std::optional<QString>> later = bringUp();
        QVERIFY2(later, qPrintable(later.ok() ? QString() : later.error()));
        QVERIFY(later.value().has_value());
    }

    // Only the protocol version the client speaks is accepted from the
    // server, with one line when it is another.
    void otherProtocolVersionsAreRefused_data() {
        QTest::addColumn<int>("version");
        QTest::newRow("older") << 38;
        QTest::newRow("newer") << 42;
    }
    void otherProtocolVersionsAreRefused() {
        QFETCH(int, version);
        m_standIn->connectionVersion = quint8(version);
        makeClient(m_authority);
        QVERIFY(bringUp());
        const QString line = QStringLiteral("The server was refused: the server speaks protocol version %1, not 41; "
                                            "reconnecting in")
                                 .arg(version);
        QTRY_VERIFY_WITH_TIMEOUT(linesWith(line) == 1, 10000);
        // Only one line mentions a protocol version, so the refusal is not logged twice.
        QCOMPARE(linesWith(QStringLiteral("protocol version")), 1);
        QVERIFY(!m_client->connection()->isLoggedIn());
    }

    // A flood of small messages with links among them is read in bounded
    // batches, each acknowledged at once, and of the links only the last is
    // opened, once the burst is over; a link after the burst opens by itself.
    // The messages are small enough that one read from the socket holds
    // more of them than one turn may take.
    void floodOfLinksOpensTheLastOnce() {
        DesktopPushSettings withBursts = settings(m_authority);
        // One second in which links are collected before any opens; the other tests use zero.
        withBursts.linkBurstWindow = 1s;
        m_client = std::make_unique<DesktopPushMessaging>(withBursts);
        // Records only messages with a URL; most flood messages have empty data and would
        // otherwise add empty strings.
        m_client->listenToForegroundMessages([this](const PushMessage &m) {
            if (m.data.contains(QStringLiteral("url")))
                m_foreground.append(m.data.value(QStringLiteral("url")).toString());
        });
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        QList<int> batches;
        // Each emission is one batch taken in a single turn; its size is recorded to check the
        // per-turn bound.
        connect(m_client->connection(), &McsConnection::messagesReceived, this,
                [&batches](const QList<DataMessage> &messages) { batches.append(int(messages.size())); });

        // 1000 messages with a link on every hundredth (i = 99, 199, and so on to 999), so ten
        // links, the last being news/999.
        constexpr int flood = 1000;
        constexpr int linkEvery = 100;
        QByteArray frames;
        for (int i = 0; i < flood; ++i) {
            const QString id = QStringLiteral("0:f%%1").arg(i);
            DataMessage message = linkMessage(id, QStringLiteral("http://127.0.0.1/news/%1").arg(i));
            // Only i % 100 == 99 keeps its data. For example i = 99 keeps news/99 and i = 100 is
            // cleared.
            if (i % linkEvery != linkEvery - 1)
                message.appData.clear();
            frames += encodeFrame(McsTag::DataMessageStanza, encodeDataMessage(message));
        }
        // All frames in one write, so a single socket read holds more than one turn may take.
        m_standIn->sendRaw(frames);
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->acknowledgedIds.size(), flood, 10000);
        QVERIFY(m_foreground.isEmpty());
        QVERIFY(*std::max_element(batches.begin(), batches.end()) <= McsConnection::framesPerTurn);
        QCOMPARE(std::accumulate(batches.begin(), batches.end(), 0), flood);
        // One acknowledgement per batch: the number of acknowledgements matches the number of
        // messagesReceived emissions.
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->acknowledgements, int(batches.size()), 10000);

        // One millisecond short of the burst window nothing has opened; the next millisecond opens
        // only news/999.
        m_scheduler->advance(999ms);
        QVERIFY(m_foreground.isEmpty());
        m_scheduler->advance(1ms);
        QCOMPARE(m_foreground, QStringList{QStringLiteral("http://127.0.0.1/news/%1").arg(flood - 1)});
        // Ten links collected in the burst, reported in one line.
        QCOMPARE(linesWith(QStringLiteral("%1 links arrived in one burst; only the latest is opened").arg(flood / linkEvery)), 1);

        m_standIn->sendMessage(linkMessage(QStringLiteral("0:g"), QStringLiteral("http://127.0.0.1/later")));
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->acknowledgedIds.size(), flood + 1, 10000);
        // A lone link also waits out the window and then opens by itself.
        m_scheduler->advance(1s);
        QCOMPARE(m_foreground.size(), 2);
        QCOMPARE(m_foreground.last(), QStringLiteral("http://127.0.0.1/later"));
    }
};

// A QCoreApplication is enough: notifications go over D-Bus and no widgets are made.
QTEST_GUILESS_MAIN(PushClientTest)
#include "push_client_test.moc"
