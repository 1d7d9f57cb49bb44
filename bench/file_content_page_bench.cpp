// A stored lesson delivered to the page: "getFileContent" from the handler to
// a parsed array of byte values in a real page of the real web engine, for
// 10 MiB, 100 MiB and the largest size that still works. For each size: the
// time the page waited for the text, the time it took to parse it, the
// longest stall of the UI thread (a 1 ms timer heartbeat), and the peak
// resident memory of our process and of the engine's processes.
//
// Run under Xvfb with the usual web engine flags:
//   xvfb-run -a build/bench/file_content_page_bench [--sizes 10,100,120,...]
//
// The files hold random bytes, like compressed media: their JSON text takes
// about 3.6 characters per byte.

#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/process_footprint.h"
#include "app/downloads/download_store.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>
#include <memory>
#include <optional>

using namespace pexal;
using namespace std::chrono_literals;

namespace {

class BenchPaths final : public PathService {
public:
    // Both service directories sit under the temporary root that main passes in, so every file the
    // app stores during the run lands in a directory that is deleted at exit.
    explicit BenchPaths(QString root) : m_root(std::move(root)) {}
    Expected<QString> supportDirectory() override { return m_root; }
    Expected<QString> documentsDirectory() override { return m_root + QStringLiteral("/Documents"); }

private:
    QString m_root;
};

// Large answers take long in the page: wait up to a minute.
QVariant evaluateNow(QWebEnginePage *page, const QString &script, int timeoutMs = 60000) {
    return pexal::test::evaluateNow(page, script, timeoutMs);
}


using pexal::test::processTree;

// Reads one field of /proc/PID/status as KiB. For a line such as "VmRSS:   51200 kB", it drops the
// name and colon, trims, and takes the first space-separated token, giving 51200. It answers 0
// when the file cannot be opened, when the field is absent, or when the token does not parse.
qint64 statusKiB(qint64 pid, const QByteArray &field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Writing "5" to clear_refs makes the Linux kernel reset the process's peak resident size (VmHWM)
// to its current size. A later VmHWM read then covers only this measurement. Processes whose file
// cannot be opened for writing are skipped without notice, and their peak keeps its older value.
void resetPeaks(const QList<qint64> &pids) {
    for (qint64 pid : pids) {
        QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
        if (refs.open(QIODevice::WriteOnly))
            refs.write("5");
    }
}

// Writes `size` random bytes and answers the sum of their values mod 2^32.
std::optional<quint32> writeRandomFile(const QString &path, qint64 size) {
    // Creates the download's two-level directory first, since opening the file would fail without
    // it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return std::nullopt;
    // The fixed seed gives every file the same leading bytes. The sum is still recomputed for each
    // file, because sizes differ.
    QRandomGenerator random(42);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    quint32 sum = 0;
    for (qint64 written = 0; written < size;) {
        // Only the last block can be partial. For 1.5 MiB, the second pass has length 524288. The
        // whole block is still filled, but only `length` bytes are summed and written.
        const qint64 length = std::min<qint64>(block.size(), size - written);
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        // quint32 arithmetic wraps, which gives the mod 2^32 sum that the page reproduces with `%
        // 4294967296`.
        for (qint64 i = 0; i < length; ++i)
            sum += quint8(block[i]);
        if (file.write(block.constData(), length) != length)
            return std::nullopt;
        written += length;
    }
    return sum;
}

// The MiB figures are sums over processes, and each process's KiB is divided by 1024 before
// adding. The text, parse and total times stay zero unless `ok` is set, except totalMs, which is
// always filled.
struct Measured {
    bool ok = false;
    QString error;
    double totalMs = 0;
    double textMs = 0;
    double parseMs = 0;
    qint64 longestStallMs = 0;
    qint64 ourPeakMiB = 0;
    qint64 enginePeakMiB = 0;
    qint64 ourBaseMiB = 0;
    qint64 engineBaseMiB = 0;
};

// Runs one size end to end. It records baseline memory, starts the heartbeat, and starts the fetch
// in the page without waiting on it. It then polls for the page's answer and checks the byte count
// and sum against the file.
Measured measure(QWebEnginePage *page, const QString &url, qint64 size, quint32 sum) {
    Measured out;
    const QList<qint64> pids = processTree();
    const qint64 self = QCoreApplication::applicationPid();
    for (qint64 pid : pids)
        (pid == self ? out.ourBaseMiB : out.engineBaseMiB) += statusKiB(pid, "VmRSS") / 1024;
    resetPeaks(pids);

    QElapsedTimer heartbeat;
    heartbeat.start();
    qint64 last = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    // Each timeout compares the current time with the previous tick. A 1 ms timer that fires 40 ms
    // after the last one records a 40 ms stall. The first gap is measured from the start of the
    // heartbeat.
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 now = heartbeat.elapsed();
        out.longestStallMs = std::max(out.longestStallMs, now - last);
        last = now;
    });
    beat.start(1);

    const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    QElapsedTimer total;
    total.start();
    // The script returns true at once and leaves the result in window.__r as a JSON string, so
    // this call never blocks on the transfer itself.
    evaluateNow(page, QStringLiteral(R"js(
        window.__r = undefined;
        (function () {
          const t0 = performance.now();
          window.pexalDownloadManager.getFileContent(%1).then(text => {
            const t1 = performance.now();
            let bytes = null;
            try { bytes = JSON.parse(text); } catch (e) { window.__r = JSON.stringify({error: String(e)}); return; }
            const t2 = performance.now();
            if (!Array.isArray(bytes)) {
              window.__r = JSON.stringify({error: 'not an array: ' + String(text).slice(0, 40)});
              return;
            }
            let sum = 0;
            for (let i = 0; i < bytes.length; ++i) sum = (sum + bytes[i]) % 4294967296;
            window.__r = JSON.stringify({length: bytes.length, sum: sum, textMs: t1 - t0, parseMs: t2 - t1});
          });
        })();
        true;)js").arg(literal));
    QJsonObject result;
    bool rendererGone = false;
    // If the renderer dies, window.__r can never appear, so the flag ends the poll early and keeps
    // the reason.
    QMetaObject::Connection crash = QObject::connect(
        page, &QWebEnginePage::renderProcessTerminated, [&](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
            rendererGone = true;
            out.error = QStringLiteral("the page's renderer ended (status %1, exit code %2)").arg(int(status)).arg(code);
        });
    // Polls for at most ten minutes. Processing events for up to 50 ms between polls keeps the
    // heartbeat timer running while the page works.
    while (!rendererGone && total.elapsed() < 10 * 60 * 1000) {
        const QVariant value = evaluateNow(page, QStringLiteral("window.__r"));
        // Only a string counts as an answer. While the fetch runs, window.__r is undefined.
        if (value.typeId() == QMetaType::QString) {
            result = QJsonDocument::fromJson(value.toString().toUtf8()).object();
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    out.totalMs = total.nsecsElapsed() / 1e6;
    beat.stop();
    // The process tree is read again, so engine processes started during the run are included in
    // the peak.
    for (qint64 pid : processTree())
        (pid == self ? out.ourPeakMiB : out.enginePeakMiB) += statusKiB(pid, "VmHWM") / 1024;
    QObject::disconnect(crash);
    if (rendererGone) {
        // out.error says how
    } else if (result.isEmpty()) {
        out.error = QStringLiteral("no answer");
    } else if (result.contains("error")) {
        out.error = result["error"].toString();
    } else if (result["length"].toInteger() != size || quint32(result["sum"].toInteger()) != sum) {
        out.error = QStringLiteral("wrong bytes: %1 of %2").arg(result["length"].toInteger()).arg(size);
    } else {
        out.ok = true;
        out.textMs = result["textMs"].toDouble();
        out.parseMs = result["parseMs"].toDouble();
    }
    // Lets the page drop the array before the next size.
    evaluateNow(page, QStringLiteral("window.__r = undefined; true"));
    return out;
}

} // namespace

int main(int argc, char **argv) {
    pexal::test::FreshEngineHome home;
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption sizesOption(QStringLiteral("sizes"), QStringLiteral("Sizes in MiB, in order."),
                                         QStringLiteral("LIST"), QStringLiteral("10,100,120,130,140,145,150,200"));
    parser.addOption(sizesOption);
    parser.addHelpOption();
    parser.process(app);

    QTemporaryDir support;
    // Points the app's path service at the temporary root. The same root is later used to place
    // each lesson file.
    services().paths = std::make_shared<BenchPaths>(support.path());
    LoopbackHttpServer server;
    server.listen();
    server.route("/app", LoopbackResponse::ok("<!doctype html><html><body><main>lessons</main></body></html>"));
    HomePage page(HomePageInputs{"dev", "bench", "1.0", "desktop", "linux", "Debian"}, server.url("/app").toString());
    page.resize(800, 600);
    page.show();
    QWebEnginePage *webPage = nullptr;
    QElapsedTimer ready;
    ready.start();
    // Waits up to a minute for the page to expose the download manager object. Until the view
    // exists, webPage stays null.
    while (ready.elapsed() < 60000) {
        webPage = page.webView()->view() ? page.webView()->view()->page() : nullptr;
        if (webPage && evaluateNow(webPage, "typeof window.pexalDownloadManager").toString() == "object")
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    if (!webPage) {
        std::fprintf(stderr, "the page did not come up\n");
        return 1;
    }

    std::printf("%8s %9s %9s %9s %10s %10s %12s  %s\n", "MiB", "total ms", "text ms", "parse ms", "UI stall",
                "our peak", "engine peak", "result");
    qint64 largest = 0;
    bool sawFailure = false;
    for (const QString &entry : parser.value(sizesOption).split(',')) {
        const qint64 mib = entry.toLongLong();
        // Sizes are in MiB. The entry "10" gives 10485760 bytes, written as ten 1 MiB blocks.
        const qint64 size = mib * 1024 * 1024;
        const QString url = server.url(QStringLiteral("/media/lesson-%1.bin").arg(mib)).toString();
        // Places the file where the store's naming helpers put a download of this URL under the
        // support root.
        const auto name = storedFileName(url);
        const QString path = downloadFileDirectory(support.path(), name->firstLevel, name->secondLevel) + '/' +
                             name->hashedName;
        const auto sum = writeRandomFile(path, size);
        if (!sum) {
            std::fprintf(stderr, "cannot write %lld MiB\n", mib);
            return 1;
        }
        const Measured m = measure(webPage, url, size, *sum);
        // Removes each file after its run, so only one size occupies disk at a time.
        QFile::remove(path);
        std::printf("%8lld %9.0f %9.0f %9.0f %8lld ms %6lld MiB %8lld MiB  %s\n", mib, m.totalMs, m.textMs, m.parseMs,
                    m.longestStallMs, m.ourPeakMiB, m.enginePeakMiB,
                    m.ok ? "ok" : qPrintable(QStringLiteral("FAILED: ") + m.error));
        std::printf("%8s (before: ours %lld MiB, engine %lld MiB)\n", "", m.ourBaseMiB, m.engineBaseMiB);
        std::fflush(stdout);
        // Sizes are tried in the given order and the loop stops at the first failure. `largest` is
        // therefore the last size that succeeded before any failure, and the exit status stays 0
        // either way.
        if (m.ok && !sawFailure)
            largest = mib;
        if (!m.ok) {
            sawFailure = true;
            break;
        }
    }
    std::printf("largest size delivered: %lld MiB\n", largest);
    std::fflush(stdout);
    return 0;
}
