// Download throughput of the transfer engine against curl, both fetching the
// same large file from the same loopback server (a child process, so its
// buffers do not count against us), and the peak memory growth of our process
// during its transfer.
//
//   build/bench/download_throughput_bench [--size-mib N] [--rounds N]
//
// The file is sparse, so the server reads it at memory speed and the figures
// measure the clients: HTTP parsing, copying and writing to disk.

#include "app/downloads/download_store.h"
#include "app/downloads/download_transfer.h"
#include "demo/server/loopback_http_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace pexal;

namespace {

// Counts progress reports and keeps the success flag of the last completion; pageAlive answers
// true on every call.
class SilentEvents final : public DownloadEvents {
public:
    void progress(const QString &, double) override { ++reports; }
    void complete(const QString &, bool success, const QString &) override { ok = success; }
    bool pageAlive() const override { return true; }
    int reports = 0;
    bool ok = false;
};

// A field of /proc/self/status in KiB, or -1.
qint64 statusKiB(const QByteArray &field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:   51234 kB" gives 51234: the text after the colon, trimmed, up to the
    // first space. An unreadable file or a missing field gives -1.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Lets the peak resident size start again from the current one.
bool resetPeakRss() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing "5" to clear_refs resets the peak resident size (VmHWM) to the current
    // one. The result is true only when the file opens and the single byte is written.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// Child-process mode: serves the directory over loopback and prints the port as its first stdout
// line, flushed so the parent's waitForReadyRead sees it, then runs until killed.
int serve(const QString &directory) {
    LoopbackHttpServer server;
    server.mount("/", directory);
    // Returning 1 without printing a port makes the parent report that the server did not start.
    if (!server.listen())
        return 1;
    std::printf("%u\n", unsigned(server.port()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

struct Run {
    // -1 seconds marks a failed run; a growth of -1 means not measured, as for curl.
    double seconds = -1;
    qint64 rssGrowthKiB = -1;
};

Run runCurl(const QString &url, const QString &output) {
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    // -f makes curl exit non-zero on an HTTP error, so a failed fetch shows in the exit code; the
    // timed span includes starting the process.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), output, url});
    if (!curl.waitForFinished(10 * 60 * 1000) || curl.exitCode() != 0)
        return {};
    return {timer.nsecsElapsed() / 1e9, -1};
}

Run runOurs(const QString &url, const QString &root, qint64 size) {
    DownloadStore store(root);
    SilentEvents events;
    DownloadTransfer transfer(&store, &events);
    // The resident size is read before the peak is reset, so VmHWM minus it is the growth during
    // this transfer alone.
    const qint64 rssBefore = statusKiB("VmRSS");
    resetPeakRss();
    std::optional<bool> stored;
    QElapsedTimer timer;
    timer.start();
    // The coroutine starts at once and writes its result into `stored`. The loop below pumps
    // events, waiting up to 50 ms at a time, until the result arrives or ten minutes pass.
    auto task = [](DownloadTransfer *engine, QString target, std::optional<bool> *out) -> QCoro::Task<> {
        auto inner = engine->download(target);
        out->emplace(co_await std::move(inner));
    }(&transfer, url, &stored);
    while (!stored && timer.elapsed() < 10 * 60 * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    const double seconds = timer.nsecsElapsed() / 1e9;
    const qint64 peak = statusKiB("VmHWM");
    const auto found = store.findDownload(url);
    // A run counts only if the transfer reported success, the store has a record for the URL and
    // its file has exactly the expected size; the file is then deleted.
    if (!stored || !*stored || !found || QFileInfo(found->filePath).size() != size)
        return {};
    QFile::remove(found->filePath);
    return {seconds, peak - rssBefore};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption serveOption(QStringLiteral("serve"), QStringLiteral("Serve DIR (internal)."),
                                         QStringLiteral("DIR"));
    const QCommandLineOption sizeOption(QStringLiteral("size-mib"), QStringLiteral("File size in MiB."),
                                        QStringLiteral("N"), QStringLiteral("1024"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("Runs of each client."),
                                          QStringLiteral("N"), QStringLiteral("2"));
    parser.addOptions({serveOption, sizeOption, roundsOption});
    parser.addHelpOption();
    parser.process(app);
    // The same executable runs as the server when given --serve, so the server's memory stays
    // outside the measured process.
    if (parser.isSet(serveOption))
        return serve(parser.value(serveOption));

    const qint64 size = parser.value(sizeOption).toLongLong() * 1024 * 1024;
    // A rounds value of 0, or one that is not a number, becomes 1; the size defaults to 1024 MiB.
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    QTemporaryDir work;
    QDir(work.path()).mkpath(QStringLiteral("served"));
    QFile file(work.filePath(QStringLiteral("served/lesson.bin")));
    // resize on a fresh file extends it without writing data, giving the sparse file.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
        std::fprintf(stderr, "cannot create the %lld-byte file\n", size);
        return 1;
    }
    file.close();

    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), work.filePath("served")});
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/lesson.bin").arg(QString::fromLatin1(server.readLine().trimmed()));

    Run bestCurl, bestOurs;
    qint64 worstGrowth = 0;
    // Each round runs curl and then ours against the same server. The best time is kept for each
    // client, but the largest memory growth of ours is kept.
    for (int round = 0; round < rounds; ++round) {
        const QString curlOutput = work.filePath(QStringLiteral("curl.bin"));
        const Run curl = runCurl(url, curlOutput);
        QFile::remove(curlOutput);
        const Run ours = runOurs(url, work.filePath(QStringLiteral("store")), size);
        if (curl.seconds < 0 || ours.seconds < 0) {
            std::fprintf(stderr, "round %d failed (curl %.3f s, ours %.3f s)\n", round, curl.seconds, ours.seconds);
            server.kill();
            return 1;
        }
        std::printf("round %d: curl %.3f s, ours %.3f s, our peak RSS growth %lld KiB\n", round, curl.seconds,
                    ours.seconds, ours.rssGrowthKiB);
        if (bestCurl.seconds < 0 || curl.seconds < bestCurl.seconds)
            bestCurl = curl;
        if (bestOurs.seconds < 0 || ours.seconds < bestOurs.seconds)
            bestOurs = ours;
        worstGrowth = std::max(worstGrowth, ours.rssGrowthKiB);
    }
    server.kill();
    // Waiting after kill reaps the child before the program exits.
    server.waitForFinished();

    const double mib = double(size) / (1024 * 1024);
    std::printf("file: %.0f MiB over loopback, best of %d rounds\n", mib, rounds);
    // 1024 MiB in 2.0 s prints 512 MiB/s; a time ratio above 1 means ours took longer than curl.
    std::printf("curl: %.3f s (%.0f MiB/s)\n", bestCurl.seconds, mib / bestCurl.seconds);
    std::printf("ours: %.3f s (%.0f MiB/s)\n", bestOurs.seconds, mib / bestOurs.seconds);
    std::printf("time ratio ours/curl: %.2f\n", bestOurs.seconds / bestCurl.seconds);
    std::printf("peak RSS growth during our transfer: %.1f MiB (worst round)\n", worstGrowth / 1024.0);
    return 0;
}
