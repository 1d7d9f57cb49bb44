// Push messages end to end, on loopback with the real web engine:
//  1. a flood: 10,000 small data messages sent at once, then one link. The
//     longest the main thread went without turning its event loop while the
//     flood was read (target: under 16 ms), how long until all were
//     acknowledged, and how late the link behind the flood started its
//     navigation (this includes the burst window of links, 1 s);
//  2. latency from the stand-in of the push service sending a message with an
//     application link to the home page's navigation starting, median and
//     99th percentile over 20 messages (each includes the 1 s burst window);
//  3. the client's idle cost while connected with only heartbeats: CPU time
//     and wake-ups (voluntary context switches) per minute over one minute.
//
// Run under Xvfb with the usual web engine flags and a D-Bus session:
//   xvfb-run -a dbus-run-session build/bench/push_latency_bench [idle-seconds]

#include "app/common/timing.h"
#include "app/services/firebase_service.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_authority.h"
#include "demo/server/loopback_http_server.h"
#include "demo/server/push_stand_in.h"
#include "plugins/push_messaging/desktop_push_messaging.h"
#include "runtime/async.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pexal;
using namespace pexal::push;

namespace {

class MemorySecureStore final : public SecureStore {
public:
    QMap<QString, QString> values;
    QCoro::Task<Result> read(QString key) override {
        Result result;
        result.status = values.contains(key) ? Status::Ok : Status::NotFound;
        result.value = values.value(key);
        co_return result;
    }
    QCoro::Task<Result> write(QString key, QString value) override {
        values.insert(key, value);
        co_return Result{Status::Ok, {}, {}};
    }
    QCoro::Task<Result> remove(QString key) override {
        values.remove(key);
        co_return Result{Status::Ok, {}, {}};
    }
};

class DirectoryPaths final : public PathService {
public:
    explicit DirectoryPaths(QString path) : m_path(std::move(path)) {}
    Expected<QString> supportDirectory() override { return m_path; }
    Expected<QString> documentsDirectory() override { return m_path; }

private:
    QString m_path;
};

bool waitFor(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// Voluntary context switches of the main thread: each is a wake-up after
// blocking in the event loop.
long voluntarySwitches() {
    QFile status(QStringLiteral("/proc/thread-self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:"))
            return line.mid(24).trimmed().toLong();
    return -1;
}

// CPU time of the main thread, where the push client runs.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(share * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 60;
    QTemporaryDir dir;
    const LoopbackAuthority authority = makeLoopbackAuthority(dir.path(), QStringLiteral("push"));
    if (!authority.isValid()) {
        std::fprintf(stderr, "certificates: %s\n", qPrintable(authority.error));
        return 1;
    }
    LoopbackHttpServer http;
    http.listen();
    // Pages with visible text, so the blank-page probe leaves them alone.
    for (const char *path : {"/app", "/app/a", "/app/b"})
        http.route(path, LoopbackResponse::ok("<html><body><main><h1>Lesson page</h1><p>" + QByteArray(path) +
                                              "</p></main></body></html>"));
    PushStandIn standIn;
    standIn.start(&http, authority.serverCertificate, authority.serverKey);

    QSettings().clear();
    services().paths = std::make_shared<DirectoryPaths>(dir.path());
    services().secureStore = std::make_shared<MemorySecureStore>();
    DesktopPushSettings settings;
    settings.checkinUrl = standIn.checkinUrl();
    settings.registrationUrl = standIn.registrationUrl();
    settings.installationsUrl = standIn.installationsUrl();
    settings.connection = {QStringLiteral("127.0.0.1"), standIn.connectionPort(), {authority.authority}};
    settings.windowIsActive = [] { return true; };
    settings.linkBurstWindow = Timing::product().pushLinkBurstWindow;
    auto push = std::make_shared<DesktopPushMessaging>(settings);
    services().pushMessaging = push;
    PushOptions options;
    options.senderId = standIn.project.senderId;
    options.appId = standIn.project.appId;
    options.apiKey = standIn.project.apiKey;
    options.projectId = standIn.project.projectId;
    options.bundleId = QStringLiteral("ir.pexal.desktop");
    bool ready = false;
    runDetached([](std::shared_ptr<DesktopPushMessaging> client, PushOptions opts, bool *done) -> QCoro::Task<> {
        auto platform = client->initializePlatform(opts);
        co_await std::move(platform);
        co_await FirebaseService::initialize();
        *done = true;
    }(push, options, &ready));
    if (!waitFor([&] { return ready && standIn.loggedInConnections() == 1; }, 20000)) {
        std::fprintf(stderr, "the client did not connect\n");
        return 1;
    }

    auto homePage = std::make_unique<HomePage>(HomePageInputs{QStringLiteral("dev-1"), QStringLiteral("Bench"), QStringLiteral("1.0"), QStringLiteral("desktop"),
                   QStringLiteral("linux"), QStringLiteral("Debian 12")},
                  http.url("/app").toString());
    HomePage &home = *homePage;
    QElapsedTimer clock;
    clock.start();
    qint64 started = -1;
    QString stoppedPath;
    QObject::connect(home.webView(), &HomeWebView::loadStarted, [&](const QUrl &) { started = clock.nsecsElapsed(); });
    QObject::connect(home.webView(), &HomeWebView::loadStopped, [&](const QUrl &url) { stoppedPath = url.path(); });
    home.resize(900, 700);
    home.show();
    if (!waitFor([&] { return stoppedPath == QLatin1String("/app"); }, 30000)) {
        std::fprintf(stderr, "the home page did not load\n");
        return 1;
    }

    // The flood. A timer asking for a turn every millisecond shows the
    // longest turn the main thread took meanwhile.
    {
        constexpr int flood = 10000;
        QByteArray frames;
        for (int i = 0; i < flood; ++i) {
            DataMessage message;
            message.from = QStringLiteral("4242");
            message.category = QStringLiteral("ir.pexal.desktop");
            message.persistentId = QStringLiteral("0:flood%%1").arg(i);
            message.appData = {{QStringLiteral("lesson"), QString::number(i)}};
            frames += encodeFrame(McsTag::DataMessageStanza, encodeDataMessage(message));
        }
        DataMessage link;
        link.from = QStringLiteral("4242");
        link.category = QStringLiteral("ir.pexal.desktop");
        link.persistentId = QStringLiteral("0:flood-link");
        link.appData = {{QStringLiteral("url"), http.url(QStringLiteral("/app/a")).toString()}};
        frames += encodeFrame(McsTag::DataMessageStanza, encodeDataMessage(link));

        QElapsedTimer turn;
        qint64 longestTurn = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        int longTurns = 0;
        // On a loaded machine a turn's wall time includes time the thread was
        // not running at all; its CPU time does not.
        double longestTurnCpu = 0;
        double turnCpuStart = cpuSeconds();
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestTurn = std::max(longestTurn, turn.nsecsElapsed());
            longTurns += turn.nsecsElapsed() > 16000000 ? 1 : 0;
            const double cpu = cpuSeconds();
            longestTurnCpu = std::max(longestTurnCpu, cpu - turnCpuStart);
            turnCpuStart = cpu;
            turn.restart();
        });
        started = -1;
        stoppedPath.clear();
        const qsizetype acknowledgedBefore = standIn.acknowledgedIds.size();
        // The page settles first, so its own start-up work is not counted.
        waitFor([] { return false; }, 2000);
        const qint64 sent = clock.nsecsElapsed();
        turn.start();
        turnCpuStart = cpuSeconds();
        ticker.start();
        standIn.sendRaw(frames);
        if (!waitFor([&] { return standIn.acknowledgedIds.size() >= acknowledgedBefore + flood + 1; }, 120000)) {
            std::fprintf(stderr, "the flood was not acknowledged\n");
            return 1;
        }
        const qint64 acknowledged = clock.nsecsElapsed();
        if (!waitFor([&] { return started >= 0; }, 30000)) {
            std::fprintf(stderr, "the link behind the flood did not start a navigation\n");
            return 1;
        }
        ticker.stop();
        std::printf("flood of %d messages: longest main-thread turn %.1f ms wall (%d over 16 ms), %.1f ms CPU; all "
                    "acknowledged after %.0f ms, link behind it navigating after %.0f ms\n",
                    flood, double(longestTurn) / 1e6, longTurns, longestTurnCpu * 1e3, double(acknowledged - sent) / 1e6,
                    double(started - sent) / 1e6);
        waitFor([&] { return stoppedPath == QLatin1String("/app/a"); }, 10000);
    }

    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        const QString target = i % 2 ? QStringLiteral("/app/a") : QStringLiteral("/app/b");
        DataMessage message;
        message.from = QStringLiteral("4242");
        message.category = QStringLiteral("ir.pexal.desktop");
        message.persistentId = QStringLiteral("0:bench%%1").arg(i);
        message.appData = {{QStringLiteral("url"), http.url(target).toString()}};
        started = -1;
        stoppedPath.clear();
        const qint64 sent = clock.nsecsElapsed();
        standIn.sendMessage(message);
        if (!waitFor([&] { return started >= 0; }, 10000)) {
            std::fprintf(stderr, "message %d did not start a navigation\n", i);
            return 1;
        }
        latencies.push_back(double(started - sent) / 1e6);
        waitFor([&] { return stoppedPath == target; }, 10000);
    }
    std::printf("push message to navigation start over %zu messages: median %.2f ms, p99 %.2f ms\n",
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99));

    // Idle: the page and its engine go, so only the push client remains on
    // the main thread, whose CPU time and wake-ups are counted. The wait
    // blocks in the event loop.
    homePage.reset();
    waitFor([] { return false; }, 2000);
    const double cpuBefore = cpuSeconds();
    const long switchesBefore = voluntarySwitches();
    QEventLoop idle;
    QTimer::singleShot(idleSeconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    const double minutes = idleSeconds / 60.0;
    std::printf("idle while connected for %d s: CPU %.3f s/min, wake-ups %.1f /min\n", idleSeconds,
                (cpuSeconds() - cpuBefore) / minutes, double(voluntarySwitches() - switchesBefore) / minutes);
    services().clear();
    return 0;
}
