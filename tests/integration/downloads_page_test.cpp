// Offline downloads as the web application meets them: a real page in the
// real web engine calls window.pexalDownloadManager, hears progress and
// completion through its own callbacks, reads the stored lesson back through
// "getFileContent" and removes it; the file comes from a loopback server.

#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "app/ui/components/downloads_window.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"
#include "tests/support/fakes/fake_platform_services.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <memory>
#include <optional>

using namespace pexal;
using pexal::test::evaluateNow;
using namespace std::chrono_literals;

namespace {

// The page records what the application tells it, in order.
const QByteArray appPage = R"(<!doctype html><html><head><meta charset=utf-8></head><body><main>lessons</main>
<script>
window.__events = [];
window.onDownloadProgress = function (url, fraction) {
  window.__events.push({ kind: 'progress', url: url, fraction: fraction, args: arguments.length });
};
window.onDownloadComplete = function (url, success, reason) {
  window.__events.push({ kind: 'complete', url: url, success: success, reason: reason, args: arguments.length });
};
window.addEventListener('pexal-download-removed', function (event) {
  window.__events.push({ kind: 'removed', url: event.detail.url });
});
</script></body></html>)";

HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}


// The page's answers as JSON text; an undefined one reads "<undefined>".
QString awaitInPage(QWebEnginePage *page, const QString &expression, int timeoutMs = 30000) {
    return test::awaitInPage(page, expression, timeoutMs, QStringLiteral("'<undefined>'"));
}

QJsonArray pageEvents(QWebEnginePage *page) {
    return QJsonDocument::fromJson(evaluateNow(page, "JSON.stringify(window.__events)").toString().toUtf8()).array();
}

} // namespace

class DownloadsPageTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.listen()); }
    void init() {
        services().clear();
        QVERIFY(m_support.emplace().isValid());
        services().paths = std::make_shared<test::FakePaths>(m_support->path());
        m_server.clearRequests();
    }
    void cleanup() {
        services().clear();
        m_support.reset();
    }

    void downloadPlayBackAndRemove();
    void callsThatFailResolveWithFallbacks();
    void showDownloadsOpensOneWindow();
    void removalInTheWindowReachesThePage();

private:
    // The home page on the loopback application, once its page API is there.
    std::unique_ptr<HomePage> openHomePage() {
        Timing timing;
        timing.downloadProgressInterval = 60ms;
        timing.downloadRetryBase = 20ms;
        m_server.route("/app", LoopbackResponse::ok(appPage));
        auto home = std::make_unique<HomePage>(inputs(), m_server.url("/app").toString(), timing);
        home->resize(900, 700);
        home->show();
        QWebEnginePage *page = home->webView()->view() ? home->webView()->view()->page() : nullptr;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            page = home->webView()->view() ? home->webView()->view()->page() : nullptr;
            if (page && evaluateNow(page, "typeof window.pexalDownloadManager").toString() == "object")
                break;
            QTest::qWait(50);
        }
        return home;
    }

    int requestsFor(const QByteArray &path) const {
        return static_cast<int>(std::count_if(m_server.requests().begin(), m_server.requests().end(),
                                              [&](const LoopbackRequest &r) { return r.path() == path; }));
    }

    LoopbackHttpServer m_server;
    std::optional<QTemporaryDir> m_support;
};

void DownloadsPageTest::downloadPlayBackAndRemove() {
    // Large enough that the JSON text of the answer crosses the page bridge
    // in several parts, slow enough for several progress reports.
    constexpr qint64 size = 600 * 1024;
    m_server.route("/media/lesson-1.wav", LoopbackResponse::slowBody(size, 24 * 1024, 25));
    auto home = openHomePage();
    QWebEnginePage *page = home->webView()->view()->page();
    QCOMPARE(evaluateNow(page, "typeof window.pexalDownloadManager").toString(), QString("object"));
    QCOMPARE(evaluateNow(page, "JSON.stringify(window.__pexalOfflineMediaServerConfig)").toString(), QString("null"));

    // A URL that would break out of a naively quoted script argument.
    const QString url = m_server.url("/media/lesson-1.wav?name=it's%22").toString();
    const QString urlLiteral = QString::fromUtf8(QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    QCOMPARE(evaluateNow(page, QStringLiteral("window.pexalDownloadManager.download(%1, 'token'); 'sent'").arg(urlLiteral))
                 .toString(),
             QString("sent"));
    QTRY_VERIFY_WITH_TIMEOUT(!pageEvents(page).isEmpty() && pageEvents(page).last().toObject()["kind"] == QString("complete"), 30000);

    const QJsonArray events = pageEvents(page);
    const QJsonObject done = events.last().toObject();
    QCOMPARE(done["url"].toString(), url);
    QCOMPARE(done["success"].toBool(), true);
    QCOMPARE(done["args"].toInt(), 2);
    QVERIFY2(events.size() >= 3, qPrintable(QJsonDocument(events).toJson()));
    double previous = 0;
    for (qsizetype i = 0; i + 1 < events.size(); ++i) {
        const QJsonObject progress = events[i].toObject();
        QCOMPARE(progress["kind"].toString(), QString("progress"));
        QCOMPARE(progress["url"].toString(), url);
        QVERIFY(progress["fraction"].toDouble() > previous && progress["fraction"].toDouble() <= 1);
        previous = progress["fraction"].toDouble();
    }
    QCOMPARE(requestsFor("/media/lesson-1.wav"), 1);

    // Played back offline: the page parses the text into the stored bytes.
    const QString check = QStringLiteral(
        "window.pexalDownloadManager.getFileContent(%1).then(text => {"
        "  const bytes = JSON.parse(text);"
        "  let wrong = 0;"
        "  for (let i = 0; i < bytes.length; ++i) if (bytes[i] !== 97 + i % 26) ++wrong;"
        "  return {type: typeof text, length: bytes.length, wrong: wrong};"
        "})").arg(urlLiteral);
    const QJsonObject content = QJsonDocument::fromJson(awaitInPage(page, check).toUtf8()).object()["value"].toObject();
    QCOMPARE(content["type"].toString(), QString("string"));
    QCOMPARE(content["length"].toInteger(), size);
    QCOMPARE(content["wrong"].toInt(), 0);

    // Asked again, it is already there.
    evaluateNow(page, QStringLiteral("window.__events = []; window.pexalDownloadManager.download(%1, 'token')").arg(urlLiteral));
    QTRY_COMPARE_WITH_TIMEOUT(pageEvents(page).size(), 1, 10000);
    QCOMPARE(pageEvents(page)[0].toObject()["reason"].toString(), QString("exists"));

    QCOMPARE(awaitInPage(page, QStringLiteral("window.pexalDownloadManager.checkFileExists(%1)").arg(urlLiteral)),
             QString("{\"value\":true}"));
    QCOMPARE(awaitInPage(page, QStringLiteral("window.pexalDownloadManager.removeDownloadedFile(%1)").arg(urlLiteral)),
             QString("{\"value\":true}"));
    QCOMPARE(awaitInPage(page, QStringLiteral("window.pexalDownloadManager.removeDownloadedFile(%1)").arg(urlLiteral)),
             QString("{\"value\":false}"));
    QCOMPARE(awaitInPage(page, QStringLiteral("window.pexalDownloadManager.getFileContent(%1)").arg(urlLiteral)),
             QString("{\"value\":\"null\"}"));
    QCOMPARE(requestsFor("/media/lesson-1.wav"), 1);
}

void DownloadsPageTest::callsThatFailResolveWithFallbacks() {
    m_server.route("/media/lesson-2.wav", LoopbackResponse::ok("RIFF"));
    auto home = openHomePage();
    QWebEnginePage *page = home->webView()->view()->page();
    const QString url = m_server.url("/media/lesson-2.wav").toString();

    // Arguments of the wrong kind reject the bridge call: the page API turns
    // that into its fallback value.
    QCOMPARE(awaitInPage(page, "window.pexalDownloadManager.checkFileExists(42)"), QString("{\"value\":false}"));
    QCOMPARE(awaitInPage(page, "window.pexalDownloadManager.removeDownloadedFile({})"), QString("{\"value\":false}"));
    QCOMPARE(awaitInPage(page, "window.pexalDownloadManager.getFileContent(42)"), QString("{\"value\":null}"));
    QCOMPARE(awaitInPage(page, "window.pexalDownloadManager.showDownloads()"), QString("{\"value\":\"<undefined>\"}"));

    // Without a token nothing is fetched and the page is not told.
    evaluateNow(page, QStringLiteral("window.pexalDownloadManager.download('%1')").arg(url));
    QTest::qWait(500);
    QVERIFY(pageEvents(page).isEmpty());
    QCOMPARE(requestsFor("/media/lesson-2.wav"), 0);

    // Injecting again on the same document leaves one working object.
    QCOMPARE(evaluateNow(page, downloadManagerScript()).toString(), QString("ok"));
    QCOMPARE(evaluateNow(page, downloadManagerScript()).toString(), QString("ok"));
    QCOMPARE(awaitInPage(page, QStringLiteral("window.pexalDownloadManager.checkFileExists('%1')").arg(url)),
             QString("{\"value\":false}"));
}

void DownloadsPageTest::showDownloadsOpensOneWindow() {
    m_server.route("/media/lesson-3.wav", LoopbackResponse::ok("RIFF lesson three"));
    auto home = openHomePage();
    QWebEnginePage *page = home->webView()->view()->page();
    const QString url = m_server.url("/media/lesson-3.wav").toString();
    // The page names the lesson as it downloads it.
    evaluateNow(page, QStringLiteral("window.pexalDownloadManager.download('%1', 't', '%2')")
                          .arg(url, QString::fromUtf8("درس سوم")));
    QTRY_VERIFY_WITH_TIMEOUT(!pageEvents(page).isEmpty(), 15000);
    QVERIFY(!home->downloadsWindow());

    evaluateNow(page, "window.pexalDownloadManager.showDownloads()");
    QTRY_VERIFY_WITH_TIMEOUT(home->downloadsWindow() && home->downloadsWindow()->isVisible(), 10000);
    DownloadsWindow *window = home->downloadsWindow();
    QTRY_COMPARE_WITH_TIMEOUT(window->lessonList()->count(), 1, 10000);
    QVERIFY(window->lessonList()->item(0)->text().startsWith(QString::fromUtf8("درس سوم")));

    // Asked again while open: the same window, raised. The bridge keeps the
    // order of calls, so once a later call has its answer the second ask is handled.
    evaluateNow(page, "window.pexalDownloadManager.showDownloads()");
    QCOMPARE(awaitInPage(page, QStringLiteral("window.pexalDownloadManager.checkFileExists('%1')").arg(url)),
             QString("{\"value\":true}"));
    QCOMPARE(home->downloadsWindow(), window);
    QCOMPARE(home->findChildren<DownloadsWindow *>().size(), 1);

    window->close();
    QTRY_VERIFY_WITH_TIMEOUT(!home->downloadsWindow(), 5000);
    evaluateNow(page, "window.pexalDownloadManager.showDownloads()");
    QTRY_VERIFY_WITH_TIMEOUT(home->downloadsWindow() && home->downloadsWindow()->isVisible(), 10000);
}

// A lesson removed in the downloads window is announced to the page as an
// event of its own, not as a download that ended badly.
void DownloadsPageTest::removalInTheWindowReachesThePage() {
    m_server.route("/media/lesson-4.wav", LoopbackResponse::ok("RIFF lesson four"));
    auto home = openHomePage();
    QWebEnginePage *page = home->webView()->view()->page();
    const QString url = m_server.url("/media/lesson-4.wav").toString();
    evaluateNow(page, QStringLiteral("window.pexalDownloadManager.download('%1', 't')").arg(url));
    QTRY_VERIFY_WITH_TIMEOUT(!pageEvents(page).isEmpty() && pageEvents(page).last().toObject()["kind"] == QString("complete"),
                             15000);
    evaluateNow(page, "window.__events = []");
    home->showDownloads();
    DownloadsWindow *window = home->downloadsWindow();
    QTRY_COMPARE_WITH_TIMEOUT(window->lessonList()->count(), 1, 10000);
    window->lessonList()->setFocus();
    QTest::keyClick(window->lessonList(), Qt::Key_Delete);

    QTRY_COMPARE_WITH_TIMEOUT(pageEvents(page).size(), 1, 10000);
    QCOMPARE(pageEvents(page)[0].toObject(), (QJsonObject{{"kind", "removed"}, {"url", url}}));
    QCOMPARE(awaitInPage(page, QStringLiteral("window.pexalDownloadManager.checkFileExists('%1')").arg(url)),
             QString("{\"value\":false}"));
    QCOMPARE(pageEvents(page).size(), 1);
}

int main(int argc, char **argv) {
    pexal::test::FreshEngineHome home;
    QApplication app(argc, argv);
    DownloadsPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "downloads_page_test.moc"
