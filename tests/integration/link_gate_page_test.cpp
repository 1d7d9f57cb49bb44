// Links from outside (push messages, the host's deep links) against the real
// engine: only web, mail and phone links reach the navigation policy; every
// other scheme is refused before the engine sees it, so a pushed javascript:
// link runs nothing in the signed-in page and no engine or local page shows.

#include "app/services/firebase_service.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home/host_channel.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/binary_messenger.h"
#include "runtime/method_channel.h"
#include "runtime/platform_services.h"
#include "tests/support/coro_test.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/home_page_fixture.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;

namespace {

const QByteArray appPage = "<!doctype html><html><head><meta charset=utf-8></head><body><main>app</main></body></html>";

HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

PushMessage linkMessage(const QString &url) {
    PushMessage message;
    message.data = {{QStringLiteral("url"), url}};
    return message;
}

int requestsFor(const LoopbackHttpServer &server, const QByteArray &path) {
    int count = 0;
    for (const LoopbackRequest &request : server.requests())
        if (request.path() == path)
            ++count;
    return count;
}

} // namespace

class LinkGatePageTest final : public QObject {
    Q_OBJECT

    LoopbackHttpServer m_server;
    std::optional<QTemporaryDir> m_support;
    std::shared_ptr<FakePushMessaging> m_push;
    std::shared_ptr<FakeUrlOpener> m_browser;
    std::unique_ptr<MethodChannel> m_host;
    std::unique_ptr<HomePage> m_home;
    QWebEnginePage *m_page = nullptr;
    int m_visits = 0;

    // Hands `link` to the page the way `path` does: a push message, or the
    // host's "onDeepLink".
    void deliver(const QString &path, const QString &link) {
        if (path == QLatin1String("push")) {
            m_push->receiveInForeground(linkMessage(link));
            return;
        }
        RUN_CORO([](MethodChannel *host, QString link) -> QCoro::Task<CoroResult> {
            auto call = host->invokeMethod(QStringLiteral("onDeepLink"), link);
            const MethodResult result = co_await std::move(call);
            CO_VERIFY(result.isSuccess());
            co_return std::nullopt;
        }(m_host.get(), link));
    }

    // Opens a fresh visit of an application page through `path` and waits
    // until it has loaded.
    bool openAppPage(const QString &path, const QString &pagePath) {
        const QString visit = QString::number(++m_visits);
        deliver(path, m_server.url(pagePath + QStringLiteral("?visit=") + visit).toString());
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            if (QUrlQuery(m_page->url()).queryItemValue(QStringLiteral("visit")) == visit &&
                evaluateNow(m_page, QStringLiteral("document.readyState")) == QVariant(QStringLiteral("complete")))
                return true;
            QTest::qWait(20);
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_server.listen());
        m_server.route("/app", LoopbackResponse::ok(appPage));
        m_server.route("/app/start", LoopbackResponse::ok(appPage));
        m_server.route("/app/api/pwned", LoopbackResponse::ok("{}", "application/json"));
        m_server.route("/app/api/ping", LoopbackResponse::ok("{}", "application/json"));

        services().clear();
        QVERIFY(m_support.emplace().isValid());
        services().paths = std::make_shared<FakePaths>(m_support->path());
        services().urlOpener = m_browser = std::make_shared<FakeUrlOpener>();
        services().pushMessaging = m_push = std::make_shared<FakePushMessaging>();
        const auto ends = BinaryMessenger::createPair();
        services().hostMessenger = ends.host;
        services().appMessenger = ends.app;
        m_host = std::make_unique<MethodChannel>(hostChannelName(), ends.host);
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            co_await FirebaseService::initialize();
            co_return std::nullopt;
        }());

        OpenedHomePage opened = openHomePage(inputs(), m_server.url("/app").toString(), showsAppPage);
        m_home = std::move(opened.home);
        QVERIFY((m_page = opened.page) != nullptr);
    }
    void cleanupTestCase() {
        m_home.reset();
        m_host.reset();
        services().clear();
        FirebaseService::resetForTesting();
    }

    // Every scheme the policy does not decide is refused with one line that
    // names the scheme and nothing of the rest of the link: no load starts,
    // the page keeps its state, nothing runs and nothing leaves the app.
    void foreignSchemesAreRefused_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("scheme");
        const QString origin = m_server.url("/").toString(QUrl::RemovePath);
        const struct {
            const char *name;
            QString link;
            QString scheme;
        } rows[] = {
            {"javascript", QStringLiteral("javascript:window.__mark='ran';fetch('/app/api/pwned?token=t0ken')"),
             QStringLiteral("javascript")},
            {"javascript, upper case", QStringLiteral("JavaScript:window.__mark='ran'"), QStringLiteral("javascript")},
            {"data", QStringLiteral("data:text/html,<script>fetch('%1/app/api/pwned')</script>").arg(origin),
             QStringLiteral("data")},
            {"blob", QStringLiteral("blob:%1/6f1c0a52-secret").arg(origin), QStringLiteral("blob")},
            {"file", QStringLiteral("file:///etc/passwd"), QStringLiteral("file")},
            {"about", QStringLiteral("about:blank"), QStringLiteral("about")},
            {"view-source", QStringLiteral("view-source:%1/app/api/pwned").arg(origin), QStringLiteral("view-source")},
            {"chrome", QStringLiteral("chrome://version/secret"), QStringLiteral("chrome")},
            {"devtools", QStringLiteral("devtools://devtools/bundled/inspector.html"), QStringLiteral("devtools")},
            {"unknown", QStringLiteral("pexal-unknown:/secret/path?token=t0ken"), QStringLiteral("pexal-unknown")},
        };
        for (const auto &row : rows) {
            QTest::addRow("push, %s", row.name) << QStringLiteral("push") << row.link << row.scheme;
            QTest::addRow("deep link, %s", row.name) << QStringLiteral("deep link") << row.link << row.scheme;
        }
    }
    void foreignSchemesAreRefused() {
        QFETCH(QString, path);
        QFETCH(QString, link);
        QFETCH(QString, scheme);
        QVERIFY(openAppPage(path, QStringLiteral("/app/start")));
        evaluateNow(m_page, QStringLiteral("window.__mark = 'untouched'"));
        m_server.clearRequests();
        m_browser->opened.clear();
        const QUrl before = m_page->url();
        QSignalSpy starts(m_home->webView(), &HomeWebView::loadStarted);
        LogCapture log;

        deliver(path, link);

        // A deep link that is not the application's opens nothing at all; a
        // push link reaches the view, which refuses it.
        const QStringList refusals = log.messages().filter(QStringLiteral("refused"));
        if (path == QLatin1String("push")) {
            QCOMPARE(refusals, QStringList{QStringLiteral("WebView refused to load a ") + scheme +
                                           QStringLiteral(": URL.")});
        } else {
            QCOMPARE(refusals, QStringList{});
        }
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains(QLatin1String("secret")) && !line.contains(QLatin1String("t0ken")) &&
                         !line.contains(QLatin1String("pwned")) && !line.contains(QLatin1String("passwd")),
                     qPrintable(line));
        // The engine runs a javascript: URL as a command to the page, ordered
        // before any later script: had it run, the mark would show it here.
        QCOMPARE(evaluateNow(m_page, QStringLiteral("window.__mark")).toString(), QStringLiteral("untouched"));
        QCOMPARE(awaitInPage(m_page, QStringLiteral("fetch('/app/api/ping').then(r => r.status)")),
                 QStringLiteral(R"({"value":200})"));
        QCOMPARE(requestsFor(m_server, "/app/api/pwned"), 0);
        QCOMPARE(starts.count(), 0);
        QCOMPARE(m_page->url(), before);
        QCOMPARE(m_browser->opened, QList<QUrl>{});
    }

    // A link whose dot segments lead out of the application is not an
    // application URL: it never gets the device parameters, and the engine's
    // resolved address goes to the system browser (or, as a deep link, the
    // link opens nothing).
    void dotSegmentsOutOfTheAppAreForeign_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("handedOver"); // empty: nothing leaves the app
        const QString app = m_server.url("/app").toString();
        const QString origin = m_server.url("/").toString(QUrl::RemovePath);
        QTest::newRow("push, dot segments") << "push" << app + "/../elsewhere?x=1" << origin + "/elsewhere?x=1";
        QTest::newRow("push, encoded dot segments") << "push" << app + "/%2e%2E/elsewhere" << origin + "/elsewhere";
        QTest::newRow("push, empty authority after dot segments")
            << "push" << app + "/..//evil.example/x" << origin + "//evil.example/x";
        QTest::newRow("deep link, dot segments") << "deep link" << app + "/../elsewhere" << QString();
        QTest::newRow("deep link, auth path climbing out") << "deep link" << "pexal://app/auth/../../x" << origin + "/x";
        QTest::newRow("deep link, auth path with an empty segment")
            << "deep link" << "pexal://app/auth//evil.example/x" << origin + "/auth//evil.example/x";
    }
    void dotSegmentsOutOfTheAppAreForeign() {
        QFETCH(QString, path);
        QFETCH(QString, link);
        QFETCH(QString, handedOver);
        QVERIFY(openAppPage(path, QStringLiteral("/app/start")));
        m_browser->opened.clear();
        m_server.clearRequests();
        const QUrl before = m_page->url();

        deliver(path, link);

        if (!handedOver.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(m_browser->opened, QList<QUrl>{QUrl(handedOver)}, 20000);
        // Whatever was asked, the view stays where it was and the server saw
        // nothing: had the page been loaded, it would have asked first.
        QCOMPARE(awaitInPage(m_page, QStringLiteral("fetch('/app/api/ping').then(r => r.status)")),
                 QStringLiteral(R"({"value":200})"));
        QCOMPARE(m_page->url(), before);
        for (const LoopbackRequest &request : m_server.requests())
            QCOMPARE(request.path(), QByteArray("/app/api/ping"));
        if (handedOver.isEmpty())
            QCOMPARE(m_browser->opened, QList<QUrl>{});
    }

    // Web, mail and phone links go on to the policy: application links open
    // in the view with the device parameters, the others go to the desktop.
    void policySchemesReachThePolicy_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("inView");
        QTest::newRow("application page") << m_server.url("/app/start?from=push").toString() << true;
        QTest::newRow("another site") << QStringLiteral("https://elsewhere.example/promo") << false;
        QTest::newRow("mail") << QStringLiteral("mailto:support@pexal.example") << false;
        QTest::newRow("phone") << QStringLiteral("tel:+982100000000") << false;
    }
    void policySchemesReachThePolicy() {
        QFETCH(QString, link);
        QFETCH(bool, inView);
        QVERIFY(openAppPage(QStringLiteral("push"), QStringLiteral("/app")));
        m_browser->opened.clear();
        const QUrl before = m_page->url();
        LogCapture log;

        m_push->receiveInForeground(linkMessage(link));

        if (inView) {
            QTRY_COMPARE_WITH_TIMEOUT(m_page->url().path(), QUrl(link).path(), 20000);
            QCOMPARE(QUrlQuery(m_page->url()).queryItemValue(QStringLiteral("device_id")), QStringLiteral("dev-1"));
            QCOMPARE(m_browser->opened, QList<QUrl>{});
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(m_browser->opened, QList<QUrl>{QUrl(link)}, 20000);
            QCOMPARE(m_page->url(), before);
        }
        QCOMPARE(log.messages().filter(QStringLiteral("refused")), QStringList{});
    }
};

int main(int argc, char **argv) {
    FreshEngineHome home;
    QApplication app(argc, argv);
    LinkGatePageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "link_gate_page_test.moc"
