// A long real session: the home page in the real web engine against a
// loopback application whose page drives itself through hundreds of rounds.
// Each round is a navigation, a download with progress, the page's bridge
// calls (exists, content, removal, and calls with arguments of the wrong
// kind), while downloads maintenance runs on a short interval. After the
// session the whole process tree's memory and open files must be where they
// were after warm-up, within a stated margin, and the log may hold no error
// the scenario does not cause on purpose.

#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_footprint.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebEngineView>

#include <algorithm>
#include <memory>
#include <optional>

using namespace pexal;
using pexal::test::describe;
using pexal::test::footprint;
using pexal::test::Footprint;
using namespace std::chrono_literals;

namespace {

constexpr int rounds = 300;
constexpr int warmUpRounds = 100;
constexpr int warmUpWindow = 20;
// The engine's caches and session history still grow a little after
// warm-up; a leak of what a round handles (a lesson, its content as text,
// the bridge calls) would pass this within a few hundred rounds. Memory is
// the tree's own (anonymous and shared-memory pages): its proportional set
// size also moves when other programs map the same libraries, as the engine
// tests running alongside do.
constexpr double memoryGrowthFactor = 1.15;
constexpr qint64 memoryAllowanceKiB = 32 * 1024;
constexpr int fileAllowance = 8;

const QByteArray appPage = R"(<!doctype html><html><head><meta charset=utf-8></head><body><main>soak</main>
<script>
const round = Number(new URLSearchParams(location.search).get('round') || 0);
let completed = null;
window.onDownloadComplete = (url, success, reason) => { completed = {url, success, reason}; };
const settle = async (what, ms = 20000) => {
  for (let t = 0; t < ms; t += 10) { const v = what(); if (v) return v; await new Promise(r => setTimeout(r, 10)); }
  throw new Error('timed out');
};
async function run() {
  let ok = 0;
  try {
    const dm = await settle(() => window.pexalDownloadManager);
    const lesson = location.origin + '/media/lesson-' + (round % 5) + '.wav';
    dm.download(lesson, 'token');
    const done = await settle(() => completed);
    const exists = await dm.checkFileExists(lesson);
    const content = await dm.getFileContent(lesson);
    const bytes = JSON.parse(content);
    const wrongKinds = [await dm.checkFileExists(42), await dm.removeDownloadedFile({}), await dm.getFileContent([])];
    const removed = await dm.removeDownloadedFile(lesson);
    const gone = !(await dm.checkFileExists(lesson));
    ok = done.success && exists && bytes.length === 8192 + round % 5 && removed && gone &&
         JSON.stringify(wrongKinds) === '[false,false,null]' ? 1 : 0;
  } catch (e) {
    console.log('soak round failed: ' + e);
  }
  await fetch('/round-done?round=' + round + '&ok=' + ok);
  if (round < ROUNDS) location.href = '/app?round=' + (round + 1);
}
run();
</script></body></html>)";

HomePageInputs inputs() {
    return {QStringLiteral("dev-soak"), QStringLiteral("Soak Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// Where the downloads database was written, found under the test's paths.
QString downloadsRoot(const QString &base) {
    QDirIterator files(base, {QStringLiteral(".pexal_downloads_db.json")}, QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    return files.hasNext() ? QFileInfo(files.next()).absolutePath() : QString();
}

} // namespace

class SoakTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.listen()); }

    void longSessionKeepsItsFootprint() {
        services().clear();
        QTemporaryDir support;
        QVERIFY(support.isValid());
        services().paths = std::make_shared<test::FakePaths>(support.path());

        QByteArray page = appPage;
        page.replace("ROUNDS", QByteArray::number(rounds));
        m_server.route("/app", LoopbackResponse::ok(page));
        for (int i = 0; i < 5; ++i)
            m_server.route("/media/lesson-" + QByteArray::number(i) + ".wav",
                           LoopbackResponse::ok(QByteArray(8192 + i, char('a' + i)), "audio/wav"));
        QList<int> passed, failed;
        m_server.route("/round-done", [&](const LoopbackRequest &request) {
            const QUrlQuery query(QString::fromUtf8(request.query()));
            (query.queryItemValue(QStringLiteral("ok")) == QLatin1String("1") ? passed : failed)
                .append(query.queryItemValue(QStringLiteral("round")).toInt());
            return LoopbackResponse::ok("", "text/plain");
        });

        test::LogCapture log;
        Timing timing;
        timing.downloadProgressInterval = 20ms;
        timing.maintenanceInterval = 150ms;
        auto home = std::make_unique<HomePage>(inputs(), m_server.url("/app").toString(), timing);
        home->resize(900, 700);
        home->show();

        const auto reached = [&](int round) { return passed.size() + failed.size() > round; };
        QTRY_VERIFY2_WITH_TIMEOUT(reached(warmUpRounds), qPrintable(log.lines().mid(log.lines().size() - 30).join('\n')),
                                  120000);
        // The lowest footprint over a stretch of rounds: the engine's heaps
        // breathe by tens of megabytes from one moment to the next.
        Footprint warm = footprint();
        while (!reached(warmUpRounds + warmUpWindow)) {
            const Footprint now = footprint();
            warm.ownKiB = std::min(warm.ownKiB, now.ownKiB);
            warm.pssKiB = std::min(warm.pssKiB, now.pssKiB);
            warm.openFiles = std::min(warm.openFiles, now.openFiles);
            QTest::qWait(100);
        }
        // Maintenance keeps running through the session: a directory no
        // record names, planted every few dozen rounds, is gone soon after.
        int orphansCleared = 0;
        for (int r = warmUpRounds + warmUpWindow; r < rounds; r += 40) {
            QTRY_VERIFY_WITH_TIMEOUT(reached(r), 600000);
            const QString root = downloadsRoot(support.path());
            QVERIFY2(!root.isEmpty(), "no downloads database after the first rounds");
            const QString orphan = root + QStringLiteral("/z/q");
            QVERIFY(QDir().mkpath(orphan));
            QFile leftover(orphan + QStringLiteral("/leftover.wav"));
            QVERIFY(leftover.open(QIODevice::WriteOnly) && leftover.write("RIFF") == 4);
            leftover.close();
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(root + QStringLiteral("/z")), 10000);
            ++orphansCleared;
        }
        QVERIFY(orphansCleared >= 4);
        QTRY_VERIFY2_WITH_TIMEOUT(reached(rounds), qPrintable(log.lines().mid(log.lines().size() - 30).join('\n')),
                                  600000);
        // The session has ended; its last page stays. Give maintenance and the
        // last writes a moment, let the page collect its garbage, then take
        // the lowest of a few readings.
        Footprint end = footprint();
        for (int i = 0; i < 10; ++i) {
            test::evaluateNow(home->webView()->view()->page(), QStringLiteral("typeof gc === 'function' && gc()"));
            QTest::qWait(300);
            const Footprint now = footprint();
            end.ownKiB = std::min(end.ownKiB, now.ownKiB);
            end.pssKiB = std::min(end.pssKiB, now.pssKiB);
            end.openFiles = std::min(end.openFiles, now.openFiles);
        }
        qInfo().noquote() << "after warm-up:" << describe(warm) << "| after" << rounds << "rounds:" << describe(end);

        QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("rounds that failed: %1").arg(failed.size())));
        QCOMPARE(passed.size(), rounds + 1);
        int lessonRequests = 0;
        for (const LoopbackRequest &request : m_server.requests())
            lessonRequests += request.path().startsWith("/media/");
        QCOMPARE(lessonRequests, rounds + 1);

        QVERIFY2(warm.complete && end.complete, "smaps_rollup has no Pss_Anon or Pss_Shmem on this kernel");
        QVERIFY2(end.ownKiB <= qint64(warm.ownKiB * memoryGrowthFactor) + memoryAllowanceKiB,
                 qPrintable(describe(warm) + " -> " + describe(end)));
        QVERIFY2(end.openFiles <= warm.openFiles + fileAllowance, qPrintable(describe(warm) + " -> " + describe(end)));

        // Each round's three calls with arguments of the wrong kind are
        // refused with one line each; nothing else may look like trouble.
        static const QRegularExpression trouble(QStringLiteral("fail|error|exception|critical|crash|warning"),
                                                QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression refused(QStringLiteral(
            R"re(^Page bridge: handler "(checkFileExists|removeDownloadedFile|getFileContent)" failed: \1 expects )re"));
        QStringList unexpected;
        int refusals = 0;
        for (const QString &line : log.messages()) {
            if (refused.match(line).hasMatch())
                ++refusals;
            else if (trouble.match(line).hasMatch())
                unexpected.append(line);
        }
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.mid(0, 20).join('\n')));
        QCOMPARE(refusals, 3 * (rounds + 1));
        home.reset();
        services().clear();
    }

private:
    LoopbackHttpServer m_server;
};

int main(int argc, char **argv) {
    // Lets the test ask the page to collect its garbage before it measures.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --js-flags=--expose-gc");
    pexal::test::FreshEngineHome home;
    QApplication app(argc, argv);
    SoakTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "soak_test.moc"
