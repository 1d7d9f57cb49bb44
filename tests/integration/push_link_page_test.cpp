// A push message travels the whole way: the loopback stand-in sends it over
// the verified TLS connection, the desktop push client hands it to the
// listeners FirebaseService attached, and the home page opens its link in the
// real engine (application links with the device parameters) or hands it to
// the system browser. With the window minimised, a message with a title
// becomes a notification on the session bus, and its "default" action raises
// the window and opens the link.

#include "app/services/firebase_service.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_authority.h"
#include "demo/server/loopback_http_server.h"
#include "demo/server/push_stand_in.h"
#include "plugins/push_messaging/desktop_push_messaging.h"
#include "plugins/push_messaging/linux_desktop_notifier.h"
#include "runtime/platform_services.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_notification_service.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/home_page_fixture.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

using namespace pexal;
using namespace pexal::push;
using namespace pexal::test;

namespace {

// The first value and the fifth value ("dev-1" and "linux") are what the tests later expect as the
// device_id and platform query parameters on opened application pages.
HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// Builds a data message whose only app data is the link under "url". Each test passes its own
// persistent id, so no two sends in this class share one.
DataMessage linkMessage(const QString &persistentId, const QString &url) {
    DataMessage message;
    message.from = QStringLiteral("4242");
    message.category = QStringLiteral("ir.pexal.desktop");
    message.persistentId = persistentId;
    message.appData = {{QStringLiteral("url"), url}};
    return message;
}

} // namespace

// The test slots run in declared order and share one page, push client and fake browser.
// outsideLinkGoesToTheBrowser compares against the URL the first test left behind. The
// notification test expects the browser count of one that the outside-link test produced.
class PushLinkPageTest final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    LoopbackHttpServer m_http;
    PushStandIn m_standIn;
    std::shared_ptr<DesktopPushMessaging> m_push;
    std::shared_ptr<FakeUrlOpener> m_browser;
    std::unique_ptr<HomePage> m_home;
    // Non-owning pointer into the page that openHomePage returns; it lives as long as m_home.
    QWebEnginePage *m_page = nullptr;
    FakeNotificationService m_notifications;
    // Counts raiseWindow callbacks, so the last test can show the window was raised exactly once
    // and only after the notification action.
    int m_raised = 0;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        const LoopbackAuthority authority = makeLoopbackAuthority(m_dir.path(), QStringLiteral("push"));
        QVERIFY2(authority.isValid(), qPrintable(authority.error));
        QVERIFY(m_http.listen());
        m_http.route("/app", LoopbackResponse::ok("<html><body>home</body></html>"));
        m_http.route("/app/news/7", LoopbackResponse::ok("<html><body>news seven</body></html>"));
        m_http.route("/app/lesson/3", LoopbackResponse::ok("<html><body>lesson three</body></html>"));
        QVERIFY2(m_notifications.start(), "the fake notification service could not take its name");
        QVERIFY(m_standIn.start(&m_http, authority.serverCertificate, authority.serverKey));

        // Empties the service registry and stored settings first, so nothing left from an earlier
        // run changes registration or token state.
        services().clear();
        QSettings().clear();
        services().paths = std::make_shared<FakePaths>(m_dir.path());
        services().secureStore = std::make_shared<FakeSecureStore>();
        // The chained assignment registers the fake as the system opener and also keeps a typed
        // handle, so tests can read the URLs it was asked to open.
        services().urlOpener = m_browser = std::make_shared<FakeUrlOpener>();
        DesktopPushSettings settings;
        settings.checkinUrl = m_standIn.checkinUrl();
        settings.registrationUrl = m_standIn.registrationUrl();
        settings.installationsUrl = m_standIn.installationsUrl();
        // Each link opens as it arrives; bursts are the push client's own test.
        settings.linkBurstWindow = std::chrono::milliseconds(0);
        settings.connection = {QStringLiteral("127.0.0.1"), m_standIn.connectionPort(), {authority.authority}};
        // Whether the window is active needs a window manager; minimised is
        // what this screen can show.
        settings.windowIsActive = [this] { return m_home && !m_home->window()->isMinimized(); };
        settings.raiseWindow = [this] {
            ++m_raised;
            QWidget *window = m_home->window();
            window->showNormal();
            window->raise();
            window->activateWindow();
        };
        settings.notifier = std::make_shared<LinuxDesktopNotifier>(QStringLiteral("Pexal"));
        services().pushMessaging = m_push = std::make_shared<DesktopPushMessaging>(settings);

        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            const PushStandIn::Project project;
            PushOptions options;
            options.senderId = project.senderId;
            options.appId = project.appId;
            options.apiKey = project.apiKey;
            options.projectId = project.projectId;
            options.bundleId = QStringLiteral("ir.pexal.desktop");
            auto platform = m_push->initializePlatform(options);
            // The task is moved into co_await; `up` carries whether platform setup succeeded, and
            // the coroutine stops on failure before FirebaseService is initialised.
            const Expected<void> up = co_await std::move(platform);
            CO_VERIFY(up.ok());
            co_await FirebaseService::initialize();
            co_return std::nullopt;
        }());
        QVERIFY(FirebaseService::fcmToken().has_value());
        QTRY_VERIFY_WITH_TIMEOUT(m_standIn.loggedInConnections() == 1, 10000);

        OpenedHomePage opened = openHomePage(inputs(), m_http.url("/app").toString(), showsAppPage);
        m_home = std::move(opened.home);
        QVERIFY((m_page = opened.page) != nullptr);
    }
    // Stops the fake bus service first. It then destroys the home page before the push client
    // whose listeners it uses. Last it clears the registry, the FirebaseService state and settings
    // so later runs start empty.
    void cleanupTestCase() {
        m_notifications.stop();
        m_home.reset();
        m_push.reset();
        services().clear();
        FirebaseService::resetForTesting();
        QSettings().clear();
    }

    void applicationLinkOpensInTheView() {
        const QString link = m_http.url("/app/news/7").toString();
        QVERIFY(m_standIn.sendMessage(linkMessage(QStringLiteral("0:7%x"), link)));
        // The loopback URL counts as an application link, so the view itself navigates there. The
        // query must gain the device parameters from inputs().
        QTRY_COMPARE_WITH_TIMEOUT(m_page->url().path(), QStringLiteral("/app/news/7"), 20000);
        const QUrlQuery query(m_page->url());
        QCOMPARE(query.queryItemValue(QStringLiteral("device_id")), QStringLiteral("dev-1"));
        QCOMPARE(query.queryItemValue(QStringLiteral("platform")), QStringLiteral("linux"));
        QVERIFY(m_browser->opened.isEmpty());
    }

    void outsideLinkGoesToTheBrowser() {
        const QUrl before = m_page->url();
        // A host other than the loopback server is an outside link.
        QVERIFY(m_standIn.sendMessage(linkMessage(QStringLiteral("0:8%y"), QStringLiteral("https://elsewhere.example/promo"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_browser->opened.size(), 1, 20000);
        QCOMPARE(m_browser->opened.first(), QUrl(QStringLiteral("https://elsewhere.example/promo")));
        // Gives the page time to navigate if it wrongly would, so the unchanged-URL check is
        // meaningful.
        QTest::qWait(200);
        QCOMPARE(m_page->url(), before);
    }

    // With the window minimised, windowIsActive is false, so a titled message must wait as a
    // notification instead of opening.
    void notificationActionRaisesTheWindowAndOpensTheLink() {
        QWidget *window = m_home->window();
        window->showMinimized();
        QTRY_VERIFY_WITH_TIMEOUT(window->isMinimized(), 5000);
        const QUrl before = m_page->url();
        DataMessage message = linkMessage(QStringLiteral("0:9%z"), m_http.url("/app/lesson/3").toString());
        // The gcm.n.title value is expected as the notification summary.
        message.appData += {{QStringLiteral("gcm.n.title"), QStringLiteral("پکسال")},
                            {QStringLiteral("gcm.n.body"), QStringLiteral("درس تازه")}};
        QVERIFY(m_standIn.sendMessage(message));
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.shown.size(), 1, 20000);
        QCOMPARE(m_notifications.shown.first().summary, QStringLiteral("پکسال"));
        // Neither the page URL nor the raise counter may change until the notification action is
        // invoked.
        QTest::qWait(200);
        QCOMPARE(m_page->url(), before);
        QCOMPARE(m_raised, 0);

        // Invoking "default" on the shown notification must raise the window (m_raised becomes 1)
        // and open the lesson link in the view with the device parameters.
        m_notifications.invoke(m_notifications.shown.first().id, QStringLiteral("default"));
        QTRY_COMPARE_WITH_TIMEOUT(m_page->url().path(), QStringLiteral("/app/lesson/3"), 20000);
        QCOMPARE(QUrlQuery(m_page->url()).queryItemValue(QStringLiteral("device_id")), QStringLiteral("dev-1"));
        QCOMPARE(m_raised, 1);
        QVERIFY(!window->isMinimized());
        QVERIFY(window->isVisible());
        // Still one, the entry from outsideLinkGoesToTheBrowser; the lesson link did not go to the
        // browser.
        QVERIFY(m_browser->opened.size() == 1);
    }
};

QTEST_MAIN(PushLinkPageTest)
#include "push_link_page_test.moc"
