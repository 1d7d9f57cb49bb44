// Page bridge round trips through the real web engine: the median and 99th
// percentile of a small answer over 1,000 sequential calls, and a 10 MB answer
// with the longest stall of the UI thread, seen by a 1 ms timer heartbeat,
// once sent in parts and once in one piece. Besides the wall-clock stall, the
// most CPU time the UI thread spent between two beats: on a loaded machine the
// wall clock also counts the time other programs held the CPU. The large
// answer's value is built once beforehand, as a handler holding it would
// answer: building a 10 MB JSON value is the handler's own work, in its own
// turn, and is reported on its own line.
//
// Run under Xvfb with the usual web engine flags:
//   xvfb-run -a build/bench/page_bridge_bench [--chunk UNITS]

#include "app/ui/components/home_web_view.h"
#include "app/ui/components/page_bridge.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/pexal_application.h"
#include "tests/support/engine_test_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <limits>

using namespace pexal;

namespace {

bool waitUntil(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * (values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct LargeRun {
    double totalMs = -1;
    qint64 longestStallMs = -1;
    double longestBusyMs = -1; // UI thread CPU time between two beats
    int parts = 0;
    int partsBeforeLongestStall = -1; // where in the answer the longest stall was
    double longestPageStallMs = -1;   // the page's main thread, seen by a 1 ms interval there
};

} // namespace

int main(int argc, char **argv) {
    pexal::test::FreshEngineHome home;
    QApplication app(argc, argv);

    LoopbackHttpServer server;
    if (!server.listen()) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    server.route("/app/bench", LoopbackResponse::ok("<!doctype html><html><body><p>bench</p></body></html>"));

    QString big;
    big.reserve(10 * 1000 * 1000 + 64);
    while (big.size() < 10 * 1000 * 1000)
        big += QStringLiteral("lesson-%1 سلام ").arg(big.size());

    // What building the value costs a handler that makes it on the spot.
    QElapsedTimer building;
    building.start();
    const double buildingCpu = threadCpuMs();
    const QJsonValue bigValue(big);
    const double buildMs = building.nsecsElapsed() / 1e6;
    const double buildCpuMs = threadCpuMs() - buildingCpu;

    HomeWebView view(server.url("/app/bench"));
    view.setAppUrlTest([](const QUrl &) { return true; });
    QString report;
    view.registerBridgeHandler("small", [](QJsonArray) -> QCoro::Task<QJsonValue> {
        co_return QJsonObject{{"ok", true}, {"n", 1}};
    });
    view.registerBridgeHandler("big", [bigValue](QJsonArray) -> QCoro::Task<QJsonValue> { co_return bigValue; });
    view.registerBridgeHandler("report", [&report](QJsonArray args) -> QCoro::Task<QJsonValue> {
        report = args.at(0).toString();
        co_return true;
    });
    bool loaded = false;
    QObject::connect(&view, &HomeWebView::loadStopped, [&loaded] { loaded = true; });
    view.resize(800, 600);
    view.show();
    view.initialize();
    if (!waitUntil([&] { return loaded; }, 60000)) {
        std::fprintf(stderr, "page did not load\n");
        return 1;
    }

    // Small answers: timed in the page, 50 warm-up calls first.
    view.evaluateWithoutWaiting(QStringLiteral(
        "(async () => { for (let i = 0; i < 50; ++i) await pexalBridge.callHandler('small');"
        " const times = []; for (let i = 0; i < 1000; ++i) { const t = performance.now();"
        " await pexalBridge.callHandler('small', i); times.push(performance.now() - t); }"
        " pexalBridge.callHandler('report', JSON.stringify(times)); })()"));
    if (!waitUntil([&] { return !report.isEmpty(); }, 120000)) {
        std::fprintf(stderr, "small calls did not finish\n");
        return 1;
    }
    std::vector<double> times;
    for (const QJsonValue &v : QJsonDocument::fromJson(report.toUtf8()).array())
        times.push_back(v.toDouble());
    std::printf("small answer round trip over %zu calls: median %.3f ms, p99 %.3f ms\n", times.size(),
                percentile(times, 0.5), percentile(times, 0.99));

    auto runLarge = [&](qsizetype chunkSize) {
        LargeRun run;
        view.bridge()->setChunkSize(chunkSize);
        report.clear();
        const QMetaObject::Connection counter =
            QObject::connect(view.bridge(), &PageBridge::answerPart, [&run] { ++run.parts; });
        QElapsedTimer beat;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(1);
        qint64 last = 0;
        double lastCpu = threadCpuMs();
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = beat.elapsed();
            if (now - last > run.longestStallMs) {
                run.longestStallMs = now - last;
                run.partsBeforeLongestStall = run.parts;
            }
            last = now;
            const double cpu = threadCpuMs();
            run.longestBusyMs = std::max(run.longestBusyMs, cpu - lastCpu);
            lastCpu = cpu;
        });
        beat.start();
        heartbeat.start();
        view.evaluateWithoutWaiting(QStringLiteral(
            "(async () => { let last = performance.now(), gap = 0;"
            " const beat = setInterval(() => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; }, 1);"
            " const t = performance.now(); const v = await pexalBridge.callHandler('big'); const total = performance.now() - t;"
            " clearInterval(beat); gap = Math.max(gap, performance.now() - last);"
            " pexalBridge.callHandler('report', JSON.stringify([total, v.length, gap])); })()"));
        const bool done = waitUntil([&] { return !report.isEmpty(); }, 120000);
        heartbeat.stop();
        QObject::disconnect(counter);
        if (done) {
            const QJsonArray result = QJsonDocument::fromJson(report.toUtf8()).array();
            run.totalMs = result.at(0).toDouble();
            run.longestPageStallMs = result.at(2).toDouble();
            if (result.at(1).toInteger() != big.size())
                std::fprintf(stderr, "large answer arrived with %lld of %lld characters\n",
                             static_cast<long long>(result.at(1).toInteger()), static_cast<long long>(big.size()));
        }
        return run;
    };

    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype chunkAt = arguments.indexOf(QStringLiteral("--chunk"));
    const qsizetype defaultChunk =
        chunkAt > 0 ? arguments.value(chunkAt + 1).toLongLong() : view.bridge()->chunkSize();
    const LargeRun parted = runLarge(defaultChunk);
    const LargeRun whole = runLarge(std::numeric_limits<qsizetype>::max() / 2);
    std::printf("building the 10 MB value in a handler: %.1f ms (%.1f ms of CPU), in the handler's own turn\n", buildMs,
                buildCpuMs);
    std::printf("10 MB answer in parts of %lld units (%d parts + last): round trip %.0f ms, longest UI stall %lld ms "
                "after %d parts (busiest stretch %.1f ms of CPU), longest page stall %.0f ms\n",
                static_cast<long long>(defaultChunk), parted.parts, parted.totalMs,
                static_cast<long long>(parted.longestStallMs), parted.partsBeforeLongestStall, parted.longestBusyMs,
                parted.longestPageStallMs);
    std::printf("10 MB answer in one piece: round trip %.0f ms, longest UI stall %lld ms (busiest stretch %.1f ms of CPU), "
                "longest page stall %.0f ms\n",
                whole.totalMs, static_cast<long long>(whole.longestStallMs), whole.longestBusyMs, whole.longestPageStallMs);
    const auto verdict = [](bool met) { return met ? "met" : "SHORT"; };
    const double p99 = percentile(times, 0.99);
    std::printf("target small p99 <= 1 ms: %.3f ms, %s\n", p99, verdict(p99 <= 1.0));
    std::printf("target longest UI stall in parts <= 16 ms: %lld ms, %s\n",
                static_cast<long long>(parted.longestStallMs), verdict(parted.longestStallMs <= 16));
    std::printf("target round trip in parts <= 250 ms: %.0f ms, %s\n", parted.totalMs,
                verdict(parted.totalMs >= 0 && parted.totalMs <= 250));
    return parted.totalMs < 0 || whole.totalMs < 0 ? 1 : 0;
}
