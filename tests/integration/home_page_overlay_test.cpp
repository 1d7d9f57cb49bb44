// The home page with the real web view and a loopback server: the overlay
// appears exactly when the page's state calls for it, its buttons drive the
// state, and the web view underneath is never rebuilt or sent elsewhere.

#include "app/ui/components/home_connection_issue.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/components/webview_error_page.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace pexal;
using namespace std::chrono_literals;
using pexal::test::FakeConnectivity;
using pexal::test::FakeUrlOpener;

namespace {

QByteArray page(const QByteArray &body) {
    return "<!doctype html><html><head><meta charset=utf-8></head><body>" + body + "</body></html>";
}

HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

Timing testTiming() {
    Timing t;
    t.errorPageSlideIn = 0ms;
    return t;
}

// The overlay is made the first time the page's state calls for it.
bool overlayShown(const HomePage &home) { return home.connectionIssue() && home.connectionIssue()->isVisible(); }

} // namespace

class HomePageOverlayTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.listen()); }
    void init() {
        services().clear();
        services().connectivity = m_connectivity = std::make_shared<FakeConnectivity>();
        m_connectivity->kinds = {ConnectionKind::Ethernet};
        services().urlOpener = std::make_shared<FakeUrlOpener>();
    }
    void cleanup() { services().clear(); }

    void failedLoadShowsTheErrorPageAndRetryBringsThePageBack() {
        m_server.route("/app", LoopbackResponse::status(502, "", page("<p>bad gateway</p>")));
        HomePage home(inputs(), m_server.url("/app").toString(), testTiming());
        home.resize(900, 700);
        home.show();
        HomeWebView *view = home.webView();

        QTRY_VERIFY_WITH_TIMEOUT(overlayShown(home), 20000);
        HomeConnectionIssue *overlay = home.connectionIssue();
        QCOMPARE(overlay->currentPage(), ConnectionIssuePage::PageNotLoaded);
        QCOMPARE(overlay->geometry(), home.rect());
        QVERIFY(overlay->isAncestorOf(home.childAt(home.rect().center()))); // above the web view
        QCOMPARE(overlay->findChild<QLabel *>("webview-error-message")->text(), QStringLiteral("خطای سرور (502)"));

        m_server.route("/app", LoopbackResponse::ok(page("<main><h1>lessons</h1></main>")));
        auto *retry = overlay->findChild<QPushButton *>("webview-error-action");
        QTest::mouseClick(retry, Qt::LeftButton);
        QVERIFY(home.state()->isRetrying());
        QCOMPARE(retry->text(), QStringLiteral("در حال بررسی..."));
        QVERIFY(!retry->isEnabled());

        QTRY_VERIFY_WITH_TIMEOUT(!overlay->isVisible(), 20000);
        QVERIFY(!home.state()->errorDescription());
        QVERIFY(home.state()->firstNavigationCompleted());
        QCOMPARE(home.webView(), view);
        QVERIFY(view->isAncestorOf(home.childAt(home.rect().center())));
    }

    // A page whose server accepts and never answers: the loading watchdog puts
    // up the time-out page naming that page, and a retry is a load of its own,
    // so the page comes back, or the watchdog fires again and the button is
    // usable again. The watchdog runs on the test's clock: it fires when the
    // test moves the clock, however long the engine takes to get there.
    void retryAfterAHang_data() {
        QTest::addColumn<bool>("answersRetry");
        QTest::newRow("server answers the retry") << true;
        QTest::newRow("server hangs again") << false;
    }
    void retryAfterAHang() {
        QFETCH(bool, answersRetry);
        m_server.route("/app", LoopbackResponse::ok(page("<main><h1>lessons</h1></main>")));
        m_server.route("/app/lesson", LoopbackResponse::hang());
        Timing timing = testTiming();
        timing.loadingWatchdog = 1500ms;
        pexal::test::LogCapture log;
        const auto lessonStarts = [&log] {
            int starts = 0;
            for (const QString &line : log.lines())
                starts += line.contains(QStringLiteral("WebView main navigation started: ")) &&
                          line.contains(QStringLiteral("/app/lesson"));
            return starts;
        };
        pexal::test::ManualScheduler clock;
        HomePage home(inputs(), m_server.url("/app").toString(), timing, nullptr, clock);
        home.resize(900, 700);
        home.show();
        QTRY_VERIFY_WITH_TIMEOUT(home.state()->firstNavigationCompleted(), 20000);
        home.state()->openAppUrlOnHomePage(m_server.url("/app/lesson"));

        QTRY_COMPARE_WITH_TIMEOUT(lessonStarts(), 1, 20000);
        clock.advance(timing.loadingWatchdog - 1ms);
        QVERIFY(!home.state()->errorDescription());
        clock.advance(1ms);
        QTRY_VERIFY_WITH_TIMEOUT(overlayShown(home), 20000);
        HomeConnectionIssue *overlay = home.connectionIssue();
        QCOMPARE(*home.state()->errorDescription(), QStringLiteral("زمان بارگذاری صفحه بیش از حد طول کشید."));
        QVERIFY(home.state()->failedUrl());
        QCOMPARE(home.state()->failedUrl()->path(), QStringLiteral("/app/lesson"));

        if (answersRetry)
            m_server.route("/app/lesson", LoopbackResponse::ok(page("<main><h1>lesson</h1></main>")));
        auto *retry = overlay->findChild<QPushButton *>("webview-error-action");
        const QString retryText = retry->text();
        QTest::mouseClick(retry, Qt::LeftButton);
        QVERIFY(home.state()->isRetrying());
        QVERIFY(!retry->isEnabled());

        if (answersRetry) {
            QTRY_VERIFY_WITH_TIMEOUT(!overlay->isVisible(), 20000);
            QVERIFY(!home.state()->errorDescription());
            QCOMPARE(home.webView()->currentUrl().path(), QStringLiteral("/app/lesson"));
        } else {
            // The watchdog was armed again by the retried load and fires again.
            QTRY_COMPARE_WITH_TIMEOUT(lessonStarts(), 2, 20000);
            QVERIFY(home.state()->isRetrying());
            clock.advance(timing.loadingWatchdog);
            QTRY_VERIFY_WITH_TIMEOUT(!home.state()->isRetrying(), 20000);
            QVERIFY(overlay->isVisible());
            QVERIFY(retry->isEnabled());
            QCOMPARE(retry->text(), retryText);
            QCOMPARE(*home.state()->errorDescription(), QStringLiteral("زمان بارگذاری صفحه بیش از حد طول کشید."));
        }
        QCOMPARE(lessonStarts(), 2);
    }

    // The probe runs in the real page after a good load: an empty render is an
    // error, a page with content is not.
    void blankPageProbeOnRealPages_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("blank");
        QTest::newRow("empty body") << QByteArray() << true;
        QTest::newRow("empty app root") << QByteArray("<div id=root></div>") << true;
        QTest::newRow("content") << QByteArray("<div id=root><h1>درس‌ها</h1></div>") << false;
    }
    void blankPageProbeOnRealPages() {
        QFETCH(QByteArray, body);
        QFETCH(bool, blank);
        m_server.route("/probe", LoopbackResponse::ok(page(body)));
        Timing timing = testTiming();
        timing.blankPageProbeDelay = 200ms;
        pexal::test::LogCapture log;
        pexal::test::ManualScheduler clock;
        HomePage home(inputs(), m_server.url("/probe").toString(), timing, nullptr, clock);
        home.resize(900, 700);
        home.show();
        QTRY_VERIFY_WITH_TIMEOUT(home.state()->firstNavigationCompleted(), 20000);
        // The probe is due one delay after the load.
        QTRY_COMPARE_WITH_TIMEOUT(clock.nextDelay(), std::optional(timing.blankPageProbeDelay), 20000);
        clock.advance(timing.blankPageProbeDelay);
        if (blank) {
            QTRY_VERIFY_WITH_TIMEOUT(overlayShown(home), 10000);
            QCOMPARE(*home.state()->errorDescription(),
                     QStringLiteral("The website loaded but rendered no content. Diagnostic log: debug console"));
        } else {
            // Once the probe has reported, the page still shows without an error.
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Blank-page probe: ready=complete, bodyChildren=1")),
                                     10000);
            QVERIFY(!home.state()->errorDescription());
            QVERIFY(!home.connectionIssue()); // never needed, never made
        }
    }

    void connectionNoticesCoverTheViewWithoutReloadingIt() {
        m_server.route("/app", LoopbackResponse::ok(page("<main><h1>lessons</h1></main>")));
        m_server.route("/app/course", LoopbackResponse::ok(page("<main><h1>course</h1></main>")));
        HomePage home(inputs(), m_server.url("/app").toString(), testTiming());
        home.resize(900, 700);
        home.show();
        HomeWebView *view = home.webView();
        QTRY_VERIFY_WITH_TIMEOUT(home.state()->firstNavigationCompleted(), 20000);
        home.state()->openAppUrlOnHomePage(m_server.url("/app/course"));
        QTRY_COMPARE_WITH_TIMEOUT(view->currentUrl().path(), QStringLiteral("/app/course"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!home.state()->isLoading(), 20000);
        const QUrl shown = view->currentUrl();
        m_server.clearRequests();

        QVERIFY(!home.connectionIssue());
        m_connectivity->report({ConnectionKind::None});
        QVERIFY(overlayShown(home));
        HomeConnectionIssue *overlay = home.connectionIssue();
        QCOMPARE(overlay->currentPage(), ConnectionIssuePage::Offline);
        QTest::mouseClick(overlay->findChild<QPushButton *>("webview-error-action"), Qt::LeftButton);
        QVERIFY(!overlay->isVisible());

        m_connectivity->report({ConnectionKind::Ethernet, ConnectionKind::Vpn});
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->currentPage(), ConnectionIssuePage::Vpn);
        QTest::mouseClick(overlay->findChild<QPushButton *>("webview-error-action"), Qt::LeftButton);
        QVERIFY(!overlay->isVisible());

        // The redraws kept the web view and its page; nothing was loaded again.
        QTest::qWait(300);
        QCOMPARE(home.webView(), view);
        QCOMPARE(view->currentUrl(), shown);
        QVERIFY(m_server.requests().isEmpty());
    }

private:
    LoopbackHttpServer m_server;
    std::shared_ptr<FakeConnectivity> m_connectivity;
};

int main(int argc, char **argv) {
    pexal::test::FreshEngineHome home;
    QApplication app(argc, argv);
    QApplication::setLayoutDirection(Qt::RightToLeft);
    HomePageOverlayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "home_page_overlay_test.moc"
