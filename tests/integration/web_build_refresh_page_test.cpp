// The web build refresh in the real web engine: a page whose script the
// engine keeps in its disk cache is published anew with a higher build
// number. The next home page clears the cache and reloads exactly once, and
// the new script comes from the server, whether the check ends while the
// page is still loading or after it has finished. Requests are counted at the
// loopback server.

#include "app/common/preference_store.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/components/http_cache_clearing.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

using namespace pexal;
using pexal::test::evaluateNow;
using pexal::test::LogCapture;
using namespace std::chrono_literals;

namespace {

// Each case has a script URL of its own, so what one case cached does not
// serve another.
QByteArray appPage(const QByteArray &script) {
    return "<!doctype html><html><head><meta charset=utf-8><script src=\"" + script +
           "\"></script></head><body><main>lessons</main></body></html>";
}

QByteArray buildScript(int build) { return "window.__build = " + QByteArray::number(build) + ";"; }

HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

} // namespace

class WebBuildRefreshPageTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.listen()); }
    void init() { m_server.clearRequests(); }

    void newBuildReloadsOnceFromTheServer_data();
    void newBuildReloadsOnceFromTheServer();
    void clearingWithNothingOnDiskEndsOnTheClock_data();
    void clearingWithNothingOnDiskEndsOnTheClock();

private:
    // Opens a home page on the loopback application and waits until the
    // check has written `lastLine` and the page runs the script of `build`.
    std::unique_ptr<HomePage> openAndSettle(LogCapture &log, const QString &lastLine, int build) {
        Timing timing;
        timing.webBuildStageLimit = 5s;
        auto home = std::make_unique<HomePage>(inputs(), m_server.url("/app").toString(), timing);
        home->resize(800, 600);
        home->show();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            QWebEngineView *view = home->webView()->view();
            if (view && log.contains(lastLine) && !home->state()->isLoading() &&
                evaluateNow(view->page(), QStringLiteral("window.__build")).toInt() == build)
                break;
            QTest::qWait(50);
        }
        // Long enough for a second reload, if one were coming, to reach the server.
        QTest::qWait(700);
        return home;
    }

    int requestsFor(const QByteArray &path) const {
        int n = 0;
        for (const LoopbackRequest &r : m_server.requests())
            n += r.path() == path;
        return n;
    }

    LoopbackHttpServer m_server;
};

void WebBuildRefreshPageTest::newBuildReloadsOnceFromTheServer_data() {
    QTest::addColumn<bool>("pageStillLoading");
    QTest::newRow("check ends after the first load") << false;
    QTest::newRow("check ends while the page loads") << true;
}

void WebBuildRefreshPageTest::newBuildReloadsOnceFromTheServer() {
    QFETCH(bool, pageStillLoading);
    const QByteArray script = pageStillLoading ? "/loading-case.js" : "/idle-case.js";
    SharedPreferencesService::instance().removeValue(QStringLiteral("web_build_number"));
    const auto cacheable = [](int build) {
        return LoopbackResponse::ok(buildScript(build), "text/javascript")
            .withHeader("Cache-Control", "public, max-age=3600");
    };

    // First start: build 41 is only recorded; the script lands in the cache.
    m_server.route("/app", LoopbackResponse::ok(appPage(script)));
    m_server.route(script, cacheable(41));
    m_server.route("/version.json", LoopbackResponse::ok("{\"buildNumber\":41}", "application/json"));
    {
        LogCapture log;
        auto home = openAndSettle(log, QStringLiteral("Background web version check received build 41."), 41);
        QCOMPARE(requestsFor(script), 1);
        QVERIFY(!log.contains(QStringLiteral("New web build detected")));
        QVERIFY2(!log.contains(QStringLiteral("Background web version check failed")),
                 qPrintable(log.messages().join('\n')));
    }
    QCOMPARE(SharedPreferencesService::instance().getValue<qint64>(QStringLiteral("web_build_number")),
             std::optional<qint64>(41));

    // Build 42 is published. Either the descriptor comes slowly (the first
    // load is done by then) or the page does (the check ends first).
    m_server.clearRequests();
    m_server.route(script, cacheable(42));
    const QByteArray version = "{\"buildNumber\":42}";
    if (pageStillLoading) {
        m_server.route("/version.json", LoopbackResponse::ok(version, "application/json"));
        m_server.route("/app", LoopbackResponse::trickle(appPage(script), 16, 40, "text/html; charset=utf-8"));
    } else {
        m_server.route("/version.json", LoopbackResponse::trickle(version, 2, 150, "application/json"));
    }
    LogCapture log;
    auto home = openAndSettle(log, QStringLiteral("Background web version check received build 42."), 42);
    QVERIFY2(log.contains(QStringLiteral("New web build detected; clearing WebView cache before one reload.")),
             qPrintable(log.messages().join('\n')));
    QVERIFY2(!log.contains(QStringLiteral("Background web version check failed")),
             qPrintable(log.messages().join('\n')));
    QStringList served;
    for (const LoopbackRequest &r : m_server.requests())
        served.append(QString::fromUtf8(r.method + ' ' + r.target));
    QVERIFY2(evaluateNow(home->webView()->view()->page(), QStringLiteral("window.__build")).toInt() == 42,
             qPrintable(served.join(QStringLiteral(", ")) + u'\n' + log.messages().join('\n')));
    QCOMPARE(requestsFor("/version.json"), 1);
    // The first load took the script from the cache; the one reload fetched
    // the page and its script from the server.
    QCOMPARE(requestsFor("/app"), 2);
    QCOMPARE(requestsFor(script), 1);
    QCOMPARE(SharedPreferencesService::instance().getValue<qint64>(QStringLiteral("web_build_number")),
             std::optional<qint64>(42));
    QVERIFY(!home->state()->webBuildRefreshPending());
    // The refresh as it happened, for whoever reads the test's output.
    qInfo().noquote() << "Refresh log:\n" + log.messages().join('\n') + "\nServed: " + served.join(QStringLiteral(", "));
}

void WebBuildRefreshPageTest::clearingWithNothingOnDiskEndsOnTheClock_data() {
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<int>("endsAtMs");
    QTest::addColumn<bool>("fails");
    // The engine says nothing when it is done: with no cache on disk to
    // watch, the settling time (150 ms) has to pass, and the limit cuts a
    // clearing that takes longer than it.
    QTest::newRow("settles") << 1000 << 150 << false;
    QTest::newRow("limit passes first") << 100 << 100 << true;
}

void WebBuildRefreshPageTest::clearingWithNothingOnDiskEndsOnTheClock() {
    QFETCH(int, limitMs);
    QFETCH(int, endsAtMs);
    QFETCH(bool, fails);
    test::ManualScheduler clock;
    QWebEngineProfile offTheRecord; // keeps no cache on disk
    bool finished = false;
    QString failure;
    [](QWebEngineProfile *profile, std::chrono::milliseconds limit, Scheduler *scheduler, bool *done,
       QString *error) -> QCoro::Task<> {
        try {
            auto clearing = clearHttpCacheAndWait(profile, limit, *scheduler);
            co_await std::move(clearing);
        } catch (const std::exception &e) {
            *error = QString::fromUtf8(e.what());
        }
        *done = true;
    }(&offTheRecord, std::chrono::milliseconds(limitMs), &clock, &finished, &failure);
    while (clock.now().time_since_epoch() < std::chrono::milliseconds(endsAtMs - 5)) {
        QVERIFY(clock.pending() > 0);
        clock.advance(5ms);
    }
    QVERIFY(!finished);
    clock.advance(5ms);
    QVERIFY(finished);
    QCOMPARE(failure.contains(QStringLiteral("had not finished clearing its cache after %1 ms").arg(limitMs)), fails);
    QCOMPARE(failure.isEmpty(), !fails);
}

int main(int argc, char **argv) {
    pexal::test::FreshEngineHome home;
    QApplication app(argc, argv);
    // As the host sets them: QSettings refuses to write without an organization.
    QCoreApplication::setOrganizationName(QStringLiteral("Pexal"));
    WebBuildRefreshPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "web_build_refresh_page_test.moc"
