// The download transfer against a real HTTP server on loopback: stored files
// and records, progress throttling, the retry schedule for every kind of
// failure, joined requests, a page that goes away, the directory fallbacks and
// a disk that refuses the body.

#include "app/downloads/download_store.h"
#include "app/downloads/download_transfer.h"
#include "demo/server/loopback_http_server.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"
#include "tests/unit/download_fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>

using namespace pexal;
using namespace pexal::test;

namespace {

// What the page was told, in order, with the time it was told.
struct PageCall {
    // Progress entries carry only fraction and Complete entries carry only success and reason; the
    // fields a kind does not use keep their defaults, so tests read them by kind.
    enum class Kind { Progress, Complete };
    Kind kind;
    QString url;
    double fraction = 0;
    bool success = false;
    QString reason;
    // Milliseconds on m_clock, which counts from the construction of the RecordingEvents;
    // slowBodyReportsThrottledProgress compares the difference between consecutive reports against
    // the progress interval.
    qint64 atMs = 0;
};

// Stands in for the page the transfer reports to: each progress and completion call is appended to
// calls in arrival order, and tests change the page's state through the public alive flag and the
// onProgress hook.
class RecordingEvents final : public DownloadEvents {
public:
    // The clock starts with the object, so atMs values are relative to the fixture and not to the
    // first report.
    RecordingEvents() { m_clock.start(); }

    // The call is recorded before onProgress runs, so a hook that sets alive to false still leaves
    // the report that triggered it in calls; pageGoneStopsReportsAndRetries expects exactly that
    // one entry.
    void progress(const QString &url, double fraction) override {
        calls.append({PageCall::Kind::Progress, url, fraction, false, {}, m_clock.elapsed()});
        if (onProgress)
            onProgress();
    }
    // Completions are stored with fraction 0, which only progress entries use.
    void complete(const QString &url, bool success, const QString &reason) override {
        calls.append({PageCall::Kind::Complete, url, 0, success, reason, m_clock.elapsed()});
    }
    // Returns the flag the test controls; setting alive to false is how a test makes the page go
    // away at a chosen moment.
    bool pageAlive() const override { return alive; }

    // Filters calls by kind and keeps their relative order, so the progress reports can be checked
    // for rising fractions and spacing.
    QList<PageCall> ofKind(PageCall::Kind kind) const {
        QList<PageCall> out;
        for (const PageCall &call : calls)
            if (call.kind == kind)
                out.append(call);
        return out;
    }
    QList<PageCall> completions() const { return ofKind(PageCall::Kind::Complete); }
    QList<PageCall> progressReports() const { return ofKind(PageCall::Kind::Progress); }

    // Public so tests can clear it between a setup download and the one under test, as
    // storedFileAnswersExists and refusedWriteKeepsDatabase do.
    QList<PageCall> calls;
    bool alive = true;
    // Empty by default; progress only calls it when it has been set.
    std::function<void()> onProgress;

private:
    QElapsedTimer m_clock;
};

// Shrinks the retry base, progress interval and connect limit so whole retry schedules fit in a
// test; failuresRetryOnSchedule reads them back from f.timing, so with a 40 ms base the expected
// waits are 40, 80 and 160 ms.
Timing shortTiming() {
    Timing timing;
    timing.downloadRetryBase = std::chrono::milliseconds(40);
    timing.downloadProgressInterval = std::chrono::milliseconds(100);
    timing.downloadConnectLimit = std::chrono::milliseconds(400);
    return timing;
}

// One argument object with a string url and a string token, the shape handleDownloadEvent accepts;
// eventArguments breaks this shape on purpose.
QJsonArray eventFor(const QString &url) {
    return QJsonArray{QJsonObject{{"url", url}, {"token", "t"}}};
}

// Every file below `root` whose name marks an unfinished download.
QStringList partialFiles(const QString &root) {
    // Matches on the .part suffix anywhere in the tree, so a leftover partial file in any hash
    // directory is found.
    QStringList out;
    for (const QString &entry : treeOf(root))
        if (entry.endsWith(".part"))
            out.append(entry);
    return out;
}

// Builds the final path from the two directory levels and hashed name that storedFileName gives;
// the optional is dereferenced unchecked, so this only serves URLs that storedFileName accepts.
QString storedPath(const QString &root, const QString &url) {
    const auto name = storedFileName(url);
    return downloadFileDirectory(root, name->firstLevel, name->secondLevel) + '/' + name->hashedName;
}

// A server that keeps its promises: a range request whose If-Range still
// names `body` (by its ETag or Last-Modified date) gets the rest of it with
// 206, anything else the whole body with 200.
LoopbackResponse servedWithRanges(const LoopbackRequest &request, const QByteArray &body, const QByteArray &etag,
                                  const QByteArray &lastModified = {}) {
    // Only open-ended ranges of the form bytes=N- are understood; any other Range header leaves
    // from at -1 and the whole body is sent with 200.
    const QByteArray range = request.header("Range");
    const QByteArray ifRange = request.header("If-Range");
    // A range with no If-Range counts as the same body; a weak ETag such as W/"v1" only matches
    // when the client sends it back byte for byte.
    const bool same = ifRange.isEmpty() || (!etag.isEmpty() && ifRange == etag) ||
                      (!lastModified.isEmpty() && ifRange == lastModified);
    // From "bytes=73000-", mid(6) gives "73000-" and chopped(1) leaves 73000.
    qint64 from = -1;
    if (range.startsWith("bytes=") && range.endsWith("-"))
        from = range.mid(6).chopped(1).toLongLong();
    LoopbackResponse response;
    // A start at or beyond the body's end falls through to a 200 with the whole body; otherwise
    // for 73000 of 200000 bytes the header reads bytes 73000-199999/200000.
    if (from >= 0 && from < body.size() && same) {
        response = LoopbackResponse::status(206, "Partial Content", body.mid(from));
        response.withHeader("Content-Range",
                            "bytes " + QByteArray::number(from) + '-' + QByteArray::number(body.size() - 1) + '/' +
                                QByteArray::number(body.size()));
    } else {
        response = LoopbackResponse::ok(body, "video/mp4");
    }
    // Validators go on both the 206 and the 200, so a client that starts over still learns them
    // for a later resume.
    if (!etag.isEmpty())
        response.withHeader("ETag", etag);
    if (!lastModified.isEmpty())
        response.withHeader("Last-Modified", lastModified);
    return response;
}

// One support root, one documents directory and a listening loopback server per test. Members are
// destroyed in reverse order, so transfer goes first, before the store and events it points to.
struct Fixture {
    QTemporaryDir root;
    QTemporaryDir documents;
    LoopbackHttpServer server;
    Timing timing = shortTiming();
    RecordingEvents events;
    std::unique_ptr<DownloadStore> store;
    std::unique_ptr<DownloadTransfer> transfer;

    // withRoot false gives a store without a root (withoutStorageNothingHappens); the scheduler
    // defaults to the system one, and failuresRetryOnSchedule passes a ManualScheduler.
    explicit Fixture(bool withRoot = true, Scheduler &scheduler = Scheduler::system()) {
        store = std::make_unique<DownloadStore>(withRoot ? std::optional<QString>(root.path()) : std::nullopt);
        transfer = std::make_unique<DownloadTransfer>(store.get(), &events, timing, nullptr, scheduler);
        const QString documentsPath = documents.path();
        // The documents provider always succeeds with the temporary path, so the fallback tests
        // decide with blocking files where the transfer may write.
        transfer->setDocumentsDirectory([documentsPath]() -> Expected<QString> { return documentsPath; });
        // listen's result is not checked here; a route added afterwards is served by this server.
        server.listen();
    }

    QString url(const QString &path) const { return server.url(path).toString(); }
    // The database file name is written out literally here and sits directly under root.
    QString dbPath() const { return root.filePath(".pexal_downloads_db.json"); }
    // Compares the path only, ignoring the query, so requests for ?token=1 and ?token=2 of one
    // file count together.
    int gets(const QByteArray &path) const {
        int count = 0;
        for (const LoopbackRequest &request : server.requests())
            count += request.path() == path ? 1 : 0;
        return count;
    }
};

} // namespace

class DownloadTransferTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void storesWholeBody_data();
    void storesWholeBody();
    void slowBodyReportsThrottledProgress();
    void failuresRetryOnSchedule_data();
    void failuresRetryOnSchedule();
    void retryAfterBrokenBodySucceeds();
    void pageGoneStopsReportsAndRetries_data();
    void pageGoneStopsReportsAndRetries();
    void engineGoneEndsWaitingRequests();
    void sameFileAtOnceIsFetchedOnce();
    void storedFileAnswersExists();
    void eventArguments_data();
    void eventArguments();
    void urlsWithoutOriginTouchNoFile_data();
    void urlsWithoutOriginTouchNoFile();
    void withoutStorageNothingHappens();
    void directoryFallbacks_data();
    void directoryFallbacks();
    void refusedWriteKeepsDatabase();
    void resumesInterruptedBody_data();
    void resumesInterruptedBody();
    void resumedProgressCountsBytesOnDisk();
    void resumesAfterClientRestart();
    void unusablePartialFileStartsOver_data();
    void unusablePartialFileStartsOver();
    void dishonestRangesNeverStoreCorruptFile();
    void partialNameFitsNameLimit();
    void symlinkedHashDirectoryIsNotFollowed_data();
    void symlinkedHashDirectoryIsNotFollowed();
};

// The kind column selects how the server sends the body: with a Content-Length, without one, or
// streamed from a file on disk.
void DownloadTransferTest::storesWholeBody_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("body");

    // 3 MiB plus 17 bytes, so the length is no multiple of a power-of-two buffer, and the pattern
    // i*131 mod 251 differs between neighbouring bytes, so a skipped or repeated chunk changes the
    // result.
    QByteArray large(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 131 % 251);
    QTest::newRow("declared length") << "declared" << QByteArray("RIFF....WAVEfmt ");
    QTest::newRow("undeclared length") << "undeclared" << QByteArray(5000, 'u');
    // A declared length of zero must still produce an empty stored file and a successful answer.
    QTest::newRow("empty body") << "declared" << QByteArray();
    QTest::newRow("larger than the read buffer, from disk") << "file" << large;
}

void DownloadTransferTest::storesWholeBody() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, body);
    Fixture f;
    QTemporaryDir served;
    // Every row is served at the same path, so storedPath and gets work the same way for all four.
    if (kind == "declared") {
        f.server.route("/media/lesson-1.wav", LoopbackResponse::ok(body, "audio/wav"));
    } else if (kind == "undeclared") {
        f.server.route("/media/lesson-1.wav", LoopbackResponse::undeclaredLength(body));
    } else {
        QVERIFY(writeFile(served.filePath("lesson.wav"), body));
        f.server.route("/media/lesson-1.wav", LoopbackResponse::file(served.filePath("lesson.wav")));
    }
    // The token query is kept, both to check that it reaches the server unchanged and because the
    // stored name is derived from the full URL.
    const QString url = f.url("/media/lesson-1.wav?token=abc");

    // finish runs the coroutine to its end; answer is checked in three layers: it finished, it
    // holds no error, and its value says the file was stored.
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer);
    QVERIFY(answer->ok());
    QCOMPARE(answer->value(), true);

    const QString path = storedPath(f.root.path(), url);
    QCOMPARE(readFile(path), body);
    // No .part file is left, so the partial file was renamed to its final name rather than copied.
    QVERIFY(partialFiles(f.root.path()).isEmpty());
    QCOMPARE(f.gets("/media/lesson-1.wav"), 1);
    // The query reached the server as the page gave it.
    QCOMPARE(f.server.requests().constLast().query(), QByteArray("token=abc"));
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions[0].url, url);
    QVERIFY(completions[0].success);
    QCOMPARE(completions[0].reason, QString());
    // A body that arrives within one progress interval, or without a declared
    // length, gives no progress reports.
    if (kind != "file")
        QVERIFY(f.events.progressReports().isEmpty());

    const auto database = DownloadDatabase::load(f.dbPath());
    QVERIFY(database);
    const auto name = storedFileName(url);
    QCOMPARE(database->size(), 1);
    QCOMPARE(database->at(0).key, name->urlHash);
    // Members in their documented order, with the values of this download.
    const QByteArray record = database->at(0).valueJson;
    // The expected record is built with timestamp 0, so only its JSON up to the timestamp member
    // is compared; this needs timestamp to come after the other members in both.
    const auto expected = DownloadRecord::forDownload(url, path, 0);
    QVERIFY(record.startsWith(expected->toJson().left(expected->toJson().indexOf("\"timestamp\":"))));
    const qint64 timestamp = database->value(name->urlHash).toObject().value("timestamp").toInteger();
    // The real timestamp must fall within a minute of now, which shows it is milliseconds since
    // the epoch.
    QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - timestamp) < 60000);
    // The transfer forgets the download once it completes.
    QCOMPARE(f.transfer->activeTransfers(), 0);
}

// 16 chunks of 4096 bytes, 40 ms apart, give about 600 ms of body against the 100 ms interval, so
// a handful of reports is expected.
void DownloadTransferTest::slowBodyReportsThrottledProgress() {
    Fixture f;
    // 16 chunks 40 ms apart: about 600 ms of body against a 100 ms interval.
    constexpr qint64 total = 16 * 4096;
    f.server.route("/slow.mp4", LoopbackResponse::slowBody(total, 4096, 40));
    const QString url = f.url("/slow.mp4");

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok() && answer->value());

    const auto reports = f.events.progressReports();
    // At least two reports prove progress is sent during the body; at most eight out of sixteen
    // chunks prove it is throttled.
    QVERIFY2(reports.size() >= 2, qPrintable(QString::number(reports.size())));
    // Far fewer than one per chunk, each more than an interval after the last.
    QVERIFY(reports.size() <= 8);
    for (qsizetype i = 0; i < reports.size(); ++i) {
        QCOMPARE(reports[i].url, url);
        QVERIFY(reports[i].fraction > 0 && reports[i].fraction <= 1);
        // Every report is a whole number of bytes over the declared length.
        const double bytes = reports[i].fraction * total;
        // A fraction such as 12288/65536 = 0.1875 multiplies back to a whole byte count; a
        // fraction computed from anything other than bytes received would not.
        QCOMPARE(bytes, std::round(bytes));
        if (i > 0) {
            QVERIFY(reports[i].fraction > reports[i - 1].fraction);
            QVERIFY2(reports[i].atMs - reports[i - 1].atMs >= 100,
                     qPrintable(QString::number(reports[i].atMs - reports[i - 1].atMs)));
        }
    }
    // The completion is the last call, so no progress report follows it.
    QCOMPARE(f.events.calls.constLast().kind, PageCall::Kind::Complete);
    // The stored file must equal the pattern slowBody sends, with no chunk lost or doubled.
    QCOMPARE(readFile(storedPath(f.root.path(), url)), LoopbackResponse::pattern(0, total));
}

// Each kind fails on every attempt, so all four attempts run and the download ends unsuccessfully.
void DownloadTransferTest::failuresRetryOnSchedule_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("status 404") << "404";
    QTest::newRow("status 500") << "500";
    QTest::newRow("body broken off") << "drop";
    QTest::newRow("body short of its declared length") << "short";
    QTest::newRow("server never answers") << "hang";
    QTest::newRow("connection refused") << "refused";
}

// The kind chooses the failure the server produces, except for refused, which points the URL at a
// port nobody listens on.
void DownloadTransferTest::failuresRetryOnSchedule() {
    QFETCH(QString, kind);
    // Connect limits and retry waits run on a clock the test moves.
    ManualScheduler clock;
    // Passing the manual clock makes the connect limit and the retry waits wait for clock.advance
    // instead of wall time.
    Fixture f(true, clock);
    QString url = f.url("/lesson.mp4");
    if (kind == "404")
        f.server.route("/lesson.mp4", LoopbackResponse::status(404, "Not Found", "missing"));
    else if (kind == "500")
        f.server.route("/lesson.mp4", LoopbackResponse::status(500, "Internal Server Error", "oops"));
    else if (kind == "drop")
        f.server.route("/lesson.mp4", LoopbackResponse::dropMidBody(10000, 3000));
    else if (kind == "short")
        f.server.route("/lesson.mp4", LoopbackResponse::undeclaredLength("twelve bytes").withHeader(
                                          "Content-Length", "40"));
    else if (kind == "hang")
        f.server.route("/lesson.mp4", LoopbackResponse::hang());
    else {
        // Listening and then closing frees a port the system just handed out, so connecting to it
        // is refused; the server never sees these requests, which is why the arrival checks below
        // skip this kind.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1/lesson.mp4").arg(closed.serverPort());
        closed.close();
    }
    const auto start = clock.now();
    QList<qint64> arrivals; // ms on the test's clock
    // Arrival times are taken on the manual clock, so they measure the schedule and not how fast
    // the machine runs.
    connect(&f.server, &LoopbackHttpServer::requestReceived, this, [&](const LoopbackRequest &) {
        arrivals.append(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
    });
    // Each retryScheduled emission is recorded; the test reads argument 1 as the attempt number
    // and argument 2 as the wait in milliseconds.
    QSignalSpy retries(f.transfer.get(), &DownloadTransfer::retryScheduled);
    LogCapture log;

    // Filled by the wrapper coroutine once the transfer answers, which lets the test move the
    // clock while the answer is still pending.
    std::optional<Expected<bool>> answer;
    // The coroutine starts right away and is kept in waiting; the test never waits on it directly
    // and only polls answer.
    auto waiting = [](QCoro::Task<Expected<bool>> task, std::optional<Expected<bool>> *out) -> QCoro::Task<> {
        out->emplace(co_await std::move(task));
    }(f.transfer->handleDownloadEvent(eventFor(url)), &answer);
    // Four attempts in all. For hang, advancing to 1 ms short of the connect limit must not yet
    // end the attempt, and the last millisecond does; for every attempt but the fourth, the test
    // waits for the retry signal, checks that no answer came yet, then advances by the announced
    // wait.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (kind == "hang") {
            // The server holds the request: only the connect limit ends the attempt.
            QTRY_COMPARE_WITH_TIMEOUT(arrivals.size(), attempt + 1, 5000);
            clock.advance(f.timing.downloadConnectLimit - std::chrono::milliseconds(1));
            QCOMPARE(retries.size(), attempt);
            clock.advance(std::chrono::milliseconds(1));
        }
        // The fourth attempt is the last: no retry follows it, so nothing is waited for.
        if (attempt == 3)
            break;
        QTRY_COMPARE_WITH_TIMEOUT(retries.size(), attempt + 1, 5000);
        QVERIFY(!answer);
        clock.advance(std::chrono::milliseconds(retries[attempt][2].toLongLong()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 5000);
    QVERIFY(answer->ok());
    // Running out of attempts is a normal answer of false, not an error.
    QCOMPARE(answer->value(), false);

    // Attempts 1 to 3 follow after one, two and four retry bases.
    QCOMPARE(retries.size(), 3);
    const qint64 base = f.timing.downloadRetryBase.count();
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(retries[i][1].toInt(), i + 1);
        // The waits double: base << i gives 40, 80 and 160 ms with shortTiming's base.
        QCOMPARE(retries[i][2].toLongLong(), base << i);
    }
    if (kind != "refused") {
        QCOMPARE(f.gets("/lesson.mp4"), 4);
        // The server saw the attempts no sooner than the schedule allows.
        QCOMPARE(arrivals.size(), 4);
        // A tenth of slack on each gap; for example the gap before attempt 3 must be at least
        // 160*9/10 = 144 ms.
        for (int i = 1; i < 4; ++i)
            QVERIFY2(arrivals[i] - arrivals[i - 1] >= (base << (i - 1)) * 9 / 10,
                     qPrintable(QString::number(arrivals[i] - arrivals[i - 1])));
    }
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions[0].success, false);
    // Network and status failures end with reason error, unlike the exception reason of failed
    // preparation in urlsWithoutOriginTouchNoFile.
    QCOMPARE(completions[0].reason, QString("error"));
    QVERIFY(f.events.progressReports().isEmpty());
    QVERIFY(!QFileInfo::exists(storedPath(f.root.path(), url)));
    QVERIFY(partialFiles(f.root.path()).isEmpty());
    // Nothing was stored, so no database file was created.
    QVERIFY(!QFileInfo::exists(f.dbPath()));
    // Failures of the exchange itself are not console lines.
    QCOMPARE(log.count("Download error: "), 0);
}

// The first request breaks off after 4000 of 10000 bytes and later ones send the whole body;
// attempt is captured by reference and counts requests.
void DownloadTransferTest::retryAfterBrokenBodySucceeds() {
    Fixture f;
    const QByteArray body = LoopbackResponse::pattern(0, 10000);
    int attempt = 0;
    f.server.route("/lesson.mp3", [&](const LoopbackRequest &) {
        return attempt++ == 0 ? LoopbackResponse::dropMidBody(10000, 4000) : LoopbackResponse::ok(body);
    });
    const QString url = f.url("/lesson.mp3");
    QSignalSpy retries(f.transfer.get(), &DownloadTransfer::retryScheduled);

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok() && answer->value());
    // One broken body costs exactly one retry and two requests.
    QCOMPARE(retries.size(), 1);
    QCOMPARE(f.gets("/lesson.mp3"), 2);
    QCOMPARE(readFile(storedPath(f.root.path(), url)), body);
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QVERIFY(completions[0].success);
    QVERIFY(partialFiles(f.root.path()).isEmpty());
}

// midBody chooses whether the page goes away during a body or during a failed attempt.
void DownloadTransferTest::pageGoneStopsReportsAndRetries_data() {
    QTest::addColumn<bool>("midBody");
    QTest::newRow("during the body") << true;
    QTest::newRow("after a failed attempt") << false;
}

// In both rows the page disappears while the first request is still under way.
void DownloadTransferTest::pageGoneStopsReportsAndRetries() {
    QFETCH(bool, midBody);
    Fixture f;
    QSignalSpy retries(f.transfer.get(), &DownloadTransfer::retryScheduled);
    if (midBody) {
        f.server.route("/lesson.mp4", LoopbackResponse::slowBody(20 * 4096, 4096, 40));
        // The first progress report turns the page off, so that report is recorded and every later
        // report and the completion are not.
        f.events.onProgress = [&] { f.events.alive = false; };
    } else {
        // The page is gone before the 404 reaches the transfer, so the failure must neither be
        // reported nor retried.
        f.server.route("/lesson.mp4", [&](const LoopbackRequest &) {
            f.events.alive = false;
            return LoopbackResponse::status(404, "Not Found");
        });
    }
    const QString url = f.url("/lesson.mp4");

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok());
    if (midBody) {
        // The attempt under way finishes and stores the file; the page hears
        // nothing after its first report.
        QCOMPARE(answer->value(), true);
        // Only the first progress call reached the page, and no completion, though the file was
        // stored.
        QCOMPARE(f.events.calls.size(), 1);
        QCOMPARE(f.events.calls[0].kind, PageCall::Kind::Progress);
        QVERIFY(QFileInfo::exists(storedPath(f.root.path(), url)));
    } else {
        QCOMPARE(answer->value(), false);
        QVERIFY(f.events.calls.isEmpty());
        // No retry was scheduled and only one request was made for a page that is gone.
        QCOMPARE(retries.size(), 0);
        QCOMPARE(f.gets("/lesson.mp4"), 1);
    }
}

// Two download calls for one URL share a body of 50 chunks 40 ms apart, about two seconds, which
// outlasts the test's wait before destruction.
void DownloadTransferTest::engineGoneEndsWaitingRequests() {
    Fixture f;
    f.server.route("/lesson.mp4", LoopbackResponse::slowBody(50 * 4096, 4096, 40));
    const QString url = f.url("/lesson.mp4");
    std::optional<bool> first, second;
    auto waiter = [](QCoro::Task<bool> task, std::optional<bool> *out) -> QCoro::Task<> {
        out->emplace(co_await std::move(task));
    };
    auto a = waiter(f.transfer->download(url), &first);
    auto b = waiter(f.transfer->download(url), &second);
    QTRY_VERIFY_WITH_TIMEOUT(f.gets("/lesson.mp4") == 1, 5000);
    // Lets some of the body arrive so the transfer is mid-body when it is destroyed.
    QTest::qWait(100);

    // Destroying the transfer ends both waiting calls with false; the page hears no completion and
    // no file is stored.
    f.transfer.reset();
    QTRY_VERIFY_WITH_TIMEOUT(first && second, 5000);
    QCOMPARE(*first, false);
    QCOMPARE(*second, false);
    QVERIFY(f.events.completions().isEmpty());
    QVERIFY(!QFileInfo::exists(storedPath(f.root.path(), url)));
}

// Two URLs that differ only in their token; the single request and single record checked below
// show that they are one file to the transfer.
void DownloadTransferTest::sameFileAtOnceIsFetchedOnce() {
    Fixture f;
    f.server.route("/lesson.mp4", LoopbackResponse::slowBody(8 * 4096, 4096, 30));
    const QString url = f.url("/lesson.mp4?token=1");
    const QString sameFile = f.url("/lesson.mp4?token=2");
    std::optional<Expected<bool>> first, second;
    auto waiter = [](QCoro::Task<Expected<bool>> task, std::optional<Expected<bool>> *out) -> QCoro::Task<> {
        out->emplace(co_await std::move(task));
    };
    auto a = waiter(f.transfer->handleDownloadEvent(eventFor(url)), &first);
    auto b = waiter(f.transfer->handleDownloadEvent(eventFor(sameFile)), &second);
    // Checked before the event loop runs: the second event joined the transfer the first one
    // started.
    QCOMPARE(f.transfer->activeTransfers(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(first && second, 10000);

    QVERIFY(first->ok() && first->value());
    QVERIFY(second->ok() && second->value());
    QCOMPARE(f.gets("/lesson.mp4"), 1);
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 2);
    // Each caller gets its own completion, reported under the URL it gave.
    QSet<QString> told{completions[0].url, completions[1].url};
    QCOMPARE(told, (QSet<QString>{url, sameFile}));
    for (const PageCall &call : completions)
        QVERIFY(call.success && call.reason.isEmpty());
    QCOMPARE(DownloadDatabase::load(f.dbPath())->size(), 1);
    QCOMPARE(f.transfer->activeTransfers(), 0);
}

// The first download stores the file under ?v=1; requests and calls are then cleared so only the
// second event's effects remain.
void DownloadTransferTest::storedFileAnswersExists() {
    Fixture f;
    f.server.route("/lesson.mp4", LoopbackResponse::ok("lesson"));
    QVERIFY(finish(f.transfer->handleDownloadEvent(eventFor(f.url("/lesson.mp4?v=1")))));
    f.server.clearRequests();
    f.events.calls.clear();

    // A different query and a fragment still name the stored file, which is answered with reason
    // exists and no request.
    const QString other = f.url("/lesson.mp4?v=2#t=3");
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(other)));
    QVERIFY(answer && answer->ok() && answer->value());
    QVERIFY(f.server.requests().isEmpty());
    QCOMPARE(f.events.calls.size(), 1);
    QCOMPARE(f.events.calls[0].url, other);
    QVERIFY(f.events.calls[0].success);
    QCOMPARE(f.events.calls[0].reason, QString("exists"));
}

// fails means the answer holds an error; an empty argument list and an empty URL instead give a
// plain false.
void DownloadTransferTest::eventArguments_data() {
    QTest::addColumn<QJsonArray>("arguments");
    QTest::addColumn<bool>("fails");

    const QString url = "http://127.0.0.1:1/x.mp4";
    QTest::newRow("no arguments") << QJsonArray() << false;
    QTest::newRow("empty URL") << QJsonArray{QJsonObject{{"url", ""}, {"token", "t"}}} << false;
    QTest::newRow("no token") << QJsonArray{QJsonObject{{"url", url}}} << true;
    QTest::newRow("number token") << QJsonArray{QJsonObject{{"url", url}, {"token", 5}}} << true;
    QTest::newRow("null URL") << QJsonArray{QJsonObject{{"url", QJsonValue()}, {"token", "t"}}} << true;
    QTest::newRow("URL instead of an object") << QJsonArray{url} << true;
}

void DownloadTransferTest::eventArguments() {
    QFETCH(QJsonArray, arguments);
    QFETCH(bool, fails);
    Fixture f;
    const auto answer = finish(f.transfer->handleDownloadEvent(arguments));
    QVERIFY(answer);
    QCOMPARE(answer->ok(), !fails);
    if (!fails)
        QCOMPARE(answer->value(), false);
    QVERIFY(f.events.calls.isEmpty());
    QCOMPARE(f.transfer->activeTransfers(), 0);
    // A rejected event leaves root empty, without even a database file.
    QVERIFY(treeOf(f.root.path()).isEmpty());
}

// None of these URLs has an HTTP origin the transfer can fetch from.
void DownloadTransferTest::urlsWithoutOriginTouchNoFile_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("ftp") << "ftp://127.0.0.1/lesson.mp4";
    QTest::newRow("file") << "file:///etc/hostname";
    QTest::newRow("no host") << "http:///lesson.mp4";
}

void DownloadTransferTest::urlsWithoutOriginTouchNoFile() {
    QFETCH(QString, url);
    Fixture f;
    LogCapture log;
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok());
    QCOMPARE(answer->value(), false);
    // The lookup error is logged once, the preparation failure once per attempt, four in all, and
    // the page hears only the last, with reason exception.
    QCOMPARE(log.count("Error finding download by URL: "), 1);
    // Every attempt fails in its preparation, the last one tells the page.
    QCOMPARE(log.count("Download error: "), 4);
    QCOMPARE(f.events.calls.size(), 1);
    QCOMPARE(f.events.calls[0].reason, QString("exception"));
    QVERIFY(f.server.requests().isEmpty());
    QVERIFY(treeOf(f.root.path()).isEmpty());
    QVERIFY(treeOf(f.documents.path()).isEmpty());
}

// With no support root the transfer answers false without telling the page or contacting the
// server.
void DownloadTransferTest::withoutStorageNothingHappens() {
    Fixture f(false);
    f.server.route("/lesson.mp4", LoopbackResponse::ok("x"));
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(f.url("/lesson.mp4"))));
    QVERIFY(answer && answer->ok());
    QCOMPARE(answer->value(), false);
    QVERIFY(f.events.calls.isEmpty());
    QVERIFY(f.server.requests().isEmpty());
}

// fallbackBlocked decides whether the file lands in the fallback subdirectory of documents or in
// documents itself.
void DownloadTransferTest::directoryFallbacks_data() {
    QTest::addColumn<bool>("fallbackBlocked");
    QTest::newRow("documents/pexal_downloads") << false;
    QTest::newRow("documents itself") << true;
}

void DownloadTransferTest::directoryFallbacks() {
    QFETCH(bool, fallbackBlocked);
    Fixture f;
    f.server.route("/lesson.mp4", LoopbackResponse::ok("lesson bytes"));
    const QString url = f.url("/lesson.mp4");
    const auto name = storedFileName(url);
    // A file where the first-level directory belongs: the primary directory
    // cannot be created.
    QVERIFY(writeFile(f.root.filePath(name->firstLevel), "in the way"));
    if (fallbackBlocked)
        QVERIFY(writeFile(f.documents.filePath("pexal_downloads"), "in the way too"));
    LogCapture log;

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok() && answer->value());
    // In the first row the fallback keeps both hash levels; in the second the file goes straight
    // into documents under its hashed name.
    const QString expected = fallbackBlocked
                                 ? f.documents.filePath(name->hashedName)
                                 : f.documents.path() + "/pexal_downloads/" + name->firstLevel + '/' +
                                       name->secondLevel + '/' + name->hashedName;
    QCOMPARE(readFile(expected), QByteArray("lesson bytes"));
    // The primary failure is logged once in both rows; the fallback failure only when that
    // directory was blocked.
    QCOMPARE(log.count("Error creating directory: "), 1);
    QCOMPARE(log.count("Error in fallback directory creation: "), fallbackBlocked ? 1 : 0);
    const auto database = DownloadDatabase::load(f.dbPath());
    // The record's filePath names wherever the file actually landed, and the database itself stays
    // under root.
    QCOMPARE(database->value(name->urlHash).toObject().value("filePath").toString(), expected);
    QVERIFY(f.events.completions().constFirst().success);
}

// A first download creates the database, so its bytes before the failing download can be compared
// with its bytes after.
void DownloadTransferTest::refusedWriteKeepsDatabase() {
    Fixture f;
    f.server.route("/old.mp4", LoopbackResponse::ok("old lesson"));
    QVERIFY(finish(f.transfer->handleDownloadEvent(eventFor(f.url("/old.mp4")))));
    const QByteArray before = readFile(f.dbPath());
    QVERIFY(!before.isEmpty());
    f.events.calls.clear();
    f.server.route("/big.mp4", LoopbackResponse::ok(QByteArray(256 * 1024, 'b')));
    const QString url = f.url("/big.mp4");

    // A file size limit makes the body's write fail as a full disk would; it
    // binds root too, unlike permissions.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 64 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(answer && answer->ok());
    QCOMPARE(answer->value(), false);
    // A failed write is retried like a failed exchange: four requests, then one unsuccessful
    // completion.
    QCOMPARE(f.gets("/big.mp4"), 4);
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions[0].success, false);
    QCOMPARE(completions[0].reason, QString("error"));
    QCOMPARE(readFile(f.dbPath()), before);
    QVERIFY(!QFileInfo::exists(storedPath(f.root.path(), url)));
    QVERIFY(partialFiles(f.root.path()).isEmpty());
}

// Each row sets the validator the first, broken answer offers and how the server answers next;
// requests counts 3 where the client rejects a 206 and starts over with one plain request.
void DownloadTransferTest::resumesInterruptedBody_data() {
    QTest::addColumn<QString>("validator"); // what the first answer offers: "etag", "last-modified", "weak"
    QTest::addColumn<QString>("second");    // how the server answers the second request
    QTest::addColumn<bool>("asksForRest");  // the second request carries a range
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("newBody");      // the stored file is the server's changed file

    QTest::newRow("ETag, 206 continues") << "etag" << "honest" << true << 2 << false;
    QTest::newRow("Last-Modified, 206 continues") << "last-modified" << "honest" << true << 2 << false;
    QTest::newRow("weak ETag only: no range") << "weak" << "honest" << false << 2 << false;
    QTest::newRow("server ignores ranges: 200") << "etag" << "whole" << true << 2 << false;
    QTest::newRow("file changed: If-Range gives 200") << "etag" << "changed" << true << 2 << true;
    QTest::newRow("206 with a changed ETag: starts over") << "etag" << "206 changed" << true << 3 << true;
    QTest::newRow("Content-Range from elsewhere: starts over") << "etag" << "bad range" << true << 3 << false;
    QTest::newRow("Content-Range with another total: starts over") << "etag" << "bad total" << true << 3 << false;
    QTest::newRow("416: starts over") << "etag" << "416" << true << 3 << false;
}

// The first request always breaks off at the cut and later ones follow the second column; every
// row must end with a whole stored file.
void DownloadTransferTest::resumesInterruptedBody() {
    QFETCH(QString, validator);
    QFETCH(QString, second);
    QFETCH(bool, asksForRest);
    QFETCH(int, requests);
    QFETCH(bool, newBody);
    Fixture f;
    // 73000 of 200000 bytes arrive before the break, so a resume asks for bytes=73000-.
    constexpr qint64 total = 200000;
    constexpr qint64 cut = 73000;
    const QByteArray body = LoopbackResponse::pattern(0, total);
    // The changed body uses another pattern start, so it differs from body throughout and a mix of
    // the two never compares equal to either.
    const QByteArray changed = LoopbackResponse::pattern(5, total);
    // A weak ETag must not be offered in If-Range, so that row's second request asks for the whole
    // body.
    const QByteArray etag = validator == "weak" ? "W/\"v1\"" : "\"v1\"";
    const QByteArray date = "Tue, 01 Dec 2026 10:00:00 GMT";
    int served = 0;
    f.server.route("/lesson.mp4", [&](const LoopbackRequest &request) {
        // The first answer carries only the validator the row names.
        if (served++ == 0) {
            auto response = LoopbackResponse::dropMidBody(total, cut);
            if (validator == "last-modified")
                response.withHeader("Last-Modified", date);
            else
                response.withHeader("ETag", etag);
            return response;
        }
        // ranged tells the second and later answers whether the client asked for the rest.
        const bool ranged = request.hasHeader("Range");
        // An honest server checking the same kind of validator it offered.
        if (second == "honest")
            return servedWithRanges(request, body, validator == "last-modified" ? QByteArray() : etag,
                                    validator == "last-modified" ? date : QByteArray());
        // Ignores the range: 200 with the whole body, which the client must take in place of its
        // partial file.
        if (second == "whole")
            return LoopbackResponse::ok(body).withHeader("ETag", etag);
        // The v1 validator no longer matches v2, so the client gets 200 with the changed body;
        // this line also serves the plain restart of the 206 changed row.
        if (second == "changed" || (second == "206 changed" && !ranged))
            return servedWithRanges(request, changed, "\"v2\"");
        // A 206 whose ETag changed to v2: its bytes belong to another body, so the client must
        // discard them and start over.
        if (second == "206 changed") {
            auto response = LoopbackResponse::status(206, "Partial Content", changed.mid(cut));
            return response.withHeader("ETag", "\"v2\"").withHeader(
                "Content-Range", "bytes " + QByteArray::number(cut) + '-' + QByteArray::number(changed.size() - 1) +
                                     '/' + QByteArray::number(changed.size()));
        }
        // For the rejected-range rows, the plain restart gets the honest whole body.
        if (!ranged)
            return servedWithRanges(request, body, etag);
        if (second == "416")
            return LoopbackResponse::status(416, "Range Not Satisfiable").withHeader("ETag", etag);
        // A 206 that does not continue the partial file.
        const QByteArray contentRange =
            second == "bad range" ? "bytes 0-" + QByteArray::number(total - cut - 1) + '/' + QByteArray::number(total)
                                  : "bytes " + QByteArray::number(cut) + '-' + QByteArray::number(total - 1) + "/" +
                                        QByteArray::number(total + 1);
        auto response = LoopbackResponse::status(206, "Partial Content", body.mid(cut));
        return response.withHeader("ETag", etag).withHeader("Content-Range", contentRange);
    });
    const QString url = f.url("/lesson.mp4?token=abc");
    QSignalSpy retries(f.transfer.get(), &DownloadTransfer::retryScheduled);

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok());
    QCOMPARE(answer->value(), true);
    // One retry in every row: starting over after a rejected 206 does not count as a retry.
    QCOMPARE(retries.size(), 1);

    const QList<LoopbackRequest> &log = f.server.requests();
    // Logs every request's target, Range and If-Range to make a failing row easier to read.
    for (const LoopbackRequest &request : log)
        qInfo("request: GET %s  Range: %s  If-Range: %s", request.target.constData(),
              request.header("Range").constData(), request.header("If-Range").constData());
    QCOMPARE(log.size(), requests);
    QVERIFY(!log[0].hasHeader("Range"));
    // The resume asks for bytes from the cut onward, or nothing when the row only offered a weak
    // ETag.
    QCOMPARE(log[1].header("Range"), asksForRest ? "bytes=" + QByteArray::number(cut) + '-' : QByteArray());
    // If-Range echoes whichever validator the first answer offered.
    if (asksForRest)
        QCOMPARE(log[1].header("If-Range"), validator == "last-modified" ? date : etag);
    // Starting over is one plain request, never a second range.
    if (requests == 3)
        QVERIFY(!log[2].hasHeader("Range"));
    // The query went along each time, as the page gave it.
    for (const LoopbackRequest &request : log)
        QCOMPARE(request.query(), QByteArray("token=abc"));

    // The stored file is the changed body only where the server really served a different file in
    // full.
    QCOMPARE(readFile(storedPath(f.root.path(), url)), newBody ? changed : body);
    QVERIFY(partialFiles(f.root.path()).isEmpty());
    // The resume information is removed once the file is stored.
    QVERIFY(treeOf(f.root.path()).filter(".resume").isEmpty());
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QVERIFY(completions[0].success);
}

// The cut of 98304 bytes is 0.6 of the 163840-byte total.
void DownloadTransferTest::resumedProgressCountsBytesOnDisk() {
    Fixture f;
    constexpr qint64 total = 40 * 4096;
    constexpr qint64 cut = 24 * 4096;
    const QByteArray body = LoopbackResponse::pattern(0, total);
    int served = 0;
    f.server.route("/lesson.mp4", [&](const LoopbackRequest &request) {
        // The first answer breaks off at the cut and offers ETag "a".
        if (served++ == 0)
            return LoopbackResponse::dropMidBody(total, cut).withHeader("ETag", "\"a\"");
        // The rest, slowly: several progress intervals.
        auto response = LoopbackResponse::trickle(body.mid(cut), 2048, 25);
        // trickle's status is replaced by 206 so the piece answers the range, with a Content-Range
        // that continues the cut.
        response.statusCode = 206;
        response.reason = "Partial Content";
        return response.withHeader("ETag", "\"a\"").withHeader(
            "Content-Range", "bytes " + QByteArray::number(cut) + '-' + QByteArray::number(total - 1) + '/' +
                                 QByteArray::number(total));
        Q_UNUSED(request);
    });
    const QString url = f.url("/lesson.mp4");
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok() && answer->value());
    QCOMPARE(f.server.requests().size(), 2);
    QCOMPARE(f.server.requests()[1].header("Range"), "bytes=" + QByteArray::number(cut) + '-');

    const auto reports = f.events.progressReports();
    QVERIFY2(reports.size() >= 2, qPrintable(QString::number(reports.size())));
    // Every fraction is above 0.6, so the reports count the partial file's bytes plus the new
    // ones, not the new ones alone.
    for (const PageCall &report : reports) {
        // Bytes already on disk count: the fractions start past the cut.
        QVERIFY2(report.fraction > double(cut) / total && report.fraction <= 1.0,
                 qPrintable(QString::number(report.fraction)));
        const double bytes = report.fraction * total;
        QCOMPARE(bytes, std::round(bytes));
    }
    QCOMPARE(readFile(storedPath(f.root.path(), url)), body);
}

// Two transfers in turn over one support root: the first leaves a partial file and resume
// information, and the second must continue from them.
void DownloadTransferTest::resumesAfterClientRestart() {
    constexpr qint64 total = 120000;
    constexpr qint64 cut = 50000;
    const QByteArray body = LoopbackResponse::pattern(0, total);
    QTemporaryDir root;
    QTemporaryDir documents;
    LoopbackHttpServer server;
    QVERIFY(server.listen());
    const QString url = server.url("/lesson.mp4").toString();
    {
        // The first client loses its connection and closes before any retry.
        RecordingEvents events;
        DownloadStore store(root.path());
        DownloadTransfer transfer(&store, &events, shortTiming());
        server.route("/lesson.mp4", [&](const LoopbackRequest &) {
            // The page goes away during the first request, so the broken body is not retried and
            // the partial file stays.
            events.alive = false;
            return LoopbackResponse::dropMidBody(total, cut).withHeader("ETag", "\"lesson-v1\"");
        });
        const auto answer = finish(transfer.handleDownloadEvent(eventFor(url)));
        QVERIFY(answer && answer->ok());
        QCOMPARE(answer->value(), false);
        QCOMPARE(server.requests().size(), 1);
    }
    // One partial file of exactly 50000 bytes is left behind for the next client.
    QCOMPARE(partialFiles(root.path()).size(), 1);
    QCOMPARE(QFileInfo(root.filePath(partialFiles(root.path()).first())).size(), cut);

    // A new client on the same support directory continues where it stopped.
    server.clearRequests();
    // The second client meets an honest server keyed on the same ETag.
    server.route("/lesson.mp4", [&](const LoopbackRequest &request) {
        return servedWithRanges(request, body, "\"lesson-v1\"");
    });
    RecordingEvents events;
    DownloadStore store(root.path());
    DownloadTransfer transfer(&store, &events, shortTiming());
    const auto answer = finish(transfer.handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok() && answer->value());
    // One ranged request with the old ETag in If-Range shows the resume state was read back from
    // disk.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests()[0].header("Range"), "bytes=" + QByteArray::number(cut) + '-');
    QCOMPARE(server.requests()[0].header("If-Range"), QByteArray("\"lesson-v1\""));
    QCOMPARE(readFile(storedPath(root.path(), url)), body);
    QVERIFY(partialFiles(root.path()).isEmpty());
    // The database holds one record, under this URL's hash.
    QCOMPARE(databaseKeys(root.path()), QStringList{storedFileName(url)->urlHash});
}

// Each row plants a partial file the transfer must not continue: too large, already complete, or
// with resume information missing, foreign or unreadable.
void DownloadTransferTest::unusablePartialFileStartsOver_data() {
    QTest::addColumn<qint64>("partialSize");
    QTest::addColumn<QString>("info"); // the resume information beside it
    QTest::newRow("larger than the declared total") << qint64(130000) << "ok";
    QTest::newRow("as large as the total") << qint64(120000) << "ok";
    QTest::newRow("no resume information") << qint64(5000) << "none";
    QTest::newRow("resume information of another URL") << qint64(5000) << "other url";
    QTest::newRow("unreadable resume information") << qint64(5000) << "garbage";
}

void DownloadTransferTest::unusablePartialFileStartsOver() {
    QFETCH(qint64, partialSize);
    QFETCH(QString, info);
    Fixture f;
    constexpr qint64 total = 120000;
    const QByteArray body = LoopbackResponse::pattern(0, total);
    f.server.route("/lesson.mp4", [&](const LoopbackRequest &request) {
        return servedWithRanges(request, body, "\"e\"");
    });
    const QString url = f.url("/lesson.mp4");
    const auto name = storedFileName(url);
    const QString directory = downloadFileDirectory(f.root.path(), name->firstLevel, name->secondLevel);
    // The planted partial file is filled with z bytes, so any of them left in the stored file
    // would fail the comparison.
    QVERIFY(writeFile(directory + '/' + partialFileName(name->urlHash), QByteArray(partialSize, 'z')));
    // Valid resume information names the URL's hashInput, the "e" ETag and the 120000 total; the
    // other url row points it elsewhere and garbage is not JSON.
    const QByteArray infoText =
        info == "garbage" ? QByteArray("{not json")
                          : QJsonDocument(QJsonObject{{"url", info == "other url" ? "http://x/y.mp4" : name->hashInput},
                                                      {"validator", "\"e\""},
                                                      {"kind", "etag"},
                                                      {"total", total}})
                                .toJson(QJsonDocument::Compact);
    if (info != "none")
        QVERIFY(writeFile(directory + '/' + resumeInfoFileName(name->urlHash), infoText));

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok() && answer->value());
    // Each row fetches once, plainly, with no Range.
    QCOMPARE(f.server.requests().size(), 1);
    QVERIFY(!f.server.requests()[0].hasHeader("Range"));
    // The stored file is the server's body alone; nothing of the planted partial file survives.
    QCOMPARE(readFile(storedPath(f.root.path(), url)), body);
    QVERIFY(partialFiles(f.root.path()).isEmpty());
}

// Every ranged answer sends bytes 0-999, never the continuation, and every plain answer breaks
// off, so no attempt can finish.
void DownloadTransferTest::dishonestRangesNeverStoreCorruptFile() {
    Fixture f;
    constexpr qint64 total = 90000;
    const QByteArray body = LoopbackResponse::pattern(0, total);
    int plain = 0;
    // Every range is answered with bytes from the wrong place; every whole
    // body breaks off part way.
    f.server.route("/lesson.mp4", [&](const LoopbackRequest &request) {
        if (request.hasHeader("Range")) {
            auto response = LoopbackResponse::status(206, "Partial Content", body.left(1000));
            return response.withHeader("ETag", "\"e\"").withHeader(
                "Content-Range", "bytes 0-999/" + QByteArray::number(total));
        }
        // plain counts plain requests: they break off at 10000, 11000, 12000 and 13000 bytes.
        return LoopbackResponse::dropMidBody(total, 10000 + 1000 * plain++).withHeader("ETag", "\"e\"");
    });
    const QString url = f.url("/lesson.mp4");
    LogCapture log;
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok());
    QCOMPARE(answer->value(), false);
    // Attempt 0 is plain; attempts 1 to 3 each try the range once, then start over once.
    QCOMPARE(f.server.requests().size(), 7);
    // Each start over is logged once, three in all.
    QCOMPARE(log.count("Download starts over: "), 3);
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions[0].reason, QString("error"));
    QVERIFY(!QFileInfo::exists(storedPath(f.root.path(), url)));
    // The failed download leaves neither a stored file nor a database.
    QVERIFY(!QFileInfo::exists(f.dbPath()));
}

// An extension of 236 bytes brings the hashed name to 253 bytes.
void DownloadTransferTest::partialNameFitsNameLimit() {
    Fixture f;
    // The stored name has 16 + 1 + 236 = 253 bytes: within the usual 255-byte
    // limit, with no room for a suffix.
    const QByteArray extension(236, 'm');
    f.server.route("/media/lesson." + extension, LoopbackResponse::ok("long named lesson"));
    const QString url = f.url("/media/lesson." + QString::fromLatin1(extension));
    // Checks the count in UTF-8 bytes, the unit the name limit uses.
    QCOMPARE(storedFileName(url)->hashedName.toUtf8().size(), 253);

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok());
    QCOMPARE(answer->value(), true);
    // One request that ends in a stored file shows this name's partial file could be created and
    // then renamed.
    QCOMPARE(f.server.requests().size(), 1);
    QCOMPARE(readFile(storedPath(f.root.path(), url)), QByteArray("long named lesson"));
}

// The link replaces either the first-level or the second-level hash directory.
void DownloadTransferTest::symlinkedHashDirectoryIsNotFollowed_data() {
    QTest::addColumn<bool>("firstLevel");
    QTest::newRow("first level") << true;
    QTest::newRow("second level") << false;
}

// A symbolic link in place of a hash directory points at another temporary directory.
void DownloadTransferTest::symlinkedHashDirectoryIsNotFollowed() {
    QFETCH(bool, firstLevel);
    Fixture f;
    QTemporaryDir elsewhere;
    f.server.route("/lesson.mp4", LoopbackResponse::ok("lesson bytes"));
    const QString url = f.url("/lesson.mp4");
    const auto name = storedFileName(url);
    if (firstLevel) {
        QVERIFY(QFile::link(elsewhere.path(), f.root.filePath(name->firstLevel)));
    } else {
        // In the second row the first level is a real directory and only the second level is a
        // link.
        QVERIFY(QDir().mkpath(f.root.filePath(name->firstLevel)));
        QVERIFY(QFile::link(elsewhere.path(), f.root.filePath(name->firstLevel + '/' + name->secondLevel)));
    }
    LogCapture log;

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok() && answer->value());
    // Nothing was written through the link; the fallback directory took the file.
    QVERIFY2(treeOf(elsewhere.path()).isEmpty(), qPrintable(treeOf(elsewhere.path()).join(' ')));
    // The link counts as a failure to create the primary directory, logged once, and the file
    // lands under the documents fallback with both hash levels.
    QCOMPARE(log.count("Error creating directory: "), 1);
    QCOMPARE(readFile(f.documents.path() + "/pexal_downloads/" + name->firstLevel + '/' + name->secondLevel + '/' +
                      name->hashedName),
             QByteArray("lesson bytes"));
}

// A non-GUI main still runs an event loop, which the server, the transfer and the QTRY checks
// need.
QTEST_GUILESS_MAIN(DownloadTransferTest)
#include "download_transfer_test.moc"
