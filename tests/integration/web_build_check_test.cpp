// The background web build check against a real HTTP server on loopback: what
// it asks for, what it logs and stores for every kind of answer, per-stage
// time limits (on the test's clock), and the one cache-clearing reload it owes
// the page, driven through a fake web view.

#include "app/common/preference_store.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/web_build_refresh.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/fake_web_view.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <stdexcept>

using namespace pexal;
using namespace pexal::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(pexal::LoopbackResponse)

namespace {

const QString key = QStringLiteral("web_build_number");
const QString starting = QStringLiteral("Starting background web version check at ");
const QString failed = QStringLiteral("Background web version check failed; WebView startup continues.");
const QString noNumber = QStringLiteral("Background web version response has no valid build number.");
const QString detected = QStringLiteral("New web build detected; clearing WebView cache before one reload.");

QString received(int n) { return QStringLiteral("Background web version check received build %1.").arg(n); }
QString http(int code) { return QStringLiteral("Background web version check returned HTTP %1.").arg(code); }

HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

Timing shortTiming() {
    Timing t;
    t.webBuildStageLimit = 300ms;
    t.startupWatchdog = 60s;
    t.loadingWatchdog = 60s;
    t.blankPageProbeDelay = 60s;
    return t;
}

QCoro::Task<CoroResult> runCheck(HomePageState *page, Timing timing) {
    auto check = checkWebVersionInBackground(page, timing);
    co_await std::move(check);
    co_return std::nullopt;
}

// The check's clock: it counts the stage limits the check arms, so a test
// knows which stage the request has reached before it lets time pass.
class StageClock final : public Scheduler {
public:
    Clock::time_point now() const override { return manual.now(); }
    ScheduledTask callAfter(std::chrono::milliseconds delay, QObject *context, std::function<void()> task) override {
        ++armed;
        return manual.callAfter(delay, context, std::move(task));
    }
    ManualScheduler manual;
    int armed = 0;
};

QByteArray versionBody(const QByteArray &member) { return "{\"buildNumber\":" + member + ",\"other\":\"x\"}"; }

// The log lines the check wrote after its first one.
QStringList linesAfterStart(const LogCapture &log) {
    QStringList out;
    bool started = false;
    for (const QString &line : log.messages()) {
        if (line.startsWith(starting)) {
            started = true;
            continue;
        }
        if (started)
            out.append(line.section(QStringLiteral(" | "), 0, 0));
    }
    return out;
}

} // namespace

class WebBuildCheckTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.listen()); }
    void init() {
        services().clear();
        m_prefs = std::make_shared<MemoryPreferences>();
        SharedPreferencesService::instance().setBackendForTesting(m_prefs);
        m_server.clearRequests();
        m_server.removeRoute("/version.json");
        m_clock.armed = 0;
    }

    void answers_data();
    void answers();
    void stageLimits_data();
    void stageLimits();
    void connectionThatIsNeverAccepted();
    void asksTheRootOfTheApplicationHost();
    void reloadWaitsForTheLoadingPage();
    void clearingOrStoringFailsLeavesNothingOwed_data();
    void clearingOrStoringFailsLeavesNothingOwed();
    void readsWholeNumbersOnly_data();
    void readsWholeNumbersOnly();

private:
    std::unique_ptr<HomePageState> idlePage(FakeWebView &view, const QString &path = QStringLiteral("/app")) {
        view.loadsNavigate = true;
        auto page = std::make_unique<HomePageState>(inputs(), m_server.url(path).toString(), shortTiming(), nullptr,
                                                    m_clock);
        page->handleWebViewCreated(&view);
        view.current = m_server.url(path);
        page->handleWebViewLoadStart(view.current);
        runDetached(page->handleWebViewLoadStop(view.current));
        return page;
    }
    int versionRequests() const {
        int n = 0;
        for (const LoopbackRequest &r : m_server.requests())
            n += r.path() == "/version.json";
        return n;
    }

    // Never moves unless a test moves it: answers that arrive are never cut
    // off by a slow machine.
    StageClock m_clock;
    LoopbackHttpServer m_server;
    std::shared_ptr<MemoryPreferences> m_prefs;
};

void WebBuildCheckTest::answers_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<LoopbackResponse>("response");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QVariant>("storedAfter");
    QTest::addColumn<bool>("reloaded");

    const auto json = [](const QByteArray &body) { return LoopbackResponse::ok(body, "application/json"); };
    const QVariant none;
    QTest::newRow("first run records") << none << json(versionBody("41")) << QStringList{received(41)}
                                       << QVariant(41) << false;
    QTest::newRow("newer build") << QVariant(41) << json(versionBody("42")) << QStringList{received(42), detected}
                                 << QVariant(42) << true;
    QTest::newRow("newer build as text") << QVariant(41) << json(versionBody("\"42\""))
                                         << QStringList{received(42), detected} << QVariant(42) << true;
    QTest::newRow("same build") << QVariant(42) << json(versionBody("42")) << QStringList{received(42)}
                                << QVariant(42) << false;
    QTest::newRow("lower build") << QVariant(42) << json(versionBody("41")) << QStringList{received(41)}
                                 << QVariant(42) << false;
    QTest::newRow("fraction") << QVariant(41) << json(versionBody("42.5")) << QStringList{noNumber} << QVariant(41)
                              << false;
    QTest::newRow("word") << QVariant(41) << json(versionBody("\"abc\"")) << QStringList{noNumber} << QVariant(41)
                          << false;
    QTest::newRow("missing") << none << json("{\"build\":42}") << QStringList{noNumber} << none << false;
    QTest::newRow("404") << QVariant(41) << LoopbackResponse::status(404, "Not Found", "no")
                         << QStringList{http(404)} << QVariant(41) << false;
    QTest::newRow("503") << QVariant(41) << LoopbackResponse::status(503, "Service Unavailable")
                         << QStringList{http(503)} << QVariant(41) << false;
    QTest::newRow("array, not an object") << QVariant(41) << json("[42]") << QStringList{} << QVariant(41) << false;
    QTest::newRow("lone number") << QVariant(41) << json("42") << QStringList{} << QVariant(41) << false;
    QTest::newRow("not JSON") << QVariant(41) << json("{buildNumber: 42}") << QStringList{failed} << QVariant(41)
                              << false;
    QTest::newRow("not UTF-8") << QVariant(41) << json("{\"buildNumber\":42,\"n\":\"\xff\xfe\"}")
                               << QStringList{failed} << QVariant(41) << false;
    QTest::newRow("huge") << QVariant(41)
                          << json("{\"buildNumber\":42,\"pad\":\"" + QByteArray(4 * 1024 * 1024, 'x') + "\"}")
                          << QStringList{failed} << QVariant(41) << false;
    QTest::newRow("broken off mid-body") << QVariant(41) << LoopbackResponse::dropMidBody(400, 10)
                                         << QStringList{failed} << QVariant(41) << false;
    QTest::newRow("stored value unreadable") << QVariant(QStringLiteral("many")) << json(versionBody("42"))
                                             << QStringList{received(42), failed} << QVariant(QStringLiteral("many"))
                                             << false;
}

// Every answer ends in its log lines and nothing else, with the stored number
// only ever growing and a reload only for a newer build.
void WebBuildCheckTest::answers() {
    QFETCH(QVariant, stored);
    QFETCH(LoopbackResponse, response);
    QFETCH(QStringList, lines);
    QFETCH(QVariant, storedAfter);
    QFETCH(bool, reloaded);
    if (stored.isValid())
        m_prefs->values.insert(key, stored);
    m_server.route("/version.json", response);
    FakeWebView view;
    view.loadsNavigate = true;
    auto page = idlePage(view);
    LogCapture log;
    RUN_CORO(runCheck(page.get(), shortTiming()), 10s);

    QCOMPARE(linesAfterStart(log), lines);
    QCOMPARE(m_prefs->values.value(key), storedAfter);
    QCOMPARE(view.clears, reloaded ? 1 : 0);
    QCOMPARE(view.reloads, reloaded ? 1 : 0);
    QVERIFY(!page->webBuildRefreshPending());
    QCOMPARE(versionRequests(), 1);
    const LoopbackRequest &request = m_server.requests().constLast();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.header("cache-control"), QByteArray("no-cache"));
    QCOMPARE(request.header("pragma"), QByteArray("no-cache"));
}

void WebBuildCheckTest::stageLimits_data() {
    QTest::addColumn<LoopbackResponse>("response");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<int>("stages"); // limits armed once the request is in that stage
    QTest::newRow("no answer") << LoopbackResponse::hang() << "waiting for the response" << 2;
    // Half the body, then nothing more for far longer than the test takes.
    QTest::newRow("stalls mid-body") << LoopbackResponse::slowBody(40, 20, 60000) << "reading the body" << 3;
}

// A server that stops at any stage ends the check with its failure line
// within the stage's limit; nothing is stored, nothing reloads.
void WebBuildCheckTest::stageLimits() {
    QFETCH(LoopbackResponse, response);
    QFETCH(QString, stage);
    QFETCH(int, stages);
    m_prefs->values.insert(key, 41);
    m_server.route("/version.json", response);
    FakeWebView view;
    view.loadsNavigate = true;
    auto page = idlePage(view);
    LogCapture log;
    const int armedByThePage = m_clock.armed; // its own watchdogs
    bool finished = false;
    [](HomePageState *p, bool *done) -> QCoro::Task<> {
        auto check = runCheck(p, shortTiming());
        co_await std::move(check);
        *done = true;
    }(page.get(), &finished);
    QTRY_COMPARE_WITH_TIMEOUT(m_clock.armed - armedByThePage, stages, 5000);
    // The stage ends at its limit, not before.
    m_clock.manual.advance(shortTiming().webBuildStageLimit - 1ms);
    QCoreApplication::processEvents();
    QVERIFY(!finished);
    m_clock.manual.advance(1ms);
    QTRY_VERIFY_WITH_TIMEOUT(finished, 5000);
    QCOMPARE(linesAfterStart(log), QStringList{failed});
    QVERIFY2(log.contains(stage), qPrintable(log.messages().join('\n')));
    QCOMPARE(m_prefs->values.value(key), QVariant(41));
    QCOMPARE(view.reloads, 0);
}

// A listening socket whose queue is full: the connection itself never
// completes, and the connect stage's limit ends the check.
void WebBuildCheckTest::connectionThatIsNeverAccepted() {
    QTcpServer full;
    full.setListenBacklogSize(0);
    QVERIFY(full.listen(QHostAddress::LocalHost));
    full.pauseAccepting();
    // Fill the accept queue so further handshakes go unanswered.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, full.serverPort());
    }
    QTest::qWait(200);
    FakeWebView view;
    view.loadsNavigate = true;
    HomePageState page(inputs(), QStringLiteral("http://127.0.0.1:%1/app").arg(full.serverPort()), shortTiming(),
                       nullptr, m_clock);
    page.handleWebViewCreated(&view);
    LogCapture log;
    bool finished = false;
    [](HomePageState *p, bool *done) -> QCoro::Task<> {
        auto check = runCheck(p, shortTiming());
        co_await std::move(check);
        *done = true;
    }(&page, &finished);
    // The handshake gets as long as the test's own wait: still connecting.
    QTest::qWait(200);
    QCOMPARE(m_clock.armed, 1);
    QVERIFY(!finished);
    m_clock.manual.advance(shortTiming().webBuildStageLimit);
    QTRY_VERIFY_WITH_TIMEOUT(finished, 5000);
    QCOMPARE(linesAfterStart(log), QStringList{failed});
    QVERIFY2(log.contains(QStringLiteral("while connecting")), qPrintable(log.messages().join('\n')));
}

// An application URL with a path, query and fragment: the descriptor is still
// asked for at the root of the same host, and the log shows no query.
void WebBuildCheckTest::asksTheRootOfTheApplicationHost() {
    m_server.route("/version.json", LoopbackResponse::ok(versionBody("7"), "application/json"));
    m_server.route("/school/version.json", LoopbackResponse::status(500, "Wrong place"));
    FakeWebView view;
    view.loadsNavigate = true;
    auto page = idlePage(view, QStringLiteral("/school/app/?token=secret&x=1#top"));
    LogCapture log;
    RUN_CORO(runCheck(page.get(), shortTiming()), 10s);
    QCOMPARE(versionRequests(), 1);
    QCOMPARE(m_server.requests().constLast().target, QByteArray("/version.json"));
    QCOMPARE(log.count(starting + m_server.url("/version.json").toString() + u'.'), 1);
    QVERIFY(!log.contains(QStringLiteral("secret")));
    QCOMPARE(m_prefs->values.value(key), QVariant(7));
}

// A newer build seen while the page loads: the engine would never finish a
// load it has under way while clearing, so the cache is cleared once the page
// is idle; the reload waits for a load that stops without error, happens
// once, and never again.
void WebBuildCheckTest::reloadWaitsForTheLoadingPage() {
    m_prefs->values.insert(key, 41);
    m_server.route("/version.json", LoopbackResponse::ok(versionBody("42"), "application/json"));
    FakeWebView view;
    view.loadsNavigate = true;
    HomePageState page(inputs(), m_server.url("/app").toString(), shortTiming(), nullptr, m_clock);
    page.handleWebViewCreated(&view);
    view.current = m_server.url("/app");
    page.handleWebViewLoadStart(view.current); // the first load is under way
    LogCapture log;
    bool finished = false;
    [](HomePageState *p, bool *done) -> QCoro::Task<> {
        auto check = checkWebVersionInBackground(p, shortTiming());
        co_await std::move(check);
        *done = true;
    }(&page, &finished);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(detected), 5000);
    QTest::qWait(100);
    QCOMPARE(view.clears, 0);
    QVERIFY(!finished);

    // The load fails: the page is idle, the cache is cleared, but a failed
    // load does not take the reload.
    page.handleWebViewReceivedError({view.current, true}, {QStringLiteral("ConnectionErrorDomain(-102)"), "refused"});
    runDetached(page.handleWebViewLoadStop(view.current));
    QTRY_VERIFY_WITH_TIMEOUT(finished, 5000);
    QCOMPARE(view.clears, 1);
    QCOMPARE(view.reloads, 0);
    QVERIFY(page.webBuildRefreshPending());
    QCOMPARE(m_prefs->values.value(key), QVariant(42));

    page.handleWebViewLoadStart(view.current);
    runDetached(page.handleWebViewLoadStop(view.current));
    QCOMPARE(view.reloads, 1);
    QVERIFY(!page.webBuildRefreshPending());
    page.handleWebViewLoadStart(view.current);
    runDetached(page.handleWebViewLoadStop(view.current));
    QCOMPARE(view.reloads, 1);
    QCOMPARE(log.count(failed), 0);
}

void WebBuildCheckTest::clearingOrStoringFailsLeavesNothingOwed_data() {
    QTest::addColumn<bool>("failClearing");
    QTest::addColumn<bool>("failStore");
    QTest::newRow("cache clearing fails") << true << false;
    QTest::newRow("preference store fails") << false << true;
}

// Neither the flag nor the number is set, so the next start tries again.
void WebBuildCheckTest::clearingOrStoringFailsLeavesNothingOwed() {
    QFETCH(bool, failClearing);
    QFETCH(bool, failStore);
    m_prefs->values.insert(key, 41);
    m_prefs->failReads = failStore;
    m_server.route("/version.json", LoopbackResponse::ok(versionBody("42"), "application/json"));
    FakeWebView view;
    view.loadsNavigate = true;
    view.failClearing = failClearing;
    auto page = idlePage(view);
    LogCapture log;
    RUN_CORO(runCheck(page.get(), shortTiming()), 10s);
    QCOMPARE(log.count(failed), 1);
    QVERIFY(!page->webBuildRefreshPending());
    QCOMPARE(view.reloads, 0);
    QCOMPARE(m_prefs->values.value(key), QVariant(41));
}

void WebBuildCheckTest::readsWholeNumbersOnly_data() {
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("number");
    using K = WebVersionReading::Kind;
    QTest::newRow("number") << QByteArray("42") << int(K::BuildNumber) << qint64(42);
    QTest::newRow("text") << QByteArray("\"42\"") << int(K::BuildNumber) << qint64(42);
    QTest::newRow("large") << QByteArray("9007199254740993") << int(K::BuildNumber) << qint64(9007199254740993);
    QTest::newRow("negative text") << QByteArray("\"-3\"") << int(K::BuildNumber) << qint64(-3);
    // The JSON reader does not keep how a number was written: a whole value
    // counts however it is spelled.
    QTest::newRow("whole real") << QByteArray("42.0") << int(K::BuildNumber) << qint64(42);
    QTest::newRow("exponent") << QByteArray("4e1") << int(K::BuildNumber) << qint64(40);
    QTest::newRow("fraction") << QByteArray("42.5") << int(K::NoValidBuildNumber) << qint64(0);
    QTest::newRow("text with fraction") << QByteArray("\"42.5\"") << int(K::NoValidBuildNumber) << qint64(0);
    QTest::newRow("empty text") << QByteArray("\"\"") << int(K::NoValidBuildNumber) << qint64(0);
    QTest::newRow("null") << QByteArray("null") << int(K::NoValidBuildNumber) << qint64(0);
    QTest::newRow("true") << QByteArray("true") << int(K::NoValidBuildNumber) << qint64(0);
    QTest::newRow("object") << QByteArray("{\"n\":1}") << int(K::NoValidBuildNumber) << qint64(0);
}

void WebBuildCheckTest::readsWholeNumbersOnly() {
    QFETCH(QByteArray, member);
    QFETCH(int, kind);
    QFETCH(qint64, number);
    const Expected<WebVersionReading> reading = readWebVersion(versionBody(member));
    QVERIFY2(reading, qPrintable(reading.error()));
    QCOMPARE(int(reading->kind), kind);
    QCOMPARE(reading->buildNumber, number);
}

QTEST_GUILESS_MAIN(WebBuildCheckTest)
#include "web_build_check_test.moc"
