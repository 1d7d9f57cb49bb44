// The page side of the downloads: number and string literals in the page
// callbacks, the "getFileContent" answer in pieces, the handlers a web view
// gets, the callbacks that stop with the page, and the injection's failures.

#include "app/downloads/download_store.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/fake_web_view.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"
#include "tests/unit/download_fixtures.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace pexal;
using namespace pexal::test;

namespace {

// Pulls pieces until an empty piece marks the end, optionally counting the non-empty ones. A
// failed piece returns "FAILED: " plus the error, so QCOMPARE prints it. The loop cap stops an
// answer that never ends.
QByteArray joinPieces(RawJsonAnswer answer, int *pieces = nullptr) {
    QByteArray text;
    for (int i = 0; i < 100000; ++i) {
        const auto piece = answer.nextPiece();
        if (!piece)
            return "FAILED: " + piece.error().toUtf8();
        if (piece->isEmpty())
            break;
        if (pieces)
            ++*pieces;
        text += *piece;
    }
    return text;
}

} // namespace

class HomeDownloadsTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shortestNumberText_data();
    void shortestNumberText();
    void shortestNumberTextRoundTrips();
    void callbackScripts();
    void fileContentAnswerInPieces_data();
    void fileContentAnswerInPieces();
    void handlersOfTheWebView();
    void callbacksStopWithThePage();
    void injection_data();
    void injection();
    void maintenanceRunsOnThePageTimer();
};

// Each value is written as the shortest decimal that reads back as the same double; infinity
// becomes "null" because JSON has no infinity.
void HomeDownloadsTest::shortestNumberText_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("half") << 0.5 << "0.5";
    QTest::newRow("quarter") << 0.25 << "0.25";
    QTest::newRow("whole") << 1.0 << "1";
    QTest::newRow("third") << 1.0 / 3 << "0.3333333333333333";
    QTest::newRow("sum with a tail") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("more than declared") << 1.25 << "1.25";
    // Small values switch to exponent form.
    QTest::newRow("tiny") << 1.0 / 1048576 << "9.5367431640625e-07";
    QTest::newRow("not finite") << std::numeric_limits<double>::infinity() << "null";
}

void HomeDownloadsTest::shortestNumberText() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(pexal::shortestNumberText(value), text);
}

void HomeDownloadsTest::shortestNumberTextRoundTrips() {
    // Fractions as a transfer makes them: received over declared bytes.
    QRandomGenerator random(7);
    for (int i = 0; i < 20000; ++i) {
        // declared runs from 1 to 2^40 and received from 0 to declared, so every fraction lies in
        // [0, 1].
        const qint64 declared = 1 + random.bounded(Q_INT64_C(1) << 40);
        const qint64 received = random.bounded(declared + 1);
        const double fraction = double(received) / double(declared);
        const QString text = pexal::shortestNumberText(fraction);
        // The text must read back to exactly the same double.
        QCOMPARE(text.toDouble(), fraction);
        // Never longer than 17 significant digits need.
        QVERIFY2(text.size() <= 24, qPrintable(text));
    }
}

// The URL holds a single quote. It is written as a double-quoted JSON string, so the quote needs
// no escape. Each script checks that the page callback exists before calling it.
void HomeDownloadsTest::callbackScripts() {
    const QString url = "https://example.com/l'1.mp4";
    const QString head = "(async function () { if(window.";
    const QString literal = "\"https://example.com/l'1.mp4\"";
    QCOMPARE(downloadProgressScript(url, 0.5),
             head + "onDownloadProgress) window.onDownloadProgress(" + literal + ", 0.5) })();");
    // With an empty reason only two arguments are passed.
    QCOMPARE(downloadCompleteScript(url, true, QString()),
             head + "onDownloadComplete) window.onDownloadComplete(" + literal + ", true) })();");
    QCOMPARE(downloadCompleteScript(url, true, "exists"),
             head + "onDownloadComplete) window.onDownloadComplete(" + literal + ", true, \"exists\") })();");
    QCOMPARE(downloadCompleteScript(url, false, "error"),
             head + "onDownloadComplete) window.onDownloadComplete(" + literal + ", false, \"error\") })();");
}

// kind picks the reply. text is the raw JSON the page receives: "none" is JSON null, "null" is the
// string "null", and an empty file is the string "[]".
void HomeDownloadsTest::fileContentAnswerInPieces_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("no answer") << "none" << QByteArray("null");
    QTest::newRow("nothing stored") << "null" << QByteArray("\"null\"");
    QTest::newRow("empty file") << "empty" << QByteArray("\"[]\"");
    // The bytes 10, 34 and 92 appear as plain numbers in the array, so the string needs no
    // escaping.
    QTest::newRow("bytes") << "bytes" << QByteArray("\"[0,1,2,255,128,10,34,92]\"");
}

void HomeDownloadsTest::fileContentAnswerInPieces() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    const QString path = dir.filePath("f.dat");
    // The length 8 is given because the literal contains a zero byte, where a plain const char*
    // copy would stop.
    QVERIFY(writeFile(path, kind == "bytes" ? QByteArray("\x00\x01\x02\xff\x80\n\"\\", 8) : QByteArray()));
    // A lambda, because a content reply owns an open encoder and is used up; each use below opens
    // a fresh one.
    auto reply = [&]() -> FileContentReply {
        if (kind == "none")
            return FileContentReply::noAnswer();
        if (kind == "null")
            return FileContentReply::nullText();
        // The smallest chunks: the array comes in several pieces.
        return FileContentReply::content(std::move(FileContentEncoder::open(path, 1)).value());
    };
    int pieces = 0;
    QCOMPARE(joinPieces(fileContentAnswer(reply()), &pieces), text);
    if (kind == "bytes")
        QVERIFY(pieces > 3);
    // Joined by a web view that cannot pass pieces on, the page gets the same value.
    FakeWebView view;
    // The fake view joins the pieces into one value before the page sees it.
    view.registerRawJsonBridgeHandler("getFileContent", [&](QJsonArray) -> QCoro::Task<RawJsonAnswer> {
        co_return fileContentAnswer(reply());
    });
    const auto value = view.call("getFileContent", {});
    QVERIFY(value);
    // Wrapping the text in brackets lets fromJson parse a top-level null or string, which is then
    // taken from element 0.
    QCOMPARE(*value, QJsonDocument::fromJson("[" + text + "]").array().at(0));
}

void HomeDownloadsTest::handlersOfTheWebView() {
    QTemporaryDir root;
    FakeWebView view;
    // Downloads find the current web view through this function on each use, not by keeping the
    // pointer.
    HomeDownloads downloads(root.path(), [&] { return &view; });
    downloads.registerHandlers(&view);
    // The handlers are registered in this order.
    QCOMPARE(view.handlerNames, (QStringList{"onDownloadEvent", "getFileContent", "removeDownloadedFile",
                                             "checkFileExists", "showDownloads"}));
    int shown = 0;
    // Before setShowDownloads the handler answers null and does nothing.
    QCOMPARE(view.call("showDownloads", {}), QJsonValue()); // before the screen offers a window
    downloads.setShowDownloads([&] { ++shown; });
    QCOMPARE(view.call("showDownloads", {}), QJsonValue());
    QCOMPARE(shown, 1);

    const QString url = "https://example.com/course/lesson.wav?token=1";
    // storeFile returns the stored path, or an empty string on failure.
    QVERIFY(!storeFile(root.path(), url, QByteArray("\x01\x02\x03", 3)).isEmpty());
    QString failure;
    QCOMPARE(view.call("checkFileExists", {url}), QJsonValue(true));
    // The argument must be an object with "url"; the file comes back as the text of its byte
    // array.
    QCOMPARE(view.call("getFileContent", {QJsonObject{{"url", url}}}), QJsonValue("[1,2,3]"));
    QCOMPARE(view.call("getFileContent", {}), QJsonValue());
    // A bare string argument is a failure, and the message names the handler.
    QCOMPARE(view.call("getFileContent", {url}, &failure), std::nullopt);
    QVERIFY(failure.contains("getFileContent"));
    // Already stored: the page is told at once and nothing is fetched.
    QCOMPARE(view.call("onDownloadEvent", {QJsonObject{{"url", url}, {"token", "t"}}}), QJsonValue(true));
    // The completion script carries true and "exists" for a file that is already stored.
    const QString told = "window.onDownloadComplete(\"" + url + "\", true, \"exists\")";
    QVERIFY(view.scripts.constLast().contains(told));
    failure.clear();
    // Without a token the event fails, and the message names the missing field.
    QCOMPARE(view.call("onDownloadEvent", {QJsonObject{{"url", url}}}, &failure), std::nullopt);
    QVERIFY(failure.contains("token"));
    QCOMPARE(view.call("removeDownloadedFile", {url}), QJsonValue(true));
    // The second removal finds no file and answers false.
    QCOMPARE(view.call("removeDownloadedFile", {url}), QJsonValue(false));
    // Once removed, the content answer is the string "null", not JSON null.
    QCOMPARE(view.call("getFileContent", {QJsonObject{{"url", url}}}), QJsonValue("null"));
    QCOMPARE(view.call("checkFileExists", {url}), QJsonValue(false));

    // A file too large for one page array is refused, not sent to crash the page.
    const QString big = "https://example.com/course/film.mp4";
    const QString bigPath = storeFile(root.path(), big, QByteArray("x"));
    QVERIFY(!bigPath.isEmpty());
    // The file is extended to 121 MiB without writing its contents.
    QVERIFY(QFile::resize(bigPath, 121LL * 1024 * 1024)); // sparse: nothing is written
    failure.clear();
    QCOMPARE(view.call("getFileContent", {QJsonObject{{"url", big}}}, &failure), std::nullopt);
    // The refusal message mentions bytes, which shows the size check was hit.
    QVERIFY2(failure.contains("bytes"), qPrintable(failure));
}

void HomeDownloadsTest::callbacksStopWithThePage() {
    QTemporaryDir root;
    FakeWebView view;
    WebViewController *current = &view;
    // The lambda reads current on every call, so setting it to null acts like disposing the page.
    HomeDownloads downloads(root.path(), [&] { return current; });
    downloads.registerHandlers(&view);
    const QString url = "https://example.com/a.mp4";
    QVERIFY(!storeFile(root.path(), url, "x").isEmpty());

    QCOMPARE(view.call("onDownloadEvent", {QJsonObject{{"url", url}, {"token", "t"}}}), QJsonValue(true));
    QCOMPARE(view.scripts.size(), 1);
    current = nullptr; // the page is disposed
    QCOMPARE(view.call("onDownloadEvent", {QJsonObject{{"url", url}, {"token", "t"}}}), QJsonValue(true));
    // The handler still answers true, but no script reaches the disposed page.
    QCOMPARE(view.scripts.size(), 1);
}

// Columns: the value the page's evaluation returns, whether evaluation throws, and the expected
// log line, empty when nothing is logged.
void HomeDownloadsTest::injection_data() {
    QTest::addColumn<QVariant>("result");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<QString>("line");
    QTest::newRow("ran") << QVariant("ok") << false << QString();
    // Any result other than "ok" is logged, followed by that result.
    QTest::newRow("page refused the globals") << QVariant("TypeError: read-only") << false
                                               << "Error injecting download manager script: TypeError: read-only";
    QTest::newRow("no result") << QVariant() << false
                               << "Error injecting download manager script: the script did not run";
    QTest::newRow("evaluation failed") << QVariant() << true
                                       << "Error injecting download manager script: the page is gone";
}

void HomeDownloadsTest::injection() {
    QFETCH(QVariant, result);
    QFETCH(bool, throws);
    QFETCH(QString, line);
    FakeWebView view;
    view.evaluationResult = result;
    view.throwOnEvaluate = throws;
    LogCapture log;
    // Injection failures are logged, not thrown, so the coroutine always reaches co_return true.
    QVERIFY(finish([](WebViewController *c) -> QCoro::Task<bool> {
        auto task = injectDownloadManagerScript(c);
        co_await std::move(task);
        co_return true;
    }(&view)));
    QCOMPARE(view.scripts.size(), 1);
    const QString script = view.scripts[0];
    // The script sets the offline media server config to null and defines the download manager
    // object.
    QVERIFY(script.contains("window.__pexalOfflineMediaServerConfig = null;"));
    QVERIFY(script.contains("window.pexalDownloadManager = {"));
    // No "__PEXAL_" placeholder is left in the injected text.
    QVERIFY(!script.contains("__PEXAL_"));
    QCOMPARE(log.lines(), line.isEmpty() ? QStringList() : QStringList{line});

    // Before the web view exists there is nothing to inject into.
    QVERIFY(finish([]() -> QCoro::Task<bool> {
        // A null controller makes injection return without throwing.
        auto task = injectDownloadManagerScript(nullptr);
        co_await std::move(task);
        co_return true;
    }()));
}

void HomeDownloadsTest::maintenanceRunsOnThePageTimer() {
    QTemporaryDir root;
    services().clear();
    // FakePaths gives the store the temporary root as its storage directory, which the next check
    // confirms.
    services().paths = std::make_shared<FakePaths>(root.path());
    Timing timing;
    timing.maintenanceInterval = std::chrono::milliseconds(50);
    ManualScheduler clock;
    // ManualScheduler stands in for real time, so page timers fire only when clock.advance moves
    // it.
    HomePageState page(HomePageInputs{}, "https://app.example.com", timing, nullptr, clock);
    QCOMPARE(page.downloads()->store()->storageDirectory(), std::optional<QString>(root.path()));
    const auto kept = completeDownload(*page.downloads()->store(), "https://example.com/kept.mp4");
    const auto gone = completeDownload(*page.downloads()->store(), "https://example.com/gone.mp4");
    QVERIFY(kept && gone);
    // Only the file is deleted; its record stays in the database until maintenance runs.
    QVERIFY(QFile::remove(gone->filePath));

    page.initState();
    // The first run comes one interval after the start: the record of the
    // file that is gone leaves the database.
    clock.advance(std::chrono::milliseconds(49));
    // At 49 ms nothing is due, so processing events must leave the record in place.
    QCoreApplication::processEvents();
    QVERIFY(databaseKeys(root.path()).contains(gone->hashedUrl));
    // This reaches the 50 ms interval, when the first maintenance run is due.
    clock.advance(std::chrono::milliseconds(1));
    // QTRY polls for up to 5000 ms because the run may finish after the advance returns.
    QTRY_COMPARE_WITH_TIMEOUT(databaseKeys(root.path()), QStringList{kept->hashedUrl}, 5000);
    // The page is disposed before the services it used are cleared.
    page.dispose();
    services().clear();
}

QTEST_GUILESS_MAIN(HomeDownloadsTest)
#include "home_downloads_test.moc"
