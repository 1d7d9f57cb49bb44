// Start-up of Pexal against a bare Qt WebEngine window on the same loopback
// page: time from process start to the page's load event, and the whole
// process tree's memory after some idle seconds. Run under Xvfb:
//   xvfb-run -a build/bench/startup_bench [rounds]

#include "demo/server/loopback_http_server.h"
#include "tests/support/process_footprint.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>

using namespace pexal;

namespace {

// Proportional set size of a process and all its descendants, in MiB: shared
// pages are split among the processes that map them, so the sum is fair.
double treePssMiB(qint64 root) { return double(test::footprint(root).pssKiB) / 1024.0; }

struct Sample {
    double seconds = -1;
    double memoryMiB = 0;
};

Sample runOnce(LoopbackHttpServer &server, const QString &program, const QStringList &args,
               const QString &libraryDir, int idleMs) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/.cache"));
    if (!libraryDir.isEmpty())
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryDir);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    server.clearRequests();

    Sample sample;
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    while (clock.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto &requests = server.requests();
        if (std::any_of(requests.begin(), requests.end(),
                        [](const LoopbackRequest &r) { return r.path() == "/loaded"; })) {
            sample.seconds = clock.nsecsElapsed() / 1e9;
            break;
        }
    }
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < idleMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    sample.memoryMiB = treePssMiB(process.processId());
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
    return sample;
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 5;
    const int idleMs = 4000;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");

    LoopbackHttpServer server;
    if (!server.listen(PEXAL_TEST_PORT)) {
        std::fprintf(stderr, "cannot listen on %d: %s\n", PEXAL_TEST_PORT, qPrintable(server.errorString()));
        return 1;
    }
    // The page reports its load event back, so both programs are timed the
    // same way, from outside.
    server.route("/", LoopbackResponse::ok(QByteArrayLiteral(
                          "<!doctype html><html dir=rtl><meta charset=utf-8><body><div id=root>"
                          "<h1>درس‌های امروز</h1><p>یک صفحهٔ کوچک برای سنجش.</p></div>"
                          "<script>addEventListener('load',()=>fetch('/loaded'))</script></body></html>")));
    server.route("/loaded", LoopbackResponse::ok(QByteArray(), "text/plain"));
    const QString url = server.url(QStringLiteral("/")).toString();
    const QString bin = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/");

    QList<double> bareTimes, bareMemory, pexalTimes, pexalMemory;
    for (int i = 0; i < rounds; ++i) {
        // Alternate so drift on a busy machine hits both alike.
        const Sample bare = runOnce(server, bin + QStringLiteral("bare_webengine_window"), {url}, {}, idleMs);
        const Sample pexal = runOnce(server, bin + QStringLiteral("Pexal"), {}, QStringLiteral(LOOPBACK_ENV_LIB_DIR),
                                     idleMs);
        std::printf("round %d: bare %.3f s %.0f MiB | pexal %.3f s %.0f MiB\n", i + 1, bare.seconds,
                    bare.memoryMiB, pexal.seconds, pexal.memoryMiB);
        std::fflush(stdout);
        bareTimes.append(bare.seconds);
        bareMemory.append(bare.memoryMiB);
        pexalTimes.append(pexal.seconds);
        pexalMemory.append(pexal.memoryMiB);
    }
    const double bt = median(bareTimes), pt = median(pexalTimes), bm = median(bareMemory), pm = median(pexalMemory);
    std::printf("median start to load: bare %.3f s, pexal %.3f s, ratio %.2f (target <= 1.15)\n", bt, pt, pt / bt);
    std::printf("median tree memory (PSS) after %d s idle: bare %.0f MiB, pexal %.0f MiB, ratio %.2f (target <= 1.10)\n",
                idleMs / 1000, bm, pm, pm / bm);
    return 0;
}
