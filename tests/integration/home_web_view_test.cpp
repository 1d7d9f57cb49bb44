// The home page's web view against the real Qt WebEngine and a loopback
// server: navigation planning (redirects that keep method and body, cancelled
// frames), main-frame load events, console messages and the page bridge.

#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/components/page_bridge.h"
#include "demo/server/loopback_http_server.h"
#include "app/ui/pages/home/device_permissions.h"
#include "app/ui/pages/home/home_page_state.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace pexal;

namespace {

// Builds a whole HTML document around the given body. Extra head markup goes after the charset
// declaration, so a head script runs before the body is parsed (bridgeAnswers relies on this). The
// charset line makes the page read non-ASCII bytes as UTF-8. For example, page("<p>x</p>") gives
// "<!doctype html><html><head><meta charset=utf-8></head><body><p>x</p></body></html>".
QByteArray page(const QByteArray &body, const QByteArray &head = {}) {
    return "<!doctype html><html><head><meta charset=utf-8>" + head + "</head><body>" + body + "</body></html>";
}

// Runs a script in the page and waits for its value (bounded).
QVariant evaluateNow(HomeWebView &view, const QString &script, int timeoutMs = 10000) {
    // Unwraps the engine page from the home view so that the tests can pass the HomeWebView
    // itself. The timeout applies to this one evaluation only.
    return pexal::test::evaluateNow(view.view()->page(), script, timeoutMs);
}

// Polls a page expression until it yields a string (bounded); empty on time-out.
QString pollPage(HomeWebView &view, const QString &expression, int timeoutMs = 20000) {
    // Measures the whole polling budget. A single evaluateNow can take up to its own ten seconds,
    // so a slow page can overrun timeoutMs by about that much.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const QVariant value = evaluateNow(view, expression);
        // Only a string value ends the wait. While the global is still undefined, or holds a
        // non-string, the loop keeps polling. This is why the page scripts below store JSON text
        // or a "length:hash" string, never a bare number.
        if (value.typeId() == QMetaType::QString)
            return value.toString();
        // qWait keeps the event loop turning between polls, so the engine, the bridge and the
        // loopback server can make progress.
        QTest::qWait(30);
    }
    // An empty string on time-out. A caller that parses it as JSON gets an empty object, and
    // bridgeAnswers checks for exactly that.
    return {};
}

// Calls the bridge from the page and answers {"ok": bool, "value"|"error": ...}.
QJsonObject callBridge(HomeWebView &view, const QString &callExpression) {
    // Clears window.__answer before each call so that a previous call's answer is never read back.
    // The promise's outcome is stored as a JSON string, so pollPage sees nothing until it settles.
    // A rejection keeps only the error message, and the text is "undefined" when the error has no
    // message.
    evaluateNow(view, QStringLiteral("window.__answer = undefined; (%1).then("
                                     "v => { window.__answer = JSON.stringify({ok: true, value: v}); },"
                                     "e => { window.__answer = JSON.stringify({ok: false, error: String(e && e.message)}); });")
                          .arg(callExpression));
    // When pollPage times out, the empty text does not parse, and the result is an empty
    // QJsonObject.
    return QJsonDocument::fromJson(pollPage(view, QStringLiteral("window.__answer")).toUtf8()).object();
}

// Gathers, in one string, the units that string escaping must carry through unchanged: a quote, a
// backslash, a surrogate pair, a newline, a tab, U+2028, the control unit U+0001, Arabic-script
// letters and a lone high surrogate (0xD800) just before "end".
QString awkwardText() {
    return QStringLiteral("\"quoted\" \\ 😀 \n\t\u2028\u0001 سلام ") + QChar(0xD800) + QStringLiteral("end");
}

// A 32-bit hash over UTF-16 code units that wraps modulo 2^32. The page scripts compute the same
// value with Math.imul(h, 31) + charCodeAt(i) >>> 0, so equal hashes mean equal unit sequences.
// For example, "ab" gives 0*31+97 = 97, then 97*31+98 = 3105.
quint32 checksum(const QString &text) {
    quint32 hash = 0;
    for (const QChar unit : text)
        hash = hash * 31u + unit.unicode();
    return hash;
}

QString describe(const NavigationAction &action) {
    return QStringLiteral("%1 %2").arg(action.isMainFrame ? QStringLiteral("main") : QStringLiteral("sub"),
                                       action.url ? action.url->toString() : QStringLiteral("<none>"));
}

// A shown web view whose events are written down as short lines.
struct ViewFixture {
    // Wires the signals before the view is shown and before initialize() runs. This way no event
    // from the first load can be missed, and a test can set planners and handlers between
    // construction and start().
    explicit ViewFixture(const QUrl &initialUrl) : view(initialUrl) {
        // Only the path is kept, so the expected lines stay the same whichever port the server
        // gets.
        QObject::connect(&view, &HomeWebView::loadStarted, [this](const QUrl &url) { events << "start " + url.path(); });
        QObject::connect(&view, &HomeWebView::loadStopped, [this](const QUrl &url) { events << "stop " + url.path(); });
        // Writes one line per main-frame HTTP error. The bool is formatted as an integer, so a
        // main-frame request prints "main=1". A response without a reason phrase prints
        // "reason=absent".
        QObject::connect(&view, &HomeWebView::mainFrameHttpError,
                         [this](const WebResourceRequest &request, const WebResourceResponse &response) {
                             events << QStringLiteral("http %1 %2 main=%3 reason=%4")
                                           .arg(response.statusCode)
                                           .arg(request.url.path())
                                           .arg(request.isMainFrame)
                                           .arg(response.reasonPhrase ? *response.reasonPhrase : QStringLiteral("absent"));
                         });
        // Records the engine's error type and the path. The human-readable description is kept
        // apart, so connectionRefusedIsAnError can check it without tying the event line to its
        // wording.
        QObject::connect(&view, &HomeWebView::mainFrameError,
                         [this](const WebResourceRequest &request, const WebResourceError &error) {
                             events << QStringLiteral("error %1 %2").arg(error.type, request.url.path());
                             errorDescription = error.description;
                         });
        // A sized, shown widget is needed for the page to render and for the mouse clicks of
        // cancelledNavigations and backRequestsGoToThePageNotTheEngine to land on it.
        view.resize(800, 600);
        view.show();
    }

    // Starts the first load. Call it only after the planner, bridge handlers and permission
    // handler are set, or the first navigation runs without them.
    void start() { view.initialize(); }
    // Counts the "stop " lines in the events recorded since their last clear() and polls every 20
    // ms. The count is cumulative: waitForStops(2) after one earlier stop waits for one more.
    bool waitForStops(int count, int timeoutMs = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (events.filter(QStringLiteral("stop ")).size() < count && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return events.filter(QStringLiteral("stop ")).size() >= count;
    }

    HomeWebView view;
    // One short line per signal, in the order of arrival. Tests clear it to look only at what an
    // action caused.
    QStringList events;
    // Holds the description of the last main-frame error, empty when there has been none.
    QString errorDescription;
};

} // namespace

// Each private slot is a test, and a *_data slot feeds rows to the test of the same name. One
// loopback server serves all of them, so routes set by earlier tests stay in place. Requests are
// cleared before each test.
class HomeWebViewTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The server listens once, on a port it picks. Tests build URLs through m_server.url() and
    // splice the port into HTML where needed.
    void initTestCase() { QVERIFY(m_server.listen()); }
    // Only the request log is reset between tests. Routes persist, which is why each test sets
    // every route it relies on.
    void init() { m_server.clearRequests(); }

    // Two ways of leaving the start page: a link (a GET with no body), and a form post whose body
    // is URL-encoded. The second field is percent-encoded UTF-8, as the page declares utf-8.
    void appNavigationGetsParametersOnceKeepingMethodAndBody_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("link") << "document.getElementById('link').click()" << QByteArray("/app/next")
                              << QByteArray("GET") << QByteArray();
        QTest::newRow("form post") << "document.getElementById('form').submit()" << QByteArray("/app/form")
                                   << QByteArray("POST") << QByteArray("a=1&b=%D8%B3%D9%84%D8%A7%D9%85");
    }
    void appNavigationGetsParametersOnceKeepingMethodAndBody() {
        QFETCH(QString, action);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        // One start page holds both the link and the form. The row's action picks which one is
        // used.
        m_server.route("/app/start", LoopbackResponse::ok(page(
            "<a id=link href='/app/next'>next</a>"
            "<form id=form method=post action='/app/form'><input name=a value=1><input name=b value='سلام'></form>")));
        m_server.route(path, LoopbackResponse::ok(page("<p>arrived</p>")));

        // The first URL already carries p=1, so the planner lets the initial load through
        // unchanged.
        ViewFixture f(m_server.url("/app/start?p=1"));
        QStringList offered;
        // Application pages lacking p=1 in the main frame are re-issued with it.
        f.view.setNavigationPlanner([&](const NavigationAction &a) {
            // Every offer is recorded, including the re-offer of the URL the planner itself
            // redirected to.
            offered << describe(a);
            QUrl url = *a.url;
            QUrlQuery query(url);
            // Allows sub-frames, non-application paths, and URLs that already carry p=1. The last
            // case is what keeps the redirected request from being redirected again.
            if (!a.isMainFrame || !url.path().startsWith("/app") || query.queryItemValue("p") == "1")
                return NavigationPlan::allow();
            // addQueryItem appends to any existing query. For example, /app/next becomes
            // /app/next?p=1.
            query.addQueryItem("p", "1");
            url.setQuery(query);
            return NavigationPlan::redirect(url);
        });
        // After the first load, the request log, the offers and the events are reset, so the
        // checks below see only what the row's action caused.
        f.start();
        QVERIFY(f.waitForStops(1));
        m_server.clearRequests();
        offered.clear();
        f.events.clear();

        evaluateNow(f.view, action);
        QVERIFY(f.waitForStops(1));

        // A single start and stop for the final path. The attempt without the parameter produces
        // no load events of its own.
        QCOMPARE(f.events, QStringList({"start " + path, "stop " + path}));
        QCOMPARE(f.view.currentUrl(), m_server.url(path + "?p=1"));
        // Collects the requests that reached the target path. There must be exactly one, so the
        // attempt without the parameter never left the engine.
        QList<LoopbackRequest> arrived;
        for (const auto &request : m_server.requests())
            if (request.path() == path)
                arrived << request;
        QCOMPARE(arrived.size(), 1);
        // The request target includes the added query. Method and body must be those of the
        // original link or form, which means a POST survives the redirect intact.
        QCOMPARE(arrived[0].target, path + "?p=1");
        QCOMPARE(arrived[0].method, method);
        QCOMPARE(arrived[0].body, body);
        // Offered once without the parameters, then once with them (allowed).
        QCOMPARE(offered, QStringList({"main " + m_server.url(path).toString(),
                                       "main " + m_server.url(path + "?p=1").toString()}));
    }

    // A planner that would redirect again (or onto the same URL) must not loop:
    // the request goes on after one redirect.
    void redirectIsNeverRepeated_data() {
        // In the first row, the planner appends n=1, then would make n=2 on the re-offer. In the
        // second, it redirects to the very same URL. In both rows exactly one request reaches the
        // server.
        QTest::addColumn<bool>("ontoItself");
        QTest::addColumn<QByteArray>("expectedTarget");
        QTest::newRow("redirects every time") << false << QByteArray("/app/loop?n=1");
        QTest::newRow("redirects onto itself") << true << QByteArray("/app/loop");
    }
    void redirectIsNeverRepeated() {
        QFETCH(bool, ontoItself);
        QFETCH(QByteArray, expectedTarget);
        m_server.route("/app/loop", LoopbackResponse::ok(page("<p>loop</p>")));
        ViewFixture f(m_server.url("/app/loop"));
        int redirects = 0;
        // This planner never allows anything. Any second request would show that the view asked it
        // again after a redirect.
        f.view.setNavigationPlanner([&](const NavigationAction &a) {
            if (ontoItself)
                return NavigationPlan::redirect(*a.url);
            QUrl url = *a.url;
            // The counter rises on each call, so a second redirect would produce n=2 and show up
            // in the targets.
            url.setQuery(QStringLiteral("n=%1").arg(++redirects));
            return NavigationPlan::redirect(url);
        });
        f.start();
        QVERIFY(f.waitForStops(1));
        // Exactly one load is reported, for the path without its query.
        QCOMPARE(f.events, QStringList({"start /app/loop", "stop /app/loop"}));
        QList<QByteArray> targets;
        for (const auto &request : m_server.requests())
            if (request.path() == "/app/loop")
                targets << request.target;
        // Exactly one server request for the path: n=1 in the first row, and the bare path in the
        // second.
        QCOMPARE(targets, QList<QByteArray>({expectedTarget}));
    }

    void cancelledNavigations_data() {
        QTest::addColumn<QByteArray>("html");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("expectedOffer");
        QTest::addColumn<QStringList>("expectedEvents");
        // Another site (another host name) inside a frame of an application page.
        QTest::newRow("sub-frame of another site")
            << QByteArray("<iframe id=other src='http://localhost:%PORT%/other'></iframe><iframe src='/app/inner'></iframe>")
            << QString() << "sub http://localhost:%PORT%/other" << QStringList({"start /app/start", "stop /app/start"});
        // A link of the main frame to another site: the page stays, no load is reported.
        QTest::newRow("main frame to another site")
            << QByteArray("<a id=link href='http://localhost:%PORT%/other'>away</a>")
            << "document.getElementById('link').click()" << "main http://localhost:%PORT%/other" << QStringList();
        // A link meant for a new window is offered like a main-frame navigation.
        QTest::newRow("new window to another site")
            << QByteArray("<a id=link target=_blank href='http://localhost:%PORT%/other'>away</a>")
            << "mouse:link" << "main http://localhost:%PORT%/other" << QStringList();
    }
    void cancelledNavigations() {
        QFETCH(QByteArray, html);
        QFETCH(QString, action);
        QFETCH(QString, expectedOffer);
        QFETCH(QStringList, expectedEvents);
        // The port as text, used to fill the %PORT% placeholders in the row's HTML and in its
        // expected offer.
        const QByteArray port = QByteArray::number(m_server.port());
        // QByteArray::replace changes the fetched html itself. The html.contains check further
        // down therefore sees the filled-in markup, which still has "/app/inner" where present.
        m_server.route("/app/start", LoopbackResponse::ok(page(html.replace("%PORT%", port))));
        m_server.route("/app/inner", LoopbackResponse::ok(page("<p>inner</p>")));
        m_server.route("/other", LoopbackResponse::ok(page("<p>other site</p>")));

        ViewFixture f(m_server.url("/app/start"));
        QStringList offered;
        f.view.setNavigationPlanner([&](const NavigationAction &a) {
            offered << describe(a);
            return a.url->host() == "127.0.0.1" ? NavigationPlan::allow() : NavigationPlan::cancelAndOpen(*a.url);
        });
        f.start();
        QVERIFY(f.waitForStops(1));
        // An empty action marks the sub-frame row, whose offer happens during the first load.
        // Events are not cleared for it, so its expected list holds that load's start and stop.
        if (!action.isEmpty()) {
            f.events.clear();
            // "mouse:<id>" asks for a real click on the element with that id, and mid(6) drops the
            // six-character prefix.
            if (action.startsWith("mouse:")) {
                // Only a real click may open a window; a scripted one is blocked.
                const QVariantList box = evaluateNow(f.view, QStringLiteral("(() => { const r = document.getElementById('%1')"
                                                                          ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
                                                                .arg(action.mid(6)))
                                             .toList();
                // The script returns the centre of the element's box, so the click lands on the
                // link.
                QCOMPARE(box.size(), 2);
                // The focus proxy is the widget that takes the engine's input events. Clicks are
                // sent to it, not to the outer view.
                QWidget *surface = f.view.view()->focusProxy();
                QVERIFY(surface);
                QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(box[0].toInt(), box[1].toInt()));
            } else {
                evaluateNow(f.view, action);
            }
        }
        // The expected offer gets the same port as the HTML before being looked up.
        expectedOffer.replace("%PORT%", QString::fromLatin1(port));
        // Waits until the planner has seen the navigation at least once.
        QTRY_VERIFY_WITH_TIMEOUT(offered.contains(expectedOffer), 10000);
        // Give a wrongly allowed navigation the time to reach the server.
        QTest::qWait(500);

        // Exactly one offer: a cancelled navigation is not offered a second time.
        QCOMPARE(offered.count(expectedOffer), 1);
        QCOMPARE(f.events, expectedEvents);
        // The main frame stays on the start page, with no load reported, no request to /other, and
        // a body that still has content.
        QCOMPARE(f.view.currentUrl(), m_server.url("/app/start"));
        for (const auto &request : m_server.requests())
            QVERIFY2(request.path() != "/other", "a cancelled navigation reached the server");
        QCOMPARE(evaluateNow(f.view, "document.body.innerHTML.length > 0").toBool(), true);
        // Only the sub-frame row has the second iframe. Its application frame must still be
        // requested even though the other frame was refused.
        if (html.contains("/app/inner")) {
            // The application's own frame is unaffected by the other one's refusal.
            QTRY_VERIFY_WITH_TIMEOUT(
                std::any_of(m_server.requests().cbegin(), m_server.requests().cend(),
                            [](const LoopbackRequest &r) { return r.path() == "/app/inner"; }),
                10000);
        }
    }

    // Only main-frame HTTP errors are reported, between start and stop. A 500 for an image on a
    // good page adds nothing. In the 404 row, the server sends "Not Found", yet the expected line
    // reads reason=absent.
    void mainFrameLoadResults_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("200") << QByteArray("/ok") << QStringList({"start /ok", "stop /ok"});
        QTest::newRow("404 with body and reason")
            << QByteArray("/missing") << QStringList({"start /missing", "http 404 /missing main=1 reason=absent", "stop /missing"});
        QTest::newRow("502 without body or reason")
            << QByteArray("/bad-gateway") << QStringList({"start /bad-gateway", "http 502 /bad-gateway main=1 reason=absent", "stop /bad-gateway"});
        QTest::newRow("500 of an image only") << QByteArray("/broken-image") << QStringList({"start /broken-image", "stop /broken-image"});
    }
    void mainFrameLoadResults() {
        QFETCH(QByteArray, path);
        QFETCH(QStringList, expected);
        // All routes are set on every row, so each row's page and the image it refers to are
        // always served.
        m_server.route("/ok", LoopbackResponse::ok(page("<p>fine</p>")));
        m_server.route("/missing", LoopbackResponse::status(404, "Not Found", page("<p>not here</p>")));
        m_server.route("/bad-gateway", LoopbackResponse::status(502, ""));
        m_server.route("/broken-image", LoopbackResponse::ok(page("<img src='/image.png'>")));
        m_server.route("/image.png", LoopbackResponse::status(500, "Internal Server Error"));

        // The row's path doubles as the initial URL of the view.
        ViewFixture f(m_server.url(QString::fromLatin1(path)));
        f.start();
        QVERIFY(f.waitForStops(1));
        QTest::qWait(300); // nothing may follow the stop
        QCOMPARE(f.events, expected);
    }

    void connectionRefusedIsAnError() {
        // Listening on port 0 makes the system pick a free port. Closing the socket right away
        // leaves an address where nothing listens, so the connection is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/refused").arg(port));

        ViewFixture f(url);
        f.start();
        QVERIFY(f.waitForStops(1));
        // A refused connection is a main-frame error, reported between start and stop, and it
        // carries no HTTP status.
        QCOMPARE(f.events, QStringList({"start /refused", "error ConnectionErrorDomain(-102) /refused", "stop /refused"}));
        QVERIFY(!f.errorDescription.isEmpty());
    }

    // A request that is never answered gives a start and then nothing else: no stop, no error and
    // no HTTP status.
    void hangingServerReportsOnlyTheStart() {
        m_server.route("/hang", LoopbackResponse::hang());
        ViewFixture f(m_server.url("/hang"));
        f.start();
        // Waits until the server holds the request. The second that follows then measures silence
        // after the request has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(!m_server.requests().isEmpty(), 10000);
        QTest::qWait(1000);
        QCOMPARE(f.events, QStringList({"start /hang"}));
    }

    // A server that accepts and never answers leaves the load unfinished; what
    // the user does next (a retry, another page) is a load of its own, and
    // until it ends the view stands for the page being loaded.
    void replacingAnUnfinishedLoad_data() {
        // In the reload row, the hung page is started twice and stops once. In the other row, the
        // hung load gets no stop of its own, and the next page's start and stop follow it.
        QTest::addColumn<QString>("next"); // "reload" or a path to open
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("reload") << "reload"
                                << QStringList({"start /app/ok", "stop /app/ok", "start /app/flaky", "start /app/flaky",
                                                "stop /app/flaky"});
        QTest::newRow("another page") << "/app/other"
                                      << QStringList({"start /app/ok", "stop /app/ok", "start /app/flaky",
                                                      "start /app/other", "stop /app/other"});
    }
    void replacingAnUnfinishedLoad() {
        QFETCH(QString, next);
        QFETCH(QStringList, expected);
        m_server.route("/app/ok", LoopbackResponse::ok(page("<p>fine</p>")));
        m_server.route("/app/other", LoopbackResponse::ok(page("<p>other</p>")));
        m_server.route("/app/flaky", LoopbackResponse::hang());
        ViewFixture f(m_server.url("/app/ok"));
        f.start();
        QVERIFY(f.waitForStops(1));

        // This load hangs, because the /app/flaky route still answers with hang().
        f.view.loadUrl(m_server.url("/app/flaky"));
        // At least two requests: the first page and the hung one.
        QTRY_VERIFY_WITH_TIMEOUT(m_server.requests().size() >= 2, 10000);
        // While the load is unfinished, currentUrl already reports the page being loaded, not the
        // one still on screen.
        QCOMPARE(f.view.currentUrl().path(), QStringLiteral("/app/flaky"));

        // Only new requests get this answer. The connection that hung stays unanswered.
        m_server.route("/app/flaky", LoopbackResponse::ok(page("<p>back</p>")));
        if (next == QLatin1String("reload"))
            f.view.reload();
        else
            f.view.loadUrl(m_server.url(next));
        // Two stops in total: the one from /app/ok, plus the one from the load that replaced the
        // hung one.
        QVERIFY(f.waitForStops(2));
        QTest::qWait(300); // nothing may follow the stop
        QCOMPARE(f.events, expected);
        // The last expected line is "stop <path>", and mid(5) drops "stop ". For example, "stop
        // /app/other" gives "/app/other".
        QCOMPARE(f.view.currentUrl().path(), expected.last().mid(5));
        // For a reload, the server must have seen /app/flaky exactly twice: the hung request and
        // the reload.
        if (next == QLatin1String("reload")) {
            int asked = 0;
            for (const auto &request : m_server.requests())
                asked += request.path() == "/app/flaky";
            QCOMPARE(asked, 2);
        }
    }

    // The engine would step back through its history on the mouse's back
    // button by itself; the view hands the request to the page's rule instead,
    // once per click or key press, and the engine stays where it is.
    void backRequestsGoToThePageNotTheEngine_data() {
        // One row sends the mouse's back button and the other the Back key. Both must give one
        // backRequested and no load.
        QTest::addColumn<bool>("mouse");
        QTest::newRow("mouse back button") << true;
        QTest::newRow("Back key") << false;
    }
    void backRequestsGoToThePageNotTheEngine() {
        QFETCH(bool, mouse);
        m_server.route("/app/first", LoopbackResponse::ok(page("<p>first</p>")));
        m_server.route("/app/second", LoopbackResponse::ok(page("<p>second</p>")));
        ViewFixture f(m_server.url("/app/first"));
        // The spy exists before the first load, so a back request caused by loading would also be
        // counted.
        QSignalSpy asked(&f.view, &HomeWebView::backRequested);
        f.start();
        QVERIFY(f.waitForStops(1));
        // With a second page loaded, the engine has history to step back into, and canGoBack()
        // confirms it.
        f.view.loadUrl(m_server.url("/app/second"));
        QVERIFY(f.waitForStops(2));
        QVERIFY(f.view.canGoBack());
        QWidget *target = f.view.view()->focusProxy();
        QVERIFY(target);
        if (mouse) {
            // A back-button click inside the view area, sent to the widget that takes the engine's
            // input.
            QTest::mouseClick(target, Qt::BackButton, {}, QPoint(40, 40));
        } else {
            QTest::keyPress(target, Qt::Key_Back);
            QTest::keyRelease(target, Qt::Key_Back);
        }
        // One request per click or key press.
        QTRY_COMPARE(asked.size(), 1);
        QTest::qWait(500); // long enough for the engine's own step back to start
        QCOMPARE(asked.size(), 1);
        // Four events, the start and stop of each page, and no load of the first page again.
        QCOMPARE(f.events.size(), 4);
        QCOMPARE(f.view.currentUrl().path(), QStringLiteral("/app/second"));
    }

    // console.log and console.info both come out at the LOG level, while warn and error keep their
    // own levels.
    void consoleMessagesKeepTheirLevels() {
        m_server.route("/console", LoopbackResponse::ok(page(
            "<script>console.log('plain'); console.info('info'); console.warn('careful'); console.error('broken');</script>")));
        ViewFixture f(m_server.url("/console"));
        QStringList lines;
        connect(&f.view, &HomeWebView::consoleMessage,
                [&](const ConsoleMessage &m) { lines << levelName(m.level) + ": " + m.message; });
        f.start();
        QVERIFY(f.waitForStops(1));
        // Waits for all four messages, because they can arrive after the load has stopped.
        QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 4, 5000);
        QCOMPARE(lines, QStringList({"LOG: plain", "LOG: info", "WARNING: careful", "ERROR: broken"}));
    }

    // The call column is page script yielding a promise. The expected value is compact JSON of the
    // answer, or text the error message must contain.
    void bridgeAnswers_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected"); // JSON of the value, or the error text
        // The page's answer is parsed into a QJsonObject and written out again. Keys therefore
        // come out in sorted order (count, first, nested), whatever order the handler built them
        // in.
        QTest::newRow("sync object") << "pexalBridge.callHandler('describe', 'متن', 2)" << true
                                     << QStringLiteral("{\"count\":2,\"first\":\"متن\",\"nested\":{\"list\":[1,null,true]}}");
        QTest::newRow("async after a timer") << "pexalBridge.callHandler('later', {a: 'b'})" << true
                                             << QStringLiteral("[{\"a\":\"b\"}]");
        // Compared unit by unit: escapes, a pair, a lone surrogate, separators.
        QStringList units;
        // One number per UTF-16 unit of awkwardText. The page maps each unit of the answer with
        // charCodeAt, so a dropped or replaced lone surrogate would show up here.
        for (const QChar unit : awkwardText())
            units << QString::number(unit.unicode());
        QTest::newRow("awkward text") << "pexalBridge.callHandler('text').then(v => Array.prototype.map.call(v, c => c.charCodeAt(0)))"
                                      << true << "[" + units.join(',') + "]";
        // A name with no handler resolves to null. It does not reject.
        QTest::newRow("unknown name") << "pexalBridge.callHandler('nobody', 1)" << true << "null";
        // A handler that throws rejects the promise, and the exception's text reaches the page as
        // the error message.
        QTest::newRow("handler throws") << "pexalBridge.callHandler('fails')" << false << "disk is full";
        // The head script calls the bridge while the page is still loading and keeps the promise
        // in window.__early. The bridge must hold that call and answer it later.
        QTest::newRow("queued before the channel was ready") << "window.__early" << true << QStringLiteral("[\"early\"]");
    }
    void bridgeAnswers() {
        QFETCH(QString, call);
        QFETCH(bool, ok);
        QFETCH(QString, expected);
        // The bridge call sits in the head, so it runs before the body exists (see page()).
        m_server.route("/app/bridge", LoopbackResponse::ok(page(
            "<p>bridge</p>", "<script>window.__early = pexalBridge.callHandler('later', 'early');</script>")));
        ViewFixture f(m_server.url("/app/bridge"));
        // The bridge serves only documents under /app on this server.
        // bridgeRefusesForeignDocuments shows a document outside it getting a rejection.
        f.view.setAppUrlTest([this](const QUrl &url) { return url.toString().startsWith(m_server.url("/app").toString()); });
        f.view.registerBridgeHandler("describe", [](QJsonArray args) -> QCoro::Task<QJsonValue> {
            co_return QJsonObject{{"first", args.at(0)}, {"count", args.size()},
                                  {"nested", QJsonObject{{"list", QJsonArray{1, QJsonValue::Null, true}}}}};
        });
        f.view.registerBridgeHandler("later", [](QJsonArray args) -> QCoro::Task<QJsonValue> {
            // The answer comes after a 50 ms wait, so it settles on a later event-loop turn, not
            // during the call.
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            co_return args;
        });
        f.view.registerBridgeHandler("text", [](QJsonArray) -> QCoro::Task<QJsonValue> {
            co_return awkwardText();
        });
        f.view.registerBridgeHandler("fails", [](QJsonArray) -> QCoro::Task<QJsonValue> {
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            // The throw comes after a suspension, so the exception leaves a coroutine that is
            // already running, not the handler's first call.
            throw std::runtime_error("disk is full");
        });
        f.start();
        QVERIFY(f.waitForStops(1));

        const QJsonObject answer = callBridge(f.view, call);
        // An empty object means pollPage timed out, so the promise never settled within 20 s.
        QVERIFY2(!answer.isEmpty(), "the promise never settled");
        QCOMPARE(answer.value("ok").toBool(), ok);
        if (ok) {
            const QJsonValue value = answer.value("value");
            // QJsonDocument cannot hold a bare string. A string is therefore wrapped in an array,
            // written compactly, and stripped of its brackets. For example, "a" becomes ["a"] and
            // then the quoted "a". Null prints as null, and arrays and objects are written
            // directly.
            const QString json = value.isNull() ? QStringLiteral("null")
                                 : value.isString()
                                     ? QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)
                                     : QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                                                         : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
            QCOMPARE(json, expected);
        } else {
            // The error text only has to contain the expected words, because the bridge may wrap
            // the message.
            QVERIFY2(answer.value("error").toString().contains(expected), qPrintable(answer.value("error").toString()));
        }
    }

    void bridgeRefusesForeignDocuments() {
        m_server.route("/app/home", LoopbackResponse::ok(page("<p>application</p>")));
        m_server.route("/foreign", LoopbackResponse::ok(page("<p>not the application</p>")));
        ViewFixture f(m_server.url("/app/home"));
        int runs = 0;
        // Only URLs under /app on this server count as the application here.
        f.view.setAppUrlTest([this](const QUrl &url) { return url.toString().startsWith(m_server.url("/app").toString()); });
        f.view.registerBridgeHandler("act", [&runs](QJsonArray) -> QCoro::Task<QJsonValue> {
            ++runs;
            co_return true;
        });
        f.start();
        QVERIFY(f.waitForStops(1));
        // From the application page, the call runs the handler once and resolves to true.
        QCOMPARE(callBridge(f.view, "pexalBridge.callHandler('act')").value("value").toBool(), true);
        QCOMPARE(runs, 1);
        // A call that bypasses the bridge script lacks its token and is dropped.
        f.view.bridge()->call(QStringLiteral("guess"), QStringLiteral("x:1"), QStringLiteral("act"), QStringLiteral("[]"));
        QCOMPARE(runs, 1);

        // /foreign fails the application test set above, so its document has no use of the bridge.
        f.view.loadUrl(m_server.url("/foreign"));
        QVERIFY(f.waitForStops(2));
        const QJsonObject answer = callBridge(f.view, "pexalBridge.callHandler('act')");
        // The default of true makes a missing "ok" field fail the check, not pass it.
        QCOMPARE(answer.value("ok").toBool(true), false);
        QCOMPARE(runs, 1);
    }

    void largeAnswerArrivesIntactInParts() {
        // After ["x every pair starts at an odd index, so a part cut at an
        // even length would end inside a pair: every pair must still reach
        // the page whole.
        QString big = QStringLiteral("x");
        // Each emoji adds two units to a string that starts at length 1, so the first length at or
        // above ten million is 10,000,001. The reserve of ten million plus two covers that.
        big.reserve(10 * 1000 * 1000 + 2);
        while (big.size() < 10 * 1000 * 1000)
            big += QStringLiteral("😀");
        m_server.route("/app/big", LoopbackResponse::ok(page("<p>big</p>")));
        ViewFixture f(m_server.url("/app/big"));
        f.view.setAppUrlTest([this](const QUrl &url) { return url.toString().startsWith(m_server.url("/app").toString()); });
        // The handler keeps its own copy of the string and answers it as a single JSON string.
        f.view.registerBridgeHandler("big", [big](QJsonArray) -> QCoro::Task<QJsonValue> { co_return QJsonValue(big); });
        // An even part size is what puts a naive cut between the two halves of a pair here, since
        // the pairs start at odd indexes.
        QCOMPARE(f.view.bridge()->chunkSize() % 2, 0);
        int parts = 0;
        // answerPart is emitted once per part sent to the page, and the count is checked below.
        connect(f.view.bridge(), &PageBridge::answerPart, [&parts] { ++parts; });
        f.start();
        QVERIFY(f.waitForStops(1));

        // The page hashes the answer with the same formula as checksum() and stores "length:hash".
        // On rejection it stores the reason.
        evaluateNow(f.view, "window.__big = undefined; pexalBridge.callHandler('big').then(v => {"
                            "  let h = 0; for (let i = 0; i < v.length; ++i) h = (Math.imul(h, 31) + v.charCodeAt(i)) >>> 0;"
                            "  window.__big = v.length + ':' + h; }, e => { window.__big = 'rejected: ' + e; });");
        const QString result = pollPage(f.view, "window.__big", 60000);
        // Equal length and hash mean the page got every unit in order.
        QCOMPARE(result, QStringLiteral("%1:%2").arg(big.size()).arg(checksum(big)));
        // An answer of about ten million units must have gone out in at least nine parts.
        QVERIFY2(parts >= 9, qPrintable(QString::number(parts)));
    }

    // Answers leave in parts of bounded size, one per event-loop turn, cut
    // wherever the budget runs out: inside runs of escapes, between the
    // halves of a pair, next to lone halves, inside strings held by arrays
    // and objects. The page must still get every unit.
    void answerPartsAreBoundedAndJoinIntact_data() {
        // Each row pairs an answer with a small part size, so cuts fall at many places within
        // escapes, pairs and nested strings.
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qsizetype>("chunkSize");
        // Builds a string from raw UTF-16 units, which allows lone surrogates that a string
        // literal cannot hold.
        const auto units = [](std::initializer_list<char16_t> codes) {
            QString out;
            for (const char16_t code : codes)
                out += QChar(code);
            return out;
        };
        const QString emoji = QString::fromUtf16(u"😀");
        // Every character in this row needs an escape except the 'a', so most cuts at seven
        // characters fall inside escape runs.
        QTest::newRow("quotes and backslashes") << QJsonValue(QStringLiteral("\"\\a\\\"").repeated(400)) << qsizetype(7);
        QTest::newRow("control characters") << QJsonValue(units({u'\n', u'\t', 0x01, 0x1f, u'\b', u'x'}).repeated(400))
                                            << qsizetype(9);
        // After ["x every pair starts at an odd index: even cuts fall inside pairs.
        QTest::newRow("pairs at odd offsets") << QJsonValue(QStringLiteral("x") + emoji.repeated(1000)) << qsizetype(8);
        // Within each repeat, 0xd800 is followed by 'a' and 0xdc00 stands alone. The trailing
        // 0xd83d meets the next repeat's 0xd800, so it is a high half followed by another high
        // half, still unpaired.
        QTest::newRow("lone halves and separators")
            << QJsonValue(units({0xd800, u'a', 0xdc00, 0x2028, 0xd83d}).repeated(400)) << qsizetype(5);
        QTest::newRow("strings in an object and an array")
            << QJsonValue(QJsonObject{{QStringLiteral("a\"key"), awkwardText().repeated(60)},
                                      {QStringLiteral("list"), QJsonArray{(emoji + QStringLiteral("\\")).repeated(300), 1.5, true,
                                                                          QJsonValue::Null, QJsonObject{}}}})
            << qsizetype(11);
    }
    void answerPartsAreBoundedAndJoinIntact() {
        QFETCH(QJsonValue, value);
        QFETCH(qsizetype, chunkSize);
        // The strings of a value in the order of its text, keys included, and
        // its scalars as JSON; the page sums up the same list.
        const std::function<QStringList(const QJsonValue &)> leaves = [&leaves](const QJsonValue &v) {
            QStringList out;
            if (v.isString()) {
                out << v.toString();
            } else if (v.isArray()) {
                for (const QJsonValue &member : v.toArray())
                    out += leaves(member);
            } else if (v.isObject()) {
                const QJsonObject object = v.toObject();
                for (auto member = object.constBegin(); member != object.constEnd(); ++member)
                    out << member.key() << leaves(member.value());
            } else {
                out << QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
            }
            return out;
        };
        // Joining with '|' makes the result depend on where one leaf ends and the next begins,
        // like the page's join.
        const QString joined = leaves(value).join(QChar(u'|'));

        m_server.route("/app/cuts", LoopbackResponse::ok(page("<p>cuts</p>")));
        ViewFixture f(m_server.url("/app/cuts"));
        f.view.setAppUrlTest([this](const QUrl &url) { return url.toString().startsWith(m_server.url("/app").toString()); });
        // The part size is set before the first load, so the answer below is cut at the row's
        // size.
        f.view.bridge()->setChunkSize(chunkSize);
        f.view.registerBridgeHandler("cuts", [value](QJsonArray) -> QCoro::Task<QJsonValue> { co_return value; });
        f.start();
        QVERIFY(f.waitForStops(1));

        // A timer that fires on every pass of the event loop: between two
        // parts it has fired at least once.
        int turns = 0;
        // A zero-interval timer fires once per event-loop pass, so its count serves as a clock of
        // loop turns.
        QTimer ticker;
        ticker.setInterval(0);
        connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
        QList<int> turnOfPart;
        QStringList parts;
        // Records the loop turn at which each part left, and the part's text for the size checks.
        connect(f.view.bridge(), &PageBridge::answerPart, [&](const QString &, const QString &part) {
            turnOfPart << turns;
            parts << part;
        });
        ticker.start();
        // The page flattens the answer the same way as leaves(), joins with '|', and hashes the
        // result like checksum().
        evaluateNow(f.view, "window.__cuts = undefined; pexalBridge.callHandler('cuts').then(v => {"
                            "  const leaves = x => typeof x === 'string' ? [x] : Array.isArray(x) ? x.flatMap(leaves)"
                            "    : x !== null && typeof x === 'object' ? Object.keys(x).flatMap(k => [k, ...leaves(x[k])])"
                            "    : [JSON.stringify(x)];"
                            "  const text = leaves(v).join('|');"
                            "  let h = 0; for (let i = 0; i < text.length; ++i) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;"
                            "  window.__cuts = text.length + ':' + h; }, e => { window.__cuts = 'rejected: ' + e; });");
        // The ticker stops only once the answer has settled, so every part was sent while it was
        // running.
        const QString result = pollPage(f.view, "window.__cuts", 60000);
        ticker.stop();
        QCOMPARE(result, QStringLiteral("%1:%2").arg(joined.size()).arg(checksum(joined)));

        // With parts of at most about eleven characters and strings of hundreds of units, there
        // must be at least a hundred parts.
        QVERIFY2(parts.size() >= 100, qPrintable(QString::number(parts.size())));
        for (qsizetype i = 0; i < parts.size(); ++i) {
            // Past the budget by one escape at most, and never half a pair.
            QVERIFY2(parts[i].size() <= chunkSize + 6, qPrintable(QStringLiteral("part %1: %2").arg(i).arg(parts[i])));
            // A part never ends on a high surrogate, so no pair is split between two parts.
            QVERIFY2(!parts[i].back().isHighSurrogate(), qPrintable(QStringLiteral("part %1 ends inside a pair").arg(i)));
            // The turn count must rise strictly from one part to the next, which shows each part
            // went out on its own pass of the loop.
            if (i > 0)
                QVERIFY2(turnOfPart[i] > turnOfPart[i - 1], qPrintable(QStringLiteral("parts %1 and %2 in one turn").arg(i - 1).arg(i)));
        }
    }

    // A large answer still going out in parts when the main frame moves to
    // another document stops there: the new document gets no part and no
    // settlement, and can use the bridge itself.
    void answerPartsStopWhenTheDocumentGoes() {
        m_server.route("/app/parts", LoopbackResponse::ok(page("<p>parts</p>")));
        m_server.route("/app/next", LoopbackResponse::ok(page("<p>next</p>")));
        ViewFixture f(m_server.url("/app/parts"));
        f.view.setAppUrlTest([this](const QUrl &url) { return url.toString().startsWith(m_server.url("/app").toString()); });
        // A small part size, so the long answer takes very many parts and is still going out when
        // the test navigates.
        f.view.bridge()->setChunkSize(64);
        // The counter is shared so the test can read how far the answer was pulled after the
        // handler has returned.
        auto pulled = std::make_shared<int>(0);
        // The answer text is pulled piece by piece. Call 0 gives an opening quote, calls 1 to
        // 199,999 give 64 'x' each, call 200,000 gives the closing quote, and later calls give an
        // empty array.
        f.view.registerRawJsonBridgeHandler("lesson", [pulled](QJsonArray) -> QCoro::Task<RawJsonAnswer> {
            RawJsonAnswer answer;
            answer.nextPiece = [pulled]() -> Expected<QByteArray> {
                const int n = (*pulled)++;
                if (n == 0)
                    return QByteArray("\"");
                if (n < 200000)
                    return QByteArray(64, 'x');
                if (n == 200000)
                    return QByteArray("\"");
                return QByteArray();
            };
            co_return answer;
        });
        f.view.registerBridgeHandler("ping", [](QJsonArray) -> QCoro::Task<QJsonValue> { co_return QStringLiteral("pong"); });
        // -1 marks "not navigated yet", so only the first loadStarted after this point records the
        // count.
        int parts = 0, settled = 0, partsWhenNavigating = -1;
        connect(f.view.bridge(), &PageBridge::answerPart, [&parts] { ++parts; });
        connect(f.view.bridge(), &PageBridge::resolved, [&settled] { ++settled; });
        connect(f.view.bridge(), &PageBridge::rejected, [&settled] { ++settled; });
        f.start();
        QVERIFY(f.waitForStops(1));

        evaluateNow(f.view, "pexalBridge.callHandler('lesson').then(v => { window.__lesson = v.length; });");
        // Waits until the answer is well under way before navigating.
        QTRY_VERIFY_WITH_TIMEOUT(parts > 20, 20000);
        // Connected only now, so the initial load's start does not count. The count is taken when
        // the next navigation starts.
        connect(&f.view, &HomeWebView::loadStarted, [&] {
            if (partsWhenNavigating < 0)
                partsWhenNavigating = parts;
        });
        f.view.loadUrl(m_server.url("/app/next"));
        QVERIFY(f.waitForStops(2));
        QTest::qWait(500);
        // No part went out after the navigation started, and the answer never settled. The pulled
        // count below 200,000 shows that the rest of the answer was never pulled.
        QVERIFY(partsWhenNavigating > 0);
        QCOMPARE(parts, partsWhenNavigating);
        QCOMPARE(settled, 0);
        QVERIFY(*pulled < 200000);

        // The new document can use the bridge at once. Its short answer adds no answerPart, so the
        // part count stays the same.
        QCOMPARE(callBridge(f.view, "pexalBridge.callHandler('ping')").value("value").toString(), QStringLiteral("pong"));
        QCOMPARE(parts, partsWhenNavigating);
    }

    // The engine's permission requests reach the page state's rules: the
    // application's origin gets what it asks for (the microphone after the
    // system's answer, the location after the user's), any other origin
    // nothing, with one line naming it.
    void permissionsOnlyForTheApplication_data() {
        // The application is reached as 127.0.0.1. The same server under localhost is another
        // origin, and each of its requests must be denied with one log line.
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("ask");
        QTest::addColumn<QString>("feature");
        QTest::addColumn<QString>("answer");
        const QString notifications = QStringLiteral("Notification.requestPermission()");
        // An error other than a denial counts as granted, so a machine without a position still
        // shows that permission was given.
        const QString location = QStringLiteral(
            "new Promise(done => navigator.geolocation.getCurrentPosition(() => done('granted'),"
            " e => done(e.code === e.PERMISSION_DENIED ? 'denied' : 'granted'), {timeout: 2000}))");
        const QString microphone = QStringLiteral(
            "navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'granted',"
            " e => e.name === 'NotAllowedError' ? 'denied' : e.name)");
        QTest::newRow("application, notifications") << "127.0.0.1" << notifications << "Notifications" << "granted";
        QTest::newRow("application, location") << "127.0.0.1" << location << "Geolocation" << "granted";
        QTest::newRow("application, microphone") << "127.0.0.1" << microphone << "MediaAudioCapture" << "granted";
        QTest::newRow("other origin, notifications") << "localhost" << notifications << "Notifications" << "denied";
        QTest::newRow("other origin, location") << "localhost" << location << "Geolocation" << "denied";
        QTest::newRow("other origin, microphone") << "localhost" << microphone << "MediaAudioCapture" << "denied";
    }
    void permissionsOnlyForTheApplication() {
        QFETCH(QString, host);
        QFETCH(QString, ask);
        QFETCH(QString, feature);
        QFETCH(QString, answer);
        m_server.route("/app/ask", LoopbackResponse::ok(page("<p>asks</p>")));
        // The temporary directory stays alive until the end of the test, so the paths service
        // points at a live directory.
        QTemporaryDir support;
        services().paths = std::make_shared<test::FakePaths>(support.path());
        auto microphone = std::make_shared<test::FakeMicrophone>();
        // The microphone is already granted and would answer granted if asked. A denial for the
        // other origin therefore cannot come from the system.
        microphone->current = MicrophonePermission::Status::Granted;
        microphone->answer = MicrophonePermission::Status::Granted;
        services().microphone = microphone;
        // The state judges requests against the /app URL of this server.
        HomePageState state(HomePageInputs{}, m_server.url("/app").toString());
        QList<DeviceResource> questions;
        // The prompt records each resource it is asked about and agrees every time.
        state.devicePermissions()->setPrompt([&questions](DeviceResource resource, QString) -> QCoro::Task<bool> {
            questions.append(resource);
            co_return true;
        });
        QUrl url = m_server.url("/app/ask");
        // Same server and path, but the row's host decides whether the page counts as the
        // application.
        url.setHost(host);
        ViewFixture f(url);
        // The view sends every engine permission request to the page state, which decides.
        f.view.setPermissionHandler([&state](PermissionRequest request) { return state.handlePermissions(request); });
        // Capture starts before the load, so every denial line is seen.
        test::LogCapture log;
        f.start();
        QVERIFY(f.waitForStops(1));
        QCOMPARE(f.view.currentUrl().host(), host);

        // The page's promise value comes back wrapped as {"value": ...}.
        QCOMPARE(pexal::test::awaitInPage(f.view.view()->page(), ask), QStringLiteral(R"({"value":"%1"})").arg(answer));
        const QStringList denials = log.messages().filter(QStringLiteral("Permission for"));
        if (answer == QLatin1String("denied")) {
            QCOMPARE(denials, QStringList{QStringLiteral("Permission for %1 denied to %2: not the application.")
                                              .arg(feature, host)});
            // A denied origin never reaches the system microphone.
            QCOMPARE(microphone->requests, 0);
        } else {
            QCOMPARE(denials, QStringList{});
        }
        // Only the application's location request asks the user.
        QCOMPARE(questions, feature == QLatin1String("Geolocation") && answer == QLatin1String("granted")
                                ? QList<DeviceResource>{DeviceResource::Geolocation}
                                : QList<DeviceResource>{});
        // init() does not reset the services here, so the paths and microphone set by this test
        // are cleared before the next one.
        services().clear();
    }

private:
    LoopbackHttpServer m_server;
};

int main(int argc, char **argv) {
    // Set up before QApplication is created, and kept alive until qExec has returned.
    pexal::test::FreshEngineHome home;
    // A test machine has no microphone; without a device the engine answers
    // getUserMedia with NotFoundError and never asks for the permission.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --use-fake-device-for-media-stream");
    // The Chromium flag must be in the environment before this point, since the engine reads it
    // when it starts.
    QApplication app(argc, argv);
    HomeWebViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "home_web_view_test.moc"
