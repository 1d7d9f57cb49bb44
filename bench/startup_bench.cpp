// Start-up of Pexal against a bare Qt WebEngine window on the same loopback
// page, once as Qt sets it up and once with Qt Quick's software renderer (what
// Pexal picks without a GPU): time from process start to the page's load
// event, to the splash's first frame, and the whole process tree's memory
// after some idle seconds; and a later start (the home of an earlier run kept)
// with and without a network. Times are compared with the faster bare window,
// memory with the software-rendered one. Run under Xvfb and a D-Bus session,
// as root for the network namespace of the offline variant:
//   xvfb-run -a dbus-run-session build/bench/startup_bench [--first-start-only] [rounds]
//   xvfb-run -a dbus-run-session build/bench/startup_bench --timeline
// The second prints where one start of Pexal spends its time.

#include "demo/server/loopback_http_server.h"
#include "tests/support/process_footprint.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace pexal;

namespace {

// Proportional set size of a process and all its descendants, in MiB: shared
// pages are split among the processes that map them, so the sum is fair.
double treePssMiB(qint64 root) { return double(test::footprint(root).pssKiB) / 1024.0; }

// Each process of the tree with its proportional set size and the parts of
// it: anonymous memory, file pages (code, fonts) and shared memory, in MiB.
QStringList memoryByProcess(qint64 root) {
    QStringList lines;
    for (const qint64 pid : test::processTree(root)) {
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!rollup.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        QHash<QByteArray, double> mib;
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                mib[line.left(colon)] = line.mid(colon + 1).trimmed().split(' ').first().toLongLong() / 1024.0;
        }
        const QList<QByteArray> words = cmdline.readAll().split('\0');
        QString name = QFileInfo(QString::fromLocal8Bit(words.value(0))).fileName();
        for (const QByteArray &word : words)
            if (word.startsWith("--type="))
                name += u' ' + QString::fromLatin1(word.mid(7));
        lines.append(QStringLiteral("%1 MiB  (anon %2, file %3, shmem %4)  %5")
                         .arg(mib.value("Pss"), 6, 'f', 1)
                         .arg(mib.value("Pss_Anon"), 5, 'f', 1)
                         .arg(mib.value("Pss_File"), 5, 'f', 1)
                         .arg(mib.value("Pss_Shmem"), 5, 'f', 1)
                         .arg(name));
    }
    return lines;
}

struct Sample {
    double seconds = -1;       // process start -> the page's load event
    double firstRequest = -1;  // process start -> the page's request reaching the server
    double splash = -1;        // process start -> the splash's first painted frame (Pexal only)
    double memoryMiB = 0;
    QStringList timeline;      // Pexal's marks and log lines, by offset (when asked)
    QStringList memoryDetail;  // each process's share, with the timeline
};

struct RunOptions {
    QString libraryDir;
    QString home;              // kept between runs when set; a fresh one otherwise
    QStringList environment;   // NAME=value pairs added to the program's environment
    int idleMs = 4000;
    bool timeline = false;
};

// A wall-clock console timestamp ("2026-12-17T00:30:19.269623 ...") as
// microseconds since the epoch; -1 for a line without one.
qint64 consoleMicros(const QString &line) {
    if (line.size() < 26 || line.at(10) != u'T' || line.at(19) != u'.')
        return -1;
    const QDateTime at = QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (!at.isValid())
        return -1;
    return at.toMSecsSinceEpoch() * 1000 + line.mid(23, 3).toInt();
}

qint64 steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Sample runOnce(LoopbackHttpServer &server, const QString &program, const QStringList &args,
               const RunOptions &options) {
    QTemporaryDir fresh;
    const QString home = options.home.isEmpty() ? fresh.path() : options.home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    const QString tracePath = fresh.filePath(QStringLiteral("trace"));
    const QString logPath = fresh.filePath(QStringLiteral("log"));
    env.insert(QStringLiteral("PEXAL_STARTUP_TRACE"), tracePath);
    if (!options.libraryDir.isEmpty())
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), options.libraryDir);
    for (const QString &pair : options.environment)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(options.timeline ? logPath : QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    server.clearRequests();

    Sample sample;
    double requestAt = -1;
    server.route("/", [&](const LoopbackRequest &) {
        if (requestAt < 0)
            requestAt = steadyMicros();
        return LoopbackResponse::ok(QByteArrayLiteral(
            "<!doctype html><html dir=rtl><meta charset=utf-8><body><div id=root>"
            "<h1>درس‌های امروز</h1><p>یک صفحهٔ کوچک برای سنجش.</p></div>"
            "<script>addEventListener('load',()=>fetch('/loaded'))</script></body></html>"));
    });
    QElapsedTimer clock;
    const qint64 steadyStart = steadyMicros();
    const qint64 wallStart = wallMicros();
    clock.start();
    // A profiler may wrap the program: PEXAL_BENCH_WRAPPER="perf record -g -o out --".
    const QStringList wrapper = qEnvironmentVariable("PEXAL_BENCH_WRAPPER").split(u' ', Qt::SkipEmptyParts);
    if (wrapper.isEmpty())
        process.start(program, args);
    else
        process.start(wrapper.first(), wrapper.mid(1) + QStringList{program} + args);
    while (clock.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto &requests = server.requests();
        if (std::any_of(requests.begin(), requests.end(),
                        [](const LoopbackRequest &r) { return r.path() == "/loaded"; })) {
            sample.seconds = clock.nsecsElapsed() / 1e9;
            break;
        }
    }
    if (requestAt >= 0)
        sample.firstRequest = (requestAt - steadyStart) / 1e6;
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < options.idleMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    sample.memoryMiB = treePssMiB(process.processId());
    if (options.timeline)
        sample.memoryDetail = memoryByProcess(process.processId());
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);

    QList<QPair<double, QString>> events;
    QFile trace(tracePath);
    if (trace.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : trace.readAll().split('\n')) {
            const qsizetype space = line.indexOf(' ');
            if (space < 0)
                continue;
            const double at = (line.left(space).toLongLong() - steadyStart) / 1e6;
            const QString mark = QString::fromUtf8(line.mid(space + 1));
            if (mark == QLatin1String("first-frame") && sample.splash < 0)
                sample.splash = at;
            events.append({at, QStringLiteral("[mark] ") + mark});
        }
    }
    if (options.timeline) {
        QFile log(logPath);
        if (log.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromUtf8(log.readAll()).split(u'\n')) {
                const qint64 at = consoleMicros(line);
                if (at >= 0)
                    events.append({(at - wallStart) / 1e6, line.mid(27).left(110)});
            }
        if (sample.firstRequest >= 0)
            events.append({sample.firstRequest, QStringLiteral("[server] the page's request arrived")});
        events.append({sample.seconds, QStringLiteral("[server] the page's load event arrived")});
        std::stable_sort(events.begin(), events.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[at, text] : events)
            sample.timeline.append(QStringLiteral("%1 s  %2").arg(at, 7, 'f', 3).arg(text));
    }
    return sample;
}

// Whether the session's desktop asks for assistive technologies. Pexal then
// turns on the web engine's accessibility tree, which costs time at every load
// and memory; the bare windows never turn it on by themselves, so they are
// given the same switch and the comparison stays like with like.
bool desktopAccessibilityOn() {
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    message << QStringLiteral("org.a11y.Status");
    const QDBusReply<QVariantMap> reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 2000);
    return reply.isValid() && (reply.value().value(QStringLiteral("IsEnabled")).toBool() ||
                               reply.value().value(QStringLiteral("ScreenReaderEnabled")).toBool());
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// Where this program was started from, to start itself again.
QString selfPath() { return QCoreApplication::applicationFilePath(); }

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    const bool timeline = args.removeAll(QStringLiteral("--timeline")) > 0;
    const bool offlineOnly = args.removeAll(QStringLiteral("--one-offline-round")) > 0;
    // Leaves out the later starts, for quicker rounds while working on the first one.
    const bool firstStartOnly = args.removeAll(QStringLiteral("--first-start-only")) > 0;
    const int rounds = args.isEmpty() ? 5 : args.first().toInt();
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
    server.route("/loaded", LoopbackResponse::ok(QByteArray(), "text/plain"));
    const QString url = server.url(QStringLiteral("/")).toString();
    const QString bin = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/");
    const QString pexal = bin + QStringLiteral("Pexal");
    RunOptions pexalOptions;
    pexalOptions.libraryDir = QStringLiteral(LOOPBACK_ENV_LIB_DIR);
    RunOptions bareOptions;
    RunOptions softwareOptions;
    softwareOptions.environment = {QStringLiteral("QT_QUICK_BACKEND=software")};
    const QString bare = bin + QStringLiteral("bare_webengine_window");
    if (desktopAccessibilityOn()) {
        const QString accessible = QStringLiteral("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY=1");
        bareOptions.environment.append(accessible);
        softwareOptions.environment.append(accessible);
        std::printf("the desktop asks for assistive technologies: every contestant's web page is accessible\n");
    }

    // A later start: the home an earlier run left (identity, settings, the
    // engine's cache) is kept, and only the second start is timed.
    const auto laterStart = [&](RunOptions options) {
        QTemporaryDir home;
        options.home = home.path();
        options.idleMs = 1000;
        runOnce(server, pexal, {}, options);
        options.idleMs = 0;
        return runOnce(server, pexal, {}, options);
    };

    if (offlineOnly) {
        // Started by the offline variant inside a namespace with loopback only.
        const Sample later = laterStart(pexalOptions);
        std::printf("offline-seconds %.6f\n", later.seconds);
        return 0;
    }

    if (timeline) {
        // One warm-up start, so the timeline does not show a cold disk.
        runOnce(server, pexal, {}, pexalOptions);
        RunOptions traced = pexalOptions;
        traced.timeline = true;
        RunOptions bareTraced = softwareOptions;
        bareTraced.timeline = true;
        const Sample floor = runOnce(server, bare, {url}, bareTraced);
        const Sample sample = runOnce(server, pexal, {}, traced);
        std::printf("bare window with the software renderer, process start = 0:\n%s\n",
                    qPrintable(floor.timeline.join(u'\n')));
        std::printf("Pexal, process start = 0:\n%s\n", qPrintable(sample.timeline.join(u'\n')));
        std::printf("memory after %d s idle, bare window with the software renderer (%.0f MiB):\n%s\n",
                    traced.idleMs / 1000, floor.memoryMiB, qPrintable(floor.memoryDetail.join(u'\n')));
        std::printf("memory after %d s idle, Pexal (%.0f MiB):\n%s\n", traced.idleMs / 1000, sample.memoryMiB,
                    qPrintable(sample.memoryDetail.join(u'\n')));
        return 0;
    }

    QList<double> bareTimes, bareMemory, softwareTimes, softwareMemory, pexalTimes, pexalMemory, splashTimes;
    QList<double> bareRequests, softwareRequests, pexalRequests, onlineLater, offlineLater;
    for (int i = 0; i < rounds; ++i) {
        // Alternate so drift on a busy machine hits all alike.
        const Sample plain = runOnce(server, bare, {url}, bareOptions);
        const Sample software = runOnce(server, bare, {url}, softwareOptions);
        const Sample first = runOnce(server, pexal, {}, pexalOptions);
        double laterSeconds = -1, offlineSeconds = -1;
        if (!firstStartOnly) {
            laterSeconds = laterStart(pexalOptions).seconds;
            // The same later start with no network but loopback: this program
            // again, inside a network namespace of its own.
            QProcess offline;
            offline.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            offline.start(QStringLiteral("unshare"),
                          {QStringLiteral("--net"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                           QStringLiteral("ip link set lo up && exec \"$0\" --one-offline-round"), selfPath()});
            offline.waitForFinished(180000);
            const QByteArray answer = offline.readAllStandardOutput();
            const qsizetype at = answer.indexOf("offline-seconds ");
            offlineSeconds = at < 0 ? -1 : answer.mid(at + 16).trimmed().toDouble();
        }

        std::printf("round %d: bare %.3f s %.0f MiB | bare, software renderer %.3f s %.0f MiB | pexal %.3f s "
                    "(splash %.3f s) %.0f MiB | later start %.3f s, offline %.3f s\n",
                    i + 1, plain.seconds, plain.memoryMiB, software.seconds, software.memoryMiB, first.seconds,
                    first.splash, first.memoryMiB, laterSeconds, offlineSeconds);
        std::fflush(stdout);
        bareTimes.append(plain.seconds);
        bareMemory.append(plain.memoryMiB);
        bareRequests.append(plain.firstRequest);
        softwareTimes.append(software.seconds);
        softwareMemory.append(software.memoryMiB);
        softwareRequests.append(software.firstRequest);
        pexalTimes.append(first.seconds);
        pexalMemory.append(first.memoryMiB);
        pexalRequests.append(first.firstRequest);
        splashTimes.append(first.splash);
        onlineLater.append(laterSeconds);
        offlineLater.append(offlineSeconds);
    }
    const auto verdict = [](bool met) { return met ? "met" : "SHORT"; };
    const double bt = median(bareTimes), swt = median(softwareTimes), pt = median(pexalTimes);
    const double floor = std::min(bt, swt);
    const double swm = median(softwareMemory), pm = median(pexalMemory);
    const double st = median(splashTimes);
    std::printf("median start to the page's request: bare %.3f s, bare with the software renderer %.3f s, pexal %.3f s\n",
                median(bareRequests), median(softwareRequests), median(pexalRequests));
    if (!firstStartOnly) {
        const double on = median(onlineLater), off = median(offlineLater);
        std::printf("median later start (kept home) to load: online %.3f s, offline %.3f s, ratio %.2f "
                    "(target <= 1.10: %s)\n",
                    on, off, off / on, verdict(off / on <= 1.10));
    }
    std::printf("median tree memory (PSS) after %d s idle: bare %.0f MiB, bare with the software renderer %.0f MiB, "
                "pexal %.0f MiB, ratio to the software-rendered one %.2f (target <= 1.03: %s)\n",
                pexalOptions.idleMs / 1000, median(bareMemory), swm, pm, pm / swm, verdict(pm / swm <= 1.03));
    std::printf("median start to the splash's first frame: %.3f s, ratio to the faster bare window's load %.2f "
                "(target <= 0.50: %s)\n",
                st, st / floor, verdict(st / floor <= 0.50));
    std::printf("median start to load: bare %.3f s (%.2f), bare with the software renderer %.3f s (%.2f), "
                "pexal %.3f s (%.2f); ratios to the faster bare window (pexal's target <= 1.15: %s)\n",
                bt, bt / floor, swt, swt / floor, pt, pt / floor, verdict(pt / floor <= 1.15));
    return 0;
}
