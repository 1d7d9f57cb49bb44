// Media session latencies on a private session bus with the real web engine:
//  1. from a `playerctl play` (process start) to the page's DOM event, and the
//     same from a bare D-Bus Play call sent by another connection;
//  2. from a page action (the page calls "onMediaEvent") to the
//     PropertiesChanged signal arriving at another bus connection.
// Median and 99th percentile over 200 presses each.
//
// Run under Xvfb with the usual web engine flags:
//   xvfb-run -a build/bench/media_session_bench

#include "app/player_handler/player_handler.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "plugins/media_session/linux_mpris_media_session.h"
#include "runtime/pexal_application.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/private_session_bus.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace pexal;
using pexal::test::evaluateNow;

namespace {

// Records each flutterAudioEvent as wall-clock milliseconds, using timeOrigin plus now. `__act`
// takes its timestamp just before calling the bridge handler and returns it.
const QByteArray appPage = R"(<!doctype html><html><head><meta charset=utf-8></head><body><p>bench</p>
<script>
window.__times = [];
const now = () => performance.timeOrigin + performance.now();
window.addEventListener('flutterAudioEvent', () => window.__times.push(now()));
window.__act = (action) => { const t = now(); window.pexalBridge.callHandler('onMediaEvent', action); return t; };
</script></body></html>)";

// Wall-clock milliseconds, the clock the page's timeOrigin is based on.
double wallMs() {
    using namespace std::chrono;
    // Uses the system clock so that these times can be subtracted from the page's timeOrigin-based
    // times.
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Spins the event loop in slices of up to 1 ms until the predicate holds or the timeout passes.
// The last check is the answer, so a predicate that turns true right at the deadline still
// succeeds.
bool waitUntil(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    return done();
}

// Nearest-rank with rounding. For n=200, p=0.99 gives 197.51, so index 197, and the median gives
// index 100. Callers must pass a non-empty vector, which report ensures.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * (values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void report(const char *what, const std::vector<double> &samples) {
    if (samples.empty()) {
        std::printf("%-52s no samples\n", what);
        return;
    }
    std::printf("%-52s median %7.2f ms  p99 %7.2f ms  (n=%zu)\n", what, percentile(samples, 0.5),
                percentile(samples, 0.99), samples.size());
}

// Receives PropertiesChanged on its own thread, so the arrival time is not
// held up by the UI thread that sent it.
class SignalClock final : public QObject {
    Q_OBJECT
public:
    // Both counters are atomic because the slot writes them on the receiver thread while main
    // reads them.
    std::atomic<int> count{0};
    std::atomic<double> lastMs{0};
public Q_SLOTS:
    // Stamps the time before bumping the count, so a reader that sees the new count also sees its
    // time.
    void changed(const QDBusMessage &) {
        lastMs = wallMs();
        ++count;
    }
};

int pageEventCount(QWebEnginePage *page) {
    return evaluateNow(page, QStringLiteral("window.__times.length")).toInt();
}

// at(-1) is the most recent event, the one that raised the count.
double lastPageEvent(QWebEnginePage *page) { return evaluateNow(page, QStringLiteral("window.__times.at(-1)")).toDouble(); }

} // namespace

int main(int argc, char **argv) {
    pexal::test::PrivateSessionBus bus;
    if (!bus.start()) {
        std::fprintf(stderr, "cannot start a private session bus\n");
        return 1;
    }
    pexal::test::FreshEngineHome home;
    QApplication app(argc, argv);
    // Each of the three measurements is tried this many times.
    constexpr int presses = 200;

    LoopbackHttpServer server;
    if (!server.listen())
        return 1;
    server.route("/app", LoopbackResponse::ok(appPage));

    LinuxMprisMediaSession::Options options;
    options.artworkDirectory = home.path() + QStringLiteral("/art");
    auto session = std::make_shared<LinuxMprisMediaSession>(options);
    bool started = false;
    // The coroutine is invoked at once. `started` becomes true only when initAudioService
    // succeeds, and waitUntil drives the event loop that lets it finish.
    auto init = [](std::shared_ptr<MediaSessionService> s, bool *ok) -> QCoro::Task<> {
        const Expected<void> result = co_await initAudioService(std::move(s));
        *ok = result.ok();
    }(session, &started);
    if (!waitUntil([&] { return started; }, 10000)) {
        std::fprintf(stderr, "the media player did not come up on the bus\n");
        return 1;
    }

    HomePage page(HomePageInputs{"dev", "bench", "1.0", "desktop", "linux", "Debian 12"}, server.url("/app").toString());
    page.resize(800, 600);
    page.show();
    QWebEnginePage *web = nullptr;
    if (!waitUntil(
            [&] {
                web = page.webView()->view() ? page.webView()->view()->page() : nullptr;
                // Concatenating both typeof results checks in one call that `__act` is a function
                // and the bridge is an object.
                return web && evaluateNow(web, "typeof window.__act + typeof window.pexalBridge").toString() ==
                                  "functionobject";
            },
            30000)) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    evaluateNow(web, QStringLiteral("window.pexalBridge.callHandler('onMediaEvent', 'init', JSON.stringify("
                                    "{url: 'lesson', title: 'Lesson', artist: 'Pexal', album: 'Bench', "
                                    "artwork: 'http://127.0.0.1:1/none.png'}))"));
    // Waits until the handler has a callback into the page, since Play events reach the page
    // through it. A timeout here is not treated as an error.
    waitUntil([] { return playerHandler()->hasPageEventCallback(); }, 5000);

    // 1a. playerctl play → DOM event.
    std::vector<double> viaPlayerctl;
    // A press whose event never arrives is skipped, which leaves fewer samples and makes the exit
    // status 1.
    for (int i = 0; i < presses; ++i) {
        const int before = pageEventCount(web);
        QProcess playerctl;
        // The time includes starting the playerctl process.
        const double t0 = wallMs();
        playerctl.start(QStringLiteral("playerctl"), {QStringLiteral("play")});
        if (!waitUntil([&] { return pageEventCount(web) > before; }, 5000))
            continue;
        viaPlayerctl.push_back(lastPageEvent(web) - t0);
        // Waits for playerctl to exit, so the next press does not overlap it.
        waitUntil([&] { return playerctl.state() == QProcess::NotRunning; }, 5000);
    }

    // 1b. A D-Bus Play call from another connection → DOM event.
    QDBusConnection other = QDBusConnection::connectToBus(bus.address(), QStringLiteral("bench"));
    std::vector<double> viaBus;
    for (int i = 0; i < presses; ++i) {
        const int before = pageEventCount(web);
        QDBusMessage call = QDBusMessage::createMethodCall(LinuxMprisMediaSession::serviceName(),
                                                           QStringLiteral("/org/mpris/MediaPlayer2"),
                                                           QStringLiteral("org.mpris.MediaPlayer2.Player"),
                                                           QStringLiteral("Play"));
        const double t0 = wallMs();
        // asyncCall does not wait for the reply, so the reply's round trip is not counted.
        other.asyncCall(call);
        if (waitUntil([&] { return pageEventCount(web) > before; }, 5000))
            viaBus.push_back(lastPageEvent(web) - t0);
    }

    // 2. Page action → PropertiesChanged at another connection.
    QThread receiverThread;
    receiverThread.start();
    SignalClock clock;
    // Moving the receiver to its own thread makes its slot run there instead of on the busy UI
    // thread.
    clock.moveToThread(&receiverThread);
    other.connect(LinuxMprisMediaSession::serviceName(), QStringLiteral("/org/mpris/MediaPlayer2"),
                  QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"), &clock,
                  SLOT(changed(QDBusMessage)));
    // Gives the new subscription a moment before the first action is sent.
    QThread::msleep(100);
    std::vector<double> toSignal;
    for (int i = 0; i < presses; ++i) {
        const int before = clock.count;
        // Alternating, so each action changes the status.
        const double t0 = evaluateNow(web, QStringLiteral("window.__act('%1')").arg(i % 2 ? "play" : "pause")).toDouble();
        if (waitUntil([&] { return clock.count > before; }, 5000))
            toSignal.push_back(clock.lastMs - t0);
    }
    // Stops the receiver thread before the results are printed.
    receiverThread.quit();
    receiverThread.wait();

    std::printf("Media session latency, %d presses each, private session bus, real web engine\n", presses);
    report("playerctl play -> page DOM event", viaPlayerctl);
    report("D-Bus Play call -> page DOM event", viaBus);
    report("page onMediaEvent -> PropertiesChanged received", toSignal);
    // Succeeds only when every press of all three measurements produced a sample.
    return viaPlayerctl.size() == presses && viaBus.size() == presses && toSignal.size() == presses ? 0 : 1;
}

#include "media_session_bench.moc"
