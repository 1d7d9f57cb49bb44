// The download transfer against a real HTTP server on loopback: stored files
// and records, progress throttling, the retry schedule for every kind of
// failure, joined requests, a page that goes away, the directory fallbacks and
// a disk that refuses the body.

#include "app/downloads/download_store.h"
#include "app/downloads/download_transfer.h"
#include "demo/server/loopback_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/unit/download_fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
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
    enum class Kind { Progress, Complete };
    Kind kind;
    QString url;
    double fraction = 0;
    bool success = false;
    QString reason;
    qint64 atMs = 0;
};

class RecordingEvents final : public DownloadEvents {
public:
    RecordingEvents() { m_clock.start(); }

    void progress(const QString &url, double fraction) override {
        calls.append({PageCall::Kind::Progress, url, fraction, false, {}, m_clock.elapsed()});
        if (onProgress)
            onProgress();
    }
    void complete(const QString &url, bool success, const QString &reason) override {
        calls.append({PageCall::Kind::Complete, url, 0, success, reason, m_clock.elapsed()});
    }
    bool pageAlive() const override { return alive; }

    QList<PageCall> ofKind(PageCall::Kind kind) const {
        QList<PageCall> out;
        for (const PageCall &call : calls)
            if (call.kind == kind)
                out.append(call);
        return out;
    }
    QList<PageCall> completions() const { return ofKind(PageCall::Kind::Complete); }
    QList<PageCall> progressReports() const { return ofKind(PageCall::Kind::Progress); }

    QList<PageCall> calls;
    bool alive = true;
    std::function<void()> onProgress;

private:
    QElapsedTimer m_clock;
};

Timing shortTiming() {
    Timing timing;
    timing.downloadRetryBase = std::chrono::milliseconds(40);
    timing.downloadProgressInterval = std::chrono::milliseconds(100);
    timing.downloadConnectLimit = std::chrono::milliseconds(400);
    return timing;
}

QJsonArray eventFor(const QString &url) {
    return QJsonArray{QJsonObject{{"url", url}, {"token", "t"}}};
}

// Every file below `root` whose name marks an unfinished download.
QStringList partialFiles(const QString &root) {
    QStringList out;
    for (const QString &entry : treeOf(root))
        if (entry.endsWith(".part"))
            out.append(entry);
    return out;
}

QString storedPath(const QString &root, const QString &url) {
    const auto name = storedFileName(url);
    return downloadFileDirectory(root, name->firstLevel, name->secondLevel) + '/' + name->hashedName;
}

struct Fixture {
    QTemporaryDir root;
    QTemporaryDir documents;
    LoopbackHttpServer server;
    Timing timing = shortTiming();
    RecordingEvents events;
    std::unique_ptr<DownloadStore> store;
    std::unique_ptr<DownloadTransfer> transfer;

    explicit Fixture(bool withRoot = true) {
        store = std::make_unique<DownloadStore>(withRoot ? std::optional<QString>(root.path()) : std::nullopt);
        transfer = std::make_unique<DownloadTransfer>(store.get(), &events, timing);
        const QString documentsPath = documents.path();
        transfer->setDocumentsDirectory([documentsPath]() -> Expected<QString> { return documentsPath; });
        server.listen();
    }

    QString url(const QString &path) const { return server.url(path).toString(); }
    QString dbPath() const { return root.filePath(".pexal_downloads_db.json"); }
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
};

void DownloadTransferTest::storesWholeBody_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("body");

    QByteArray large(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 131 % 251);
    QTest::newRow("declared length") << "declared" << QByteArray("RIFF....WAVEfmt ");
    QTest::newRow("undeclared length") << "undeclared" << QByteArray(5000, 'u');
    QTest::newRow("empty body") << "declared" << QByteArray();
    QTest::newRow("larger than the read buffer, from disk") << "file" << large;
}

void DownloadTransferTest::storesWholeBody() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, body);
    Fixture f;
    QTemporaryDir served;
    if (kind == "declared") {
        f.server.route("/media/lesson-1.wav", LoopbackResponse::ok(body, "audio/wav"));
    } else if (kind == "undeclared") {
        f.server.route("/media/lesson-1.wav", LoopbackResponse::undeclaredLength(body));
    } else {
        QVERIFY(writeFile(served.filePath("lesson.wav"), body));
        f.server.route("/media/lesson-1.wav", LoopbackResponse::file(served.filePath("lesson.wav")));
    }
    const QString url = f.url("/media/lesson-1.wav?token=abc");

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer);
    QVERIFY(answer->ok());
    QCOMPARE(answer->value(), true);

    const QString path = storedPath(f.root.path(), url);
    QCOMPARE(readFile(path), body);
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
    const auto expected = DownloadRecord::forDownload(url, path, 0);
    QVERIFY(record.startsWith(expected->toJson().left(expected->toJson().indexOf("\"timestamp\":"))));
    const qint64 timestamp = database->value(name->urlHash).toObject().value("timestamp").toInteger();
    QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - timestamp) < 60000);
    QCOMPARE(f.transfer->activeTransfers(), 0);
}

void DownloadTransferTest::slowBodyReportsThrottledProgress() {
    Fixture f;
    // 16 chunks 40 ms apart: about 600 ms of body against a 100 ms interval.
    constexpr qint64 total = 16 * 4096;
    f.server.route("/slow.mp4", LoopbackResponse::slowBody(total, 4096, 40));
    const QString url = f.url("/slow.mp4");

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok() && answer->value());

    const auto reports = f.events.progressReports();
    QVERIFY2(reports.size() >= 2, qPrintable(QString::number(reports.size())));
    // Far fewer than one per chunk, each more than an interval after the last.
    QVERIFY(reports.size() <= 8);
    for (qsizetype i = 0; i < reports.size(); ++i) {
        QCOMPARE(reports[i].url, url);
        QVERIFY(reports[i].fraction > 0 && reports[i].fraction <= 1);
        // Every report is a whole number of bytes over the declared length.
        const double bytes = reports[i].fraction * total;
        QCOMPARE(bytes, std::round(bytes));
        if (i > 0) {
            QVERIFY(reports[i].fraction > reports[i - 1].fraction);
            QVERIFY2(reports[i].atMs - reports[i - 1].atMs >= 100,
                     qPrintable(QString::number(reports[i].atMs - reports[i - 1].atMs)));
        }
    }
    QCOMPARE(f.events.calls.constLast().kind, PageCall::Kind::Complete);
    QCOMPARE(readFile(storedPath(f.root.path(), url)), LoopbackResponse::pattern(0, total));
}

void DownloadTransferTest::failuresRetryOnSchedule_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("status 404") << "404";
    QTest::newRow("status 500") << "500";
    QTest::newRow("body broken off") << "drop";
    QTest::newRow("body short of its declared length") << "short";
    QTest::newRow("server never answers") << "hang";
    QTest::newRow("connection refused") << "refused";
}

void DownloadTransferTest::failuresRetryOnSchedule() {
    QFETCH(QString, kind);
    Fixture f;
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
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1/lesson.mp4").arg(closed.serverPort());
        closed.close();
    }
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    connect(&f.server, &LoopbackHttpServer::requestReceived, this,
            [&](const LoopbackRequest &) { arrivals.append(clock.elapsed()); });
    QSignalSpy retries(f.transfer.get(), &DownloadTransfer::retryScheduled);
    LogCapture log;

    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(url)));
    QVERIFY(answer && answer->ok());
    QCOMPARE(answer->value(), false);

    // Attempts 1 to 3 follow after one, two and four retry bases.
    QCOMPARE(retries.size(), 3);
    const qint64 base = f.timing.downloadRetryBase.count();
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(retries[i][1].toInt(), i + 1);
        QCOMPARE(retries[i][2].toLongLong(), base << i);
    }
    if (kind != "refused") {
        QCOMPARE(f.gets("/lesson.mp4"), 4);
        // The server saw the attempts no sooner than the schedule allows
        // (coarse timers may fire a little early).
        QCOMPARE(arrivals.size(), 4);
        for (int i = 1; i < 4; ++i)
            QVERIFY2(arrivals[i] - arrivals[i - 1] >= (base << (i - 1)) * 9 / 10,
                     qPrintable(QString::number(arrivals[i] - arrivals[i - 1])));
    }
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions[0].success, false);
    QCOMPARE(completions[0].reason, QString("error"));
    QVERIFY(f.events.progressReports().isEmpty());
    QVERIFY(!QFileInfo::exists(storedPath(f.root.path(), url)));
    QVERIFY(partialFiles(f.root.path()).isEmpty());
    QVERIFY(!QFileInfo::exists(f.dbPath()));
    // Failures of the exchange itself are not console lines.
    QCOMPARE(log.count("Download error: "), 0);
}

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
    QCOMPARE(retries.size(), 1);
    QCOMPARE(f.gets("/lesson.mp3"), 2);
    QCOMPARE(readFile(storedPath(f.root.path(), url)), body);
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QVERIFY(completions[0].success);
    QVERIFY(partialFiles(f.root.path()).isEmpty());
}

void DownloadTransferTest::pageGoneStopsReportsAndRetries_data() {
    QTest::addColumn<bool>("midBody");
    QTest::newRow("during the body") << true;
    QTest::newRow("after a failed attempt") << false;
}

void DownloadTransferTest::pageGoneStopsReportsAndRetries() {
    QFETCH(bool, midBody);
    Fixture f;
    QSignalSpy retries(f.transfer.get(), &DownloadTransfer::retryScheduled);
    if (midBody) {
        f.server.route("/lesson.mp4", LoopbackResponse::slowBody(20 * 4096, 4096, 40));
        f.events.onProgress = [&] { f.events.alive = false; };
    } else {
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
        QCOMPARE(f.events.calls.size(), 1);
        QCOMPARE(f.events.calls[0].kind, PageCall::Kind::Progress);
        QVERIFY(QFileInfo::exists(storedPath(f.root.path(), url)));
    } else {
        QCOMPARE(answer->value(), false);
        QVERIFY(f.events.calls.isEmpty());
        QCOMPARE(retries.size(), 0);
        QCOMPARE(f.gets("/lesson.mp4"), 1);
    }
}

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
    QTest::qWait(100);

    f.transfer.reset();
    QTRY_VERIFY_WITH_TIMEOUT(first && second, 5000);
    QCOMPARE(*first, false);
    QCOMPARE(*second, false);
    QVERIFY(f.events.completions().isEmpty());
    QVERIFY(!QFileInfo::exists(storedPath(f.root.path(), url)));
}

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
    QCOMPARE(f.transfer->activeTransfers(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(first && second, 10000);

    QVERIFY(first->ok() && first->value());
    QVERIFY(second->ok() && second->value());
    QCOMPARE(f.gets("/lesson.mp4"), 1);
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 2);
    QSet<QString> told{completions[0].url, completions[1].url};
    QCOMPARE(told, (QSet<QString>{url, sameFile}));
    for (const PageCall &call : completions)
        QVERIFY(call.success && call.reason.isEmpty());
    QCOMPARE(DownloadDatabase::load(f.dbPath())->size(), 1);
    QCOMPARE(f.transfer->activeTransfers(), 0);
}

void DownloadTransferTest::storedFileAnswersExists() {
    Fixture f;
    f.server.route("/lesson.mp4", LoopbackResponse::ok("lesson"));
    QVERIFY(finish(f.transfer->handleDownloadEvent(eventFor(f.url("/lesson.mp4?v=1")))));
    f.server.clearRequests();
    f.events.calls.clear();

    const QString other = f.url("/lesson.mp4?v=2#t=3");
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(other)));
    QVERIFY(answer && answer->ok() && answer->value());
    QVERIFY(f.server.requests().isEmpty());
    QCOMPARE(f.events.calls.size(), 1);
    QCOMPARE(f.events.calls[0].url, other);
    QVERIFY(f.events.calls[0].success);
    QCOMPARE(f.events.calls[0].reason, QString("exists"));
}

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
    QVERIFY(treeOf(f.root.path()).isEmpty());
}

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
    QCOMPARE(log.count("Error finding download by URL: "), 1);
    // Every attempt fails in its preparation, the last one tells the page.
    QCOMPARE(log.count("Download error: "), 4);
    QCOMPARE(f.events.calls.size(), 1);
    QCOMPARE(f.events.calls[0].reason, QString("exception"));
    QVERIFY(f.server.requests().isEmpty());
    QVERIFY(treeOf(f.root.path()).isEmpty());
    QVERIFY(treeOf(f.documents.path()).isEmpty());
}

void DownloadTransferTest::withoutStorageNothingHappens() {
    Fixture f(false);
    f.server.route("/lesson.mp4", LoopbackResponse::ok("x"));
    const auto answer = finish(f.transfer->handleDownloadEvent(eventFor(f.url("/lesson.mp4"))));
    QVERIFY(answer && answer->ok());
    QCOMPARE(answer->value(), false);
    QVERIFY(f.events.calls.isEmpty());
    QVERIFY(f.server.requests().isEmpty());
}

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
    const QString expected = fallbackBlocked
                                 ? f.documents.filePath(name->hashedName)
                                 : f.documents.path() + "/pexal_downloads/" + name->firstLevel + '/' +
                                       name->secondLevel + '/' + name->hashedName;
    QCOMPARE(readFile(expected), QByteArray("lesson bytes"));
    QCOMPARE(log.count("Error creating directory: "), 1);
    QCOMPARE(log.count("Error in fallback directory creation: "), fallbackBlocked ? 1 : 0);
    const auto database = DownloadDatabase::load(f.dbPath());
    QCOMPARE(database->value(name->urlHash).toObject().value("filePath").toString(), expected);
    QVERIFY(f.events.completions().constFirst().success);
}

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
    QCOMPARE(f.gets("/big.mp4"), 4);
    const auto completions = f.events.completions();
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions[0].success, false);
    QCOMPARE(completions[0].reason, QString("error"));
    QCOMPARE(readFile(f.dbPath()), before);
    QVERIFY(!QFileInfo::exists(storedPath(f.root.path(), url)));
    QVERIFY(partialFiles(f.root.path()).isEmpty());
}

QTEST_GUILESS_MAIN(DownloadTransferTest)
#include "download_transfer_test.moc"
