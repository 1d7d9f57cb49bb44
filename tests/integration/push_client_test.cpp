// The desktop push client against the loopback stand-in of the push service:
// check-in and registration over HTTP, the persistent connection over TLS
// verified against an authority made for this test, the real keyring, and
// desktop notifications through a small fake notification service on the
// session bus. Time (heartbeats, stalls, back-off) moves through a manual
// scheduler.

#include "demo/server/loopback_authority.h"
#include "demo/server/loopback_http_server.h"
#include "demo/server/push_stand_in.h"
#include "plugins/push_messaging/desktop_push_messaging.h"
#include "plugins/push_messaging/linux_desktop_notifier.h"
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
#include <QTemporaryDir>
#include <QtTest>

using namespace pexal;
using namespace pexal::push;
using namespace pexal::test;
using namespace std::chrono_literals;

namespace {

const QString credentialsKey = QStringLiteral("push_device_credentials");
const QString messageKeysKey = QStringLiteral("push_message_keys");

// Network changes on demand.
QStringList &capturedLines() {
    static QStringList lines;
    return lines;
}

void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message) { capturedLines().append(message); }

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
    std::unique_ptr<ManualScheduler> m_scheduler;
    std::unique_ptr<DesktopPushMessaging> m_client;
    FakeNotificationService m_notifications;
    bool m_windowActive = true;
    int m_raised = 0;
    QStringList m_foreground, m_opened, m_background;
    QtMessageHandler m_previousHandler = nullptr;

    static ConnectionTiming shortTiming() {
        return {10s, 30s, 5s, 3s, 1s, 8s};
    }

    DesktopPushSettings settings(const LoopbackAuthority &trusted) {
        DesktopPushSettings out;
        out.checkinUrl = m_standIn->checkinUrl();
        out.registrationUrl = m_standIn->registrationUrl();
        out.connection = {QStringLiteral("127.0.0.1"), m_standIn->connectionPort(), {trusted.authority}};
        out.timing = shortTiming();
        out.requestLimit = 10s;
        out.scheduler = m_scheduler.get();
        out.notifier = std::make_shared<LinuxDesktopNotifier>(QStringLiteral("Pexal"));
        out.windowIsActive = [this] { return m_windowActive; };
        out.raiseWindow = [this] { ++m_raised; };
        return out;
    }

    static PushOptions options() {
        PushOptions out;
        out.senderId = QStringLiteral("4242");
        out.appId = QStringLiteral("1:4242:android:abcdef");
        out.bundleId = QStringLiteral("ir.pexal.desktop");
        return out;
    }

    void makeClient(const LoopbackAuthority &trusted) {
        m_client = std::make_unique<DesktopPushMessaging>(settings(trusted));
        m_client->listenToForegroundMessages([this](const PushMessage &m) { m_foreground.append(m.data.value("url").toString()); });
        m_client->listenToOpenedNotifications([this](const PushMessage &m) { m_opened.append(m.data.value("url").toString()); });
        m_client->setBackgroundMessageHandler([this](const PushMessage &m) { m_background.append(m.data.value("url").toString()); });
    }

    // Platform, messaging and token, as start-up and set-up do it.
    Expected<std::optional<QString>> bringUp() {
        std::optional<Expected<std::optional<QString>>> out;
        const auto failure = runCoroutine([this, &out]() -> QCoro::Task<CoroResult> {
            auto platform = m_client->initializePlatform(options());
            const Expected<void> up = co_await std::move(platform);
            CO_VERIFY(up.ok());
            auto messaging = m_client->initializeMessaging();
            const Expected<void> started = co_await std::move(messaging);
            CO_VERIFY(started.ok());
            auto asking = m_client->token();
            out = co_await std::move(asking);
            co_return std::nullopt;
        }());
        if (failure)
            return fail(*failure);
        return *out;
    }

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
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_authority = makeLoopbackAuthority(m_dir.path(), QStringLiteral("push"));
        QVERIFY2(m_authority.isValid(), qPrintable(m_authority.error));
        m_otherAuthority = makeLoopbackAuthority(m_dir.path(), QStringLiteral("other"));
        QVERIFY2(m_otherAuthority.isValid(), qPrintable(m_otherAuthority.error));
        QVERIFY2(m_notifications.start(), "the fake notification service could not take its name");
        m_previousHandler = qInstallMessageHandler(captureMessages);
    }
    void cleanupTestCase() {
        qInstallMessageHandler(m_previousHandler);
        m_notifications.stop();
    }

    void init() {
        services().clear();
        services().secureStore = std::make_shared<KeychainSecureStore>(QStringLiteral("ir.pexal.desktop.push-test"));
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            auto removing = services().secureStore->remove(credentialsKey);
            co_await std::move(removing);
            auto removingKeys = services().secureStore->remove(messageKeysKey);
            co_await std::move(removingKeys);
            co_return std::nullopt;
        }());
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
        QCoreApplication::processEvents();
        // A closed client's retry loop may still wait on the clock: let those
        // waits end, so the loop sees its client gone and finishes, instead
        // of being dropped with the clock.
        m_scheduler->advance(std::chrono::hours(1));
        QCoreApplication::processEvents();
        m_scheduler.reset();
        services().clear();
        QSettings().clear();
    }

    // The device checks in once, its credentials go to the keyring and
    // nowhere else, and the token is kept in the preference file; a new
    // client process registers nothing again.
    void checkInAndRegistration() {
        makeClient(m_authority);
        const Expected<std::optional<QString>> token = bringUp();
        QVERIFY2(token, qPrintable(token.error()));
        QCOMPARE(m_standIn->issuedTokens, QStringList{token.value().value_or(QString())});
        QCOMPARE(m_standIn->issuedDevices.size(), 1);
        const DeviceCredentials device = m_standIn->issuedDevices.first();
        QCOMPARE(keyringValue(), QString::number(device.androidId) + u':' + QString::number(device.securityToken));
        QSettings settings;
        QCOMPARE(settings.value(QStringLiteral("push_registration_token")).toString(), *token.value());
        settings.sync();
        QFile file(settings.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        QVERIFY(!stored.contains(QByteArray::number(device.securityToken)));
        QVERIFY(!stored.contains(QByteArray::number(device.androidId)));
        for (const QString &line : capturedLines()) {
            QVERIFY2(!line.contains(*token.value()), qPrintable(line));
            QVERIFY2(!line.contains(QString::number(device.securityToken)), qPrintable(line));
        }
        QVERIFY(waitForLogins(1));
        QCOMPARE(m_standIn->logins.first().device.androidId, device.androidId);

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

        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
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
        QTRY_COMPARE(held.size(), 1); // the check-in, waiting for its answer
        QVERIFY(!logged(QStringLiteral("going on with the stored device credentials")));

        m_scheduler->advance(10s);
        QTRY_VERIFY2(logged(QStringLiteral("going on with the stored device credentials")),
                     qPrintable(capturedLines().join(u'\n')));
        // The connection is tried with the stored identity.
        QTRY_COMPARE(held.size(), 2);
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
        capturedLines().clear();

        makeClient(m_authority);
        QVERIFY(bringUp());
        QTRY_VERIFY_WITH_TIMEOUT(m_standIn->logins.size() == 2 && m_client->connection()->isLoggedIn(), 10000);
        const DeviceCredentials fresh = m_standIn->logins.last().device;
        QVERIFY(fresh.androidId != refused.androidId);
        QCOMPARE(m_standIn->checkins.size(), 3);
        QCOMPARE(m_standIn->checkins[1].previous.androidId, refused.androidId);
        QVERIFY(!m_standIn->checkins[2].previous.isValid());
        QCOMPARE(keyringValue(), QString::number(fresh.androidId) + u':' + QString::number(fresh.securityToken));
        QVERIFY(keyringValue(messageKeysKey).isEmpty());
        QVERIFY(!QSettings().contains(QStringLiteral("push_registration_token")));
        QVERIFY2(logged(QStringLiteral("refused the stored device credentials (HTTP status 401); checking in as a new device")),
                 qPrintable(capturedLines().join(u'\n')));
        for (const QString &line : capturedLines())
            QVERIFY2(!line.contains(QString::number(refused.securityToken)), qPrintable(line));

        RUN_CORO([this, first]() -> QCoro::Task<CoroResult> {
            auto asking = m_client->token();
            const Expected<std::optional<QString>> token = co_await std::move(asking);
            CO_VERIFY(token.ok() && token.value());
            CO_VERIFY(*token.value() != *first.value());
            co_return std::nullopt;
        }());
        QCOMPARE(m_standIn->registeredDevices.last().androidId, fresh.androidId);
        QCOMPARE(m_standIn->checkins.size(), 3);
    }

    // A registration refused for the device's credentials wipes them and
    // checks in afresh once; refused again, it fails without looping.
    void refusedRegistrationStartsOverOnce_data() {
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
            QVERIFY(!QSettings().contains(QStringLiteral("push_registration_token")));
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
        QTest::newRow("check-in without credentials") << true << QString()
                                                      << "Device check-in failed: Check-in answer carries no device credentials";
        QTest::newRow("registration error") << false << "PHONE_REGISTRATION_ERROR"
                                            << "Registration refused: PHONE_REGISTRATION_ERROR";
    }
    void setUpFailuresAreClear() {
        QFETCH(bool, noCredentials);
        QFETCH(QString, registrationError);
        QFETCH(QString, error);
        m_standIn->checkinWithoutCredentials = noCredentials;
        m_standIn->registrationError = registrationError;
        makeClient(m_authority);
        const Expected<std::optional<QString>> token = bringUp();
        QVERIFY(!token);
        QCOMPARE(token.error(), error);
        QVERIFY2(logged(error), qPrintable(capturedLines().join(u'\n')));
        QVERIFY(!QSettings().contains(QStringLiteral("push_registration_token")));
    }

    void missingSettingsFailThePlatform() {
        makeClient(m_authority);
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            auto platform = m_client->initializePlatform(PushOptions{});
            const Expected<void> up = co_await std::move(platform);
            CO_COMPARE(up.error(), QStringLiteral("Push service settings are missing: sender id, application id, bundle identifier"));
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
        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:1%a"), QStringLiteral("http://127.0.0.1/news/1"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->acknowledgedIds, QStringList{QStringLiteral("0:1%a")}, 10000);
        QCOMPARE(m_foreground, QStringList{QStringLiteral("http://127.0.0.1/news/1")});

        m_standIn->dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("Reconnecting in")), 10000);
        QVERIFY(!m_client->connection()->isLoggedIn());
        m_scheduler->advance(shortTiming().reconnectBase);
        QVERIFY(waitForLogins(2));
        QCOMPARE(m_standIn->logins.last().receivedPersistentIds, QStringList{QStringLiteral("0:1%a")});

        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:1%a"), QStringLiteral("http://127.0.0.1/news/1"))));
        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:2%b"), QStringLiteral("http://127.0.0.1/news/2"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->acknowledgedIds.size(), 3, 10000);
        QCOMPARE(m_foreground, QStringList({QStringLiteral("http://127.0.0.1/news/1"), QStringLiteral("http://127.0.0.1/news/2")}));
        QVERIFY(logged(QStringLiteral("acted on already")));
    }

    // With the window in the background a message with a title is shown
    // through the notification service; its "default" action raises the
    // window and takes the tap path. One without a title goes to the
    // background handler.
    void backgroundMessagesBecomeNotifications() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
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
        QVERIFY(m_notifications.shown.first().actions.contains(QStringLiteral("default")));
        QVERIFY(m_opened.isEmpty() && m_foreground.isEmpty());

        m_notifications.invoke(m_notifications.shown.first().id, QStringLiteral("default"));
        QTRY_COMPARE_WITH_TIMEOUT(m_opened, QStringList{QStringLiteral("http://127.0.0.1/lesson/3")}, 10000);
        QCOMPARE(m_raised, 1);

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
        QTRY_VERIFY_WITH_TIMEOUT(permission(), 10000);
        QVERIFY(m_standIn->sendMessage(linkMessage(QStringLiteral("0:6%f"), QStringLiteral("http://127.0.0.1/b"),
                                                   QStringLiteral("پکسال"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.shown.size(), 1, 10000);
        QCOMPARE(m_background.size(), 1);

        m_notifications.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!permission(), 10000);
        QVERIFY(m_notifications.start());
    }

    // A network that comes back is tried at once, without waiting out the
    // back-off; losing the network alone does not.
    void networkChangeSkipsTheBackoff() {
        auto connectivity = std::make_shared<FakeConnectivity>();
        services().connectivity = connectivity;
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        m_standIn->dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("Reconnecting in")), 10000);
        connectivity->report({ConnectionKind::None});
        QTest::qWait(200);
        QCOMPARE(m_standIn->logins.size(), 1);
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
        QTest::qWait(50);
        m_scheduler->advance(shortTiming().heartbeatAckLimit);
        QVERIFY(m_client->connection()->isLoggedIn());
        QCOMPARE(m_standIn->logins.size(), 2);
    }

    // Broken streams end the connection with a clear line and a reconnect;
    // a malformed message inside an intact frame is skipped.
    void brokenFramesReconnect_data() {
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
        m_standIn->sendRaw(bytes);
        QTRY_VERIFY_WITH_TIMEOUT(logged(line), 10000);
        QVERIFY(!m_client->connection()->isLoggedIn());
        QVERIFY(logged(QStringLiteral("Reconnecting in")));
        m_scheduler->advance(shortTiming().reconnectBase);
        QVERIFY(waitForLogins(2));
    }

    void malformedMessageIsSkipped() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        m_standIn->sendRaw(encodeFrame(McsTag::DataMessageStanza, QByteArray::fromHex("1a05616263")));
        m_standIn->sendMessage(linkMessage(QStringLiteral("0:5%e"), QStringLiteral("http://127.0.0.1/after")));
        QTRY_COMPARE_WITH_TIMEOUT(m_foreground, QStringList{QStringLiteral("http://127.0.0.1/after")}, 10000);
        QVERIFY(logged(QStringLiteral("Malformed data message")));
        QCOMPARE(m_standIn->logins.size(), 1);
    }

    // A frame that starts and never finishes ends the connection after the
    // stall limit, not before.
    void stalledFrameReconnects() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        m_standIn->sendRaw(QByteArray::fromHex("0864") + QByteArray(10, 'x'));
        QTest::qWait(100);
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
        QVERIFY(bringUp());
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("certificate did not verify")), 10000);
        QVERIFY(m_standIn->logins.isEmpty());
        QVERIFY(!m_client->connection()->isLoggedIn());
    }

    // Topic operations reach the registration endpoint with the topic as
    // scope and the installation's token.
    // Registration hands the service a public key and auth secret whose
    // private half stays in the keyring; a message encrypted to them opens
    // its link, now and after a restart, and one that does not decrypt is
    // acknowledged, dropped and described without its content or the keys.
    void encryptedMessagesOpenTheirLinks() {
        makeClient(m_authority);
        QVERIFY(bringUp());
        QVERIFY(waitForLogins(1));
        QCOMPARE(m_standIn->registeredPublicKey.size(), 65);
        QCOMPARE(m_standIn->registeredAuthSecret.size(), 16);
        const std::optional<MessageKeys> kept = decodeStoredMessageKeys(keyringValue(messageKeysKey));
        QVERIFY(kept);
        QCOMPARE(kept->publicKey, m_standIn->registeredPublicKey);
        QCOMPARE(kept->authSecret, m_standIn->registeredAuthSecret);
        QSettings settings;
        settings.sync();
        QFile file(settings.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        QVERIFY(!stored.contains(toBase64Url(kept->privateKey)));
        QVERIFY(!stored.contains(toBase64Url(kept->authSecret)));

        DataMessage envelope = linkMessage(QStringLiteral("0:9%e"), {});
        envelope.appData = {{QStringLiteral("google.message_id"), QStringLiteral("0:9%e")}};
        QVERIFY(m_standIn->sendEncryptedMessage(
            envelope, "{\"data\":{\"url\":\"http://127.0.0.1/news/9\"},\"from\":\"4242\"}"));
        QTRY_COMPARE_WITH_TIMEOUT(m_foreground, QStringList{QStringLiteral("http://127.0.0.1/news/9")}, 10000);

        DataMessage foreign = envelope;
        foreign.persistentId = QStringLiteral("0:10%f");
        foreign.appData = {{QStringLiteral("content-encoding"), QStringLiteral("aes128gcm")}};
        const Expected<QByteArray> sealed = encryptAes128gcm(
            m_standIn->registeredPublicKey, QByteArray(16, 'k'), "{\"data\":{\"url\":\"http://127.0.0.1/hidden\"}}");
        QVERIFY(sealed);
        foreign.rawData = sealed.value();
        QVERIFY(m_standIn->sendMessage(foreign));
        QTRY_VERIFY_WITH_TIMEOUT(m_standIn->acknowledgedIds.contains(QStringLiteral("0:10%f")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("An encrypted message was dropped: a record does not authenticate.")), 10000);
        QCOMPARE(m_foreground.size(), 1);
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
        QCOMPARE(m_standIn->issuedTokens.size(), 1);
        envelope.persistentId = QStringLiteral("0:11%g");
        QVERIFY(m_standIn->sendEncryptedMessage(envelope, "{\"data\":{\"url\":\"http://127.0.0.1/news/11\"}}"));
        QTRY_COMPARE_WITH_TIMEOUT(m_foreground.size(), 2, 10000);
        QCOMPARE(m_foreground.last(), QStringLiteral("http://127.0.0.1/news/11"));
    }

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
            m_standIn->registrationError = QStringLiteral("TOO_MANY_SUBSCRIBERS");
            auto refused = m_client->subscribeToTopic(QStringLiteral("tag_art"));
            const Expected<void> outcome = co_await std::move(refused);
            CO_COMPARE(outcome.error(), QStringLiteral("Topic operation refused: TOO_MANY_SUBSCRIBERS"));
            co_return std::nullopt;
        }());
        QCOMPARE(m_standIn->topicRequests.size(), 2);
        QCOMPARE(m_standIn->topicRequests[0].scope, QStringLiteral("/topics/tag_math"));
        QVERIFY(!m_standIn->topicRequests[0].unsubscribe);
        QCOMPARE(m_standIn->topicRequests[0].token, *token.value());
        QCOMPARE(m_standIn->topicRequests[1].scope, QStringLiteral("/topics/tag_math"));
        QVERIFY(m_standIn->topicRequests[1].unsubscribe);
    }
};

QTEST_GUILESS_MAIN(PushClientTest)
#include "push_client_test.moc"
