// Soak: one bounded session of the real home page (real web engine, real
// loopback server) that the page drives itself: every cycle downloads a
// lesson, checks it, reads it back through the bridge, removes it and
// navigates to the next cycle, while maintenance runs on a short interval.
// Whole-tree memory (this process and the engine's processes) and open file
// descriptors at the end must stay within a stated margin of their values
// after warm-up, and the log may hold no error line.

#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/platform_services.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <unistd.h>

using namespace pexal;
using namespace std::chrono_literals;

namespace {

constexpr int warmUpCycles = 40;
constexpr int totalCycles = 240;
// Stated margins: the engine's caches settle during warm-up; what grows
// after it by more than this is a leak.
constexpr double memoryMargin = 0.25;
constexpr int descriptorMargin = 8;

// Each cycle: download, check, read back, remove, then the next page. At the
// warm-up mark and at the end the page rests until the test says go.
const QByteArray cyclePage = R"(<!doctype html><html><head><meta charset=utf-8></head><body><main>soak</main>
<script>
(async function () {
  const cycle = Number(new URLSearchParams(location.search).get('cycle') || 0);
  for (let i = 0; i < 400 && !window.pexalDownloadManager; ++i) await new Promise(r => setTimeout(r, 10));
  const dm = window.pexalDownloadManager;
  const url = location.origin + '/lessons/' + cycle + '.mp3?sig=' + cycle;
  const done = new Promise(resolve => { window.onDownloadComplete = (u, ok) => { if (u === url) resolve(ok); }; });
  dm.download(url, 't');
  const downloaded = await done;
  const stored = await dm.checkFileExists(url);
  const content = await dm.getFileContent(url);
  const removed = await dm.removeDownloadedFile(url);
  const ok = downloaded && stored && typeof content === 'string' && content.length > 1000 && removed;
  const next = cycle + 1;
  const target = (next === )" + QByteArray::number(warmUpCycles) + R"( || next === )" +
                           QByteArray::number(totalCycles) + R"() ? '/rest' : '/app';
  location.href = target + '?cycle=' + next + '&ok=' + ok;
})();
</script></body></html>)";

const QByteArray restPage = R"(<!doctype html><html><body><main>rest</main><script>
(async function () {
  const cycle = new URLSearchParams(location.search).get('cycle');
  for (;;) {
    const answer = await fetch('/go').then(r => r.text()).catch(() => '');
    if (answer === 'go') { location.href = '/app?cycle=' + cycle; return; }
    await new Promise(r => setTimeout(r, 100));
  }
})();
</script></body></html>)";

QList<pid_t> processTree(pid_t root) {
    QList<pid_t> tree{root};
    for (qsizetype i = 0; i < tree.size(); ++i) {
        const QString children = QStringLiteral("/proc/%1/task/%1/children").arg(tree.at(i));
        QFile file(children);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &child : file.readAll().split(' '))
            if (!child.trimmed().isEmpty())
                tree.append(child.trimmed().toInt());
    }
    return tree;
}

// Proportional set size of the whole tree, in KiB: shared pages counted once.
qint64 treeMemoryKiB() {
    qint64 total = 0;
    for (pid_t pid : processTree(getpid())) {
        QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.startsWith("Pss:"))
                total += line.mid(4).trimmed().split(' ').first().toLongLong();
    }
    return total;
}

int openDescriptors() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries |
                                                                          QDir::System).size());
}

HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Soak Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

} // namespace

class SessionSoakTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void boundedSessionKeepsMemoryAndDescriptors() {
        QTemporaryDir support;
        services().clear();
        services().paths = std::make_shared<test::FakePaths>(support.path());
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        const QByteArray lesson(64 * 1024, 'x');
        server.route("/app", LoopbackResponse::ok(cyclePage));
        server.route("/rest", LoopbackResponse::ok(restPage));
        bool go = false;
        server.route("/go", [&go](const LoopbackRequest &) { return LoopbackResponse::ok(go ? "go" : "wait"); });
        for (int cycle = 0; cycle < totalCycles; ++cycle)
            server.route("/lessons/" + QByteArray::number(cycle) + ".mp3", LoopbackResponse::ok(lesson, "audio/mpeg"));

        Timing timing;
        timing.maintenanceInterval = 300ms;
        timing.downloadRetryBase = 20ms;
        test::LogCapture log;
        auto home = std::make_unique<HomePage>(inputs(), server.url("/app").toString(), timing);
        home->resize(800, 600);
        home->show();

        const auto reached = [&server](int cycle) {
            for (const LoopbackRequest &request : server.requests())
                if (request.path() == "/rest" &&
                    QUrlQuery(QString::fromUtf8(request.query())).queryItemValue("cycle") == QString::number(cycle))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(reached(warmUpCycles), 300000);
        QTest::qWait(1500);
        const qint64 warmMemory = treeMemoryKiB();
        const int warmDescriptors = openDescriptors();
        go = true;
        QTRY_VERIFY_WITH_TIMEOUT(server.requests().last().path() == "/app", 10000);
        go = false;
        QTRY_VERIFY_WITH_TIMEOUT(reached(totalCycles), 600000);
        QTest::qWait(1500);
        const qint64 endMemory = treeMemoryKiB();
        const int endDescriptors = openDescriptors();

        int failedCycles = 0, cycles = 0;
        for (const LoopbackRequest &request : server.requests()) {
            const QUrlQuery query(QString::fromUtf8(request.query()));
            if (query.hasQueryItem("ok")) {
                ++cycles;
                failedCycles += query.queryItemValue("ok") == "true" ? 0 : 1;
            }
        }
        qInfo("soak: %d cycles; tree memory %lld KiB after warm-up, %lld KiB at the end (%+.1f%%); "
              "descriptors %d -> %d",
              cycles, static_cast<long long>(warmMemory), static_cast<long long>(endMemory),
              100.0 * (endMemory - warmMemory) / warmMemory, warmDescriptors, endDescriptors);
        QCOMPARE(cycles, totalCycles);
        QCOMPARE(failedCycles, 0);
        QVERIFY2(endMemory <= warmMemory * (1 + memoryMargin), "whole-tree memory grew beyond the margin");
        QVERIFY2(endDescriptors <= warmDescriptors + descriptorMargin, "open descriptors grew beyond the margin");
        QStringList errors;
        for (const QString &line : log.messages())
            if (line.contains(QLatin1String("rror")) || line.contains(QLatin1String("failed")))
                errors.append(line);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
        home.reset();
        services().clear();
    }
};

QTEST_MAIN(SessionSoakTest)
#include "session_soak_test.moc"
