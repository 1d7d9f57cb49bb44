// The download store: URL hashing and layout, lookups, reads and removals of
// stored files, the page's handlers, and the database file (order, unknown
// members, unreadable files, atomic saves, queued updates).

#include "app/downloads/download_store.h"
#include "tests/support/log_capture.h"
#include "tests/unit/download_fixtures.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>

using namespace pexal;
using namespace pexal::test;

class DownloadStoreTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hashesOriginAndPath_data();
    void hashesOriginAndPath();
    void knownDigests();
    void urlsWithoutOriginFindNothing_data();
    void urlsWithoutOriginFindNothing();
    void storedFileRoundTrip();
    void handlerArguments_data();
    void handlerArguments();
    void withoutRootEverythingIsNeutral();
    void recordsKeepOrderAndUnknownMembers();
    void unreadableDatabaseIsKeptAside_data();
    void unreadableDatabaseIsKeptAside();
    void failedSaveKeepsPreviousDatabase();
    void queuedUpdatesBothSurvive();
    void databaseChangedOnDiskIsReadAgain();
    void titleIsWrittenOnlyWhenGiven();
    void removingStoredDownloadDropsFileAndRecord();
};

void DownloadStoreTest::hashesOriginAndPath_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("hashInput");
    QTest::addColumn<QString>("extension");

    QTest::newRow("plain") << "https://example.com/course/lesson1.mp4"
                           << "https://example.com/course/lesson1.mp4"
                           << ".mp4";
    QTest::newRow("query and fragment") << "https://example.com/course/lesson1.mp4?token=abc&x=1#t=10"
                                        << "https://example.com/course/lesson1.mp4"
                                        << ".mp4";
    QTest::newRow("http default port") << "http://example.com:80/a.mp3"
                                       << "http://example.com/a.mp3"
                                       << ".mp3";
    QTest::newRow("https default port") << "https://example.com:443/a.mp3"
                                        << "https://example.com/a.mp3"
                                        << ".mp3";
    QTest::newRow("other port") << "https://example.com:8443/a.mp3"
                                << "https://example.com:8443/a.mp3"
                                << ".mp3";
    QTest::newRow("https port on http") << "http://example.com:443/a"
                                        << "http://example.com:443/a"
                                        << ".dat";
    QTest::newRow("empty path") << "https://example.com"
                                << "https://example.com"
                                << ".dat";
    QTest::newRow("root path") << "https://example.com/"
                               << "https://example.com/"
                               << ".dat";
    QTest::newRow("dotted earlier segment") << "https://example.com/v1.2/lesson"
                                            << "https://example.com/v1.2/lesson"
                                            << ".dat";
    QTest::newRow("last dot wins") << "https://example.com/archive.tar.gz"
                                   << "https://example.com/archive.tar.gz"
                                   << ".gz";
    QTest::newRow("case of scheme and host") << "HTTPS://Example.COM/A.MP4"
                                             << "https://example.com/A.MP4"
                                             << ".MP4";
    QTest::newRow("dot segments") << "https://example.com/a/../b/./c.mp4"
                                  << "https://example.com/b/c.mp4"
                                  << ".mp4";
    QTest::newRow("user info") << "https://user:secret@example.com/a.pdf"
                               << "https://example.com/a.pdf"
                               << ".pdf";
    QTest::newRow("ipv6") << "http://[::1]:8080/x.bin"
                          << "http://[::1]:8080/x.bin"
                          << ".bin";
    QTest::newRow("spaces encoded") << "https://example.com/my lesson.mp4"
                                    << "https://example.com/my%20lesson.mp4"
                                    << ".mp4";
}

void DownloadStoreTest::hashesOriginAndPath() {
    QFETCH(QString, url);
    QFETCH(QString, hashInput);
    QFETCH(QString, extension);

    const auto name = storedFileName(url);
    QVERIFY2(name.ok(), qPrintable(name.error()));
    QCOMPARE(name->hashInput, hashInput);
    // The same hash as the hash input itself written out plainly.
    const auto plain = storedFileName(hashInput);
    QVERIFY(plain.ok());
    QCOMPARE(name->urlHash, plain->urlHash);
    QCOMPARE(name->urlHash.size(), 16);
    QCOMPARE(name->hashedName, name->urlHash + extension);
    QCOMPARE(name->firstLevel, name->urlHash.left(1));
    QCOMPARE(name->secondLevel, name->urlHash.mid(1, 1));
    QCOMPARE(hashName(url).value(), name->hashedName);
}

void DownloadStoreTest::knownDigests() {
    // Digests computed with sha256sum over the hash input.
    QCOMPARE(hashName("https://example.com/course/lesson1.mp4?q=1").value(), "068929272bde9fc0.mp4");
    QCOMPARE(hashName("https://EXAMPLE.com:443").value(), "100680ad546ce6a5.dat");
    QCOMPARE(hashName("http://[::1]:8080/x.bin#frag").value(), "674db40c1227c8c6.bin");
    QCOMPARE(downloadFileDirectory("/base", "0", "6"), "/base/0/6");
}

void DownloadStoreTest::urlsWithoutOriginFindNothing_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("ftp") << "ftp://example.com/a.mp4";
    QTest::newRow("file") << "file:///tmp/a.mp4";
    QTest::newRow("mailto") << "mailto:someone@example.com";
    QTest::newRow("no host") << "http:///a.mp4";
    QTest::newRow("relative") << "lesson.mp4";
    QTest::newRow("empty") << "";
    QTest::newRow("bad port") << "http://example.com:99999/a.mp4";
}

void DownloadStoreTest::urlsWithoutOriginFindNothing() {
    QFETCH(QString, url);
    QVERIFY(!hashName(url).ok());

    QTemporaryDir root;
    QVERIFY(writeFile(root.filePath("keep.txt"), "x"));
    const QStringList before = treeOf(root.path());
    DownloadStore store(root.path());
    LogCapture log;

    QVERIFY(!store.checkFileExists(url));
    QCOMPARE(store.removeDownloadedFile(url), false);
    auto reply = store.downloadedFileContent(url);
    QCOMPARE(reply.readAll().value(), QByteArray("null"));
    QCOMPARE(log.count("Error finding download by URL: "), 3);
    QCOMPARE(log.lines().size(), 3);
    QCOMPARE(treeOf(root.path()), before);
}

void DownloadStoreTest::storedFileRoundTrip() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    const QString url = "https://cdn.example.com/course/lesson1.mp4?token=a";
    const auto record = completeDownload(store, url, QByteArray("\x01\x02\xff", 3));
    QVERIFY(record);

    // A different query or fragment names the same stored file.
    const QString other = "https://cdn.example.com/course/lesson1.mp4?token=b#t=3";
    const auto found = store.findDownload(other);
    QVERIFY(found);
    QCOMPARE(found->filePath, record->filePath);
    QCOMPARE(found->filePath, root.path() + "/" + record->firstLevel + "/" + record->secondLevel + "/" +
                                  record->originalFileName);
    QCOMPARE(found->hashedUrl, record->hashedUrl);
    QCOMPARE(found->originalFileName, record->originalFileName);
    QVERIFY(store.checkFileExists(other));
    QCOMPARE(store.downloadedFileContent(other).readAll().value(), QByteArray("[1,2,255]"));

    LogCapture log;
    QCOMPARE(store.removeDownloadedFile(url), true);
    QVERIFY(!QFileInfo::exists(record->filePath));
    QVERIFY(QFileInfo(QFileInfo(record->filePath).absolutePath()).isDir()); // directories stay
    QCOMPARE(store.removeDownloadedFile(url), false);
    QVERIFY(!store.checkFileExists(url));
    QCOMPARE(store.downloadedFileContent(url).readAll().value(), QByteArray("null"));
    QVERIFY(log.lines().isEmpty());
    // The record stays until maintenance.
    QCOMPARE(databaseKeys(root.path()), QStringList{record->hashedUrl});
}

void DownloadStoreTest::handlerArguments_data() {
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QJsonArray>("arguments");
    QTest::addColumn<bool>("rejected");
    QTest::addColumn<QString>("answer"); // the text the page gets

    const QString stored = "https://example.com/stored.bin?x=1";
    const QString missing = "https://example.com/missing.bin";
    const QJsonObject storedObject{{"url", stored}};

    QTest::newRow("content: no arguments") << "getFileContent" << QJsonArray() << false << "<no answer>";
    QTest::newRow("content: stored") << "getFileContent" << QJsonArray{storedObject} << false << "[7,8]";
    QTest::newRow("content: extra members")
        << "getFileContent" << QJsonArray{QJsonObject{{"url", stored}, {"token", "t"}}} << false << "[7,8]";
    QTest::newRow("content: missing")
        << "getFileContent" << QJsonArray{QJsonObject{{"url", missing}}} << false << "null";
    QTest::newRow("content: bare string") << "getFileContent" << QJsonArray{stored} << true << "";
    QTest::newRow("content: url not text")
        << "getFileContent" << QJsonArray{QJsonObject{{"url", 5}}} << true << "";
    QTest::newRow("content: null") << "getFileContent" << QJsonArray{QJsonValue()} << true << "";
    QTest::newRow("remove: no arguments") << "removeDownloadedFile" << QJsonArray() << false << "false";
    QTest::newRow("remove: missing") << "removeDownloadedFile" << QJsonArray{missing} << false << "false";
    QTest::newRow("remove: stored") << "removeDownloadedFile" << QJsonArray{stored} << false << "true";
    QTest::newRow("remove: object") << "removeDownloadedFile" << QJsonArray{storedObject} << true << "";
    QTest::newRow("exists: no arguments") << "checkFileExists" << QJsonArray() << false << "false";
    QTest::newRow("exists: stored") << "checkFileExists" << QJsonArray{stored} << false << "true";
    QTest::newRow("exists: missing") << "checkFileExists" << QJsonArray{missing} << false << "false";
    QTest::newRow("exists: number") << "checkFileExists" << QJsonArray{1} << true << "";
}

void DownloadStoreTest::handlerArguments() {
    QFETCH(QString, handler);
    QFETCH(QJsonArray, arguments);
    QFETCH(bool, rejected);
    QFETCH(QString, answer);

    QTemporaryDir root;
    DownloadStore store(root.path());
    QVERIFY(!storeFile(root.path(), "https://example.com/stored.bin", "\x07\x08").isEmpty());

    QString got;
    bool failed = false;
    if (handler == "getFileContent") {
        auto reply = store.handleGetFileContent(arguments);
        failed = !reply.ok();
        if (reply.ok())
            got = reply->isNoAnswer() ? "<no answer>" : QString::fromUtf8(reply.value().readAll().value());
    } else {
        const auto result = handler == "removeDownloadedFile" ? store.handleRemoveDownloadedFile(arguments)
                                                              : store.handleCheckFileExists(arguments);
        failed = !result.ok();
        if (result.ok())
            got = *result ? "true" : "false";
    }
    QCOMPARE(failed, rejected);
    if (!rejected)
        QCOMPARE(got, answer);
}

void DownloadStoreTest::withoutRootEverythingIsNeutral() {
    DownloadStore store(std::nullopt);
    LogCapture log;
    const QString url = "https://example.com/a.mp4";
    QVERIFY(!store.findDownload(url));
    QVERIFY(!store.removeDownloadedFile(url));
    QCOMPARE(store.downloadedFileContent(url).readAll().value(), QByteArray("null"));
    QVERIFY(log.lines().isEmpty());
    QCOMPARE(store.downloadsDbPath().error(), "Download directory not found");

    const auto record = DownloadRecord::forDownload(url, "/nowhere/a.mp4", 1);
    const auto added = finish(store.addOrUpdateDownload(record->hashedUrl, *record));
    QVERIFY(added);
    QVERIFY(!added->ok()); // reported, not claimed as saved
    QCOMPARE(log.lines(), (QStringList{"Error loading downloads database: Download directory not found",
                                       "Error saving downloads database: Download directory not found"}));
}

void DownloadStoreTest::recordsKeepOrderAndUnknownMembers() {
    QTemporaryDir root;
    const QString dbPath = root.filePath(".pexal_downloads_db.json");
    // Written by someone else: spaces, a member this version does not know,
    // members out of our order, keys out of sorted order, a non-record value.
    QVERIFY(writeFile(dbPath, "{ \"zz\" : {\"b\": 1, \"a\": [1, 2], \"note\": \"x y\"},\n"
                              "  \"aa\": \"junk\", \"k\\u0041\": {\"filePath\": \"/p\"} }"));
    DownloadStore store(root.path());
    LogCapture log;

    DownloadRecord first{"https://example.com/a.mp4",
                         "/r/a \"quoted\"\\.mp4",
                         "1111111111111111",
                         "1111111111111111.mp4",
                         "1",
                         "1",
                         1700000000123,
                         ""};
    QVERIFY(finish(store.addOrUpdateDownload("1111111111111111", first))->ok());
    DownloadRecord replaced = first;
    replaced.timestamp = 5;
    QVERIFY(finish(store.addOrUpdateDownload("zz", replaced))->ok());

    const QByteArray firstJson =
        R"({"url":"https://example.com/a.mp4","filePath":"/r/a \"quoted\"\\.mp4","hashedUrl":"1111111111111111",)"
        R"("originalFileName":"1111111111111111.mp4","firstLevel":"1","secondLevel":"1","timestamp":1700000000123})";
    QByteArray replacedJson = firstJson;
    replacedJson.replace("1700000000123", "5");
    QCOMPARE(readFile(dbPath), "{\"zz\":" + replacedJson +
                                   ",\"aa\":\"junk\",\"k\\u0041\":{\"filePath\":\"/p\"}," +
                                   "\"1111111111111111\":" + firstJson + "}");
    // What Qt reads back is what we meant to write.
    const QJsonObject decoded = QJsonDocument::fromJson(readFile(dbPath)).object();
    QCOMPARE(decoded.value("1111111111111111").toObject().value("filePath").toString(), first.filePath);
    QCOMPARE(decoded.value("kA").toObject().value("filePath").toString(), "/p");
    QVERIFY(log.lines().isEmpty());

    // Unknown members survive an unrelated update untouched.
    QVERIFY(writeFile(dbPath, R"({"k":{"b":1,"extra":{"x":[1,2]},"a":2}})"));
    QVERIFY(finish(store.addOrUpdateDownload("n", first))->ok());
    QVERIFY(readFile(dbPath).startsWith(R"({"k":{"b":1,"extra":{"x":[1,2]},"a":2},"n":{"url")"));
}

void DownloadStoreTest::unreadableDatabaseIsKeptAside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("invalid JSON") << QByteArray("{\"abc\":{\"filePath\":");
    QTest::newRow("array") << QByteArray("[{\"filePath\":\"/x\"}]");
    QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xff\"}");
}

void DownloadStoreTest::unreadableDatabaseIsKeptAside() {
    QFETCH(QByteArray, content);
    QTemporaryDir root;
    const QString dbPath = root.filePath(".pexal_downloads_db.json");
    QVERIFY(writeFile(dbPath, content));
    DownloadStoreOptions options;
    options.clock = [] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC); };
    DownloadStore store(root.path(), options);
    LogCapture log;

    const auto record = completeDownload(store, "https://example.com/a.mp4");
    QVERIFY(record);
    const QString asideName = ".pexal_downloads_db.unreadable-20240305-140709.json";
    QCOMPARE(readFile(root.filePath(asideName)), content);
    QCOMPARE(databaseKeys(root.path()), QStringList{record->hashedUrl});
    QVERIFY(log.lines().value(0).startsWith("Error loading downloads database: "));
    QCOMPARE(log.lines().value(1), "Kept the unreadable downloads database as " + asideName);

    // A second unreadable file in the same second gets its own name.
    QVERIFY(writeFile(dbPath, content));
    QVERIFY(completeDownload(store, "https://example.com/b.mp4"));
    QCOMPARE(readFile(root.filePath(".pexal_downloads_db.unreadable-20240305-140709-2.json")), content);
    QCOMPARE(readFile(root.filePath(asideName)), content);
}

void DownloadStoreTest::failedSaveKeepsPreviousDatabase() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    QVERIFY(completeDownload(store, "https://example.com/first.mp4"));
    const QString dbPath = root.filePath(".pexal_downloads_db.json");
    const QByteArray before = readFile(dbPath);
    QVERIFY(!before.isEmpty());

    // A file size limit makes the write of the longer database fail the way a
    // full disk does; it holds for root as well, unlike permissions.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = static_cast<rlim_t>(before.size() + 10);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);

    LogCapture log;
    const auto record = DownloadRecord::forDownload("https://example.com/second.mp4", "/x/second.mp4", 2);
    const auto added = finish(store.addOrUpdateDownload(record->hashedUrl, *record));

    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(added);
    QVERIFY(!added->ok());
    QCOMPARE(log.count("Error saving downloads database: "), 1);
    QCOMPARE(readFile(dbPath), before);
    // No temporary file is left behind either.
    QCOMPARE(QDir(root.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{".pexal_downloads_db.json"});
}

void DownloadStoreTest::queuedUpdatesBothSurvive() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    const auto a = DownloadRecord::forDownload("https://example.com/a.mp4", "/x/a.mp4", 1);
    const auto b = DownloadRecord::forDownload("https://example.com/b.mp4", "/x/b.mp4", 2);
    // Both start before either has run: the queue takes them in turn.
    auto first = store.addOrUpdateDownload(a->hashedUrl, *a);
    auto second = store.addOrUpdateDownload(b->hashedUrl, *b);
    const auto secondDone = finish(std::move(second));
    const auto firstDone = finish(std::move(first));
    QVERIFY(firstDone && firstDone->ok());
    QVERIFY(secondDone && secondDone->ok());
    QCOMPARE(databaseKeys(root.path()), (QStringList{a->hashedUrl, b->hashedUrl}));
}


void DownloadStoreTest::databaseChangedOnDiskIsReadAgain() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    QVERIFY(completeDownload(store, "https://example.com/a.mp4"));
    const QString path = root.filePath(".pexal_downloads_db.json");

    // Another writer replaces the file behind the store's back.
    DownloadDatabase outside;
    QVERIFY(outside.insertOrReplace("feedfacefeedface", R"({"filePath":"/x","note":"theirs"})").ok());
    QVERIFY(outside.save(path).ok());
    QVERIFY(completeDownload(store, "https://example.com/b.mp4"));
    const auto keys = databaseKeys(root.path());
    QCOMPARE(keys.size(), 2);
    QCOMPARE(keys.first(), QString("feedfacefeedface"));
    QVERIFY(readFile(path).contains("\"note\":\"theirs\""));

    // Edited in place, later, to a text of the same length: read again too.
    QByteArray text = readFile(path);
    text.replace("theirs", "THEIRS");
    QVERIFY(writeFile(path, text));
    {
        QFile edited(path);
        QVERIFY(edited.open(QIODevice::ReadWrite));
        QVERIFY(edited.setFileTime(QDateTime::currentDateTimeUtc().addSecs(2), QFileDevice::FileModificationTime));
    }
    QVERIFY(completeDownload(store, "https://example.com/c.mp4"));
    QVERIFY(readFile(path).contains("\"note\":\"THEIRS\""));
    QCOMPARE(databaseKeys(root.path()).size(), 3);
}

void DownloadStoreTest::titleIsWrittenOnlyWhenGiven() {
    auto record = DownloadRecord::forDownload("https://example.com/a.mp4", "/s/a.mp4", 5).value();
    QVERIFY(record.toJson().endsWith(",\"timestamp\":5}"));
    record.title = QString::fromUtf8("درس \"اول\"");
    const QByteArray json = record.toJson();
    QVERIFY(json.startsWith("{\"url\":\"https://example.com/a.mp4\",\"filePath\":\"/s/a.mp4\""));
    QVERIFY(json.endsWith(",\"timestamp\":5,\"title\":\"" + QString::fromUtf8("درس \\\"اول\\\"").toUtf8() + "\"}"));
    QCOMPARE(QJsonDocument::fromJson(json).object().value("title").toString(), record.title);

    QTemporaryDir root;
    DownloadStore store(root.path());
    const QString file = storeFile(root.path(), record.url, "x");
    record.filePath = file;
    QVERIFY(finish(store.addOrUpdateDownload(record.hashedUrl, record))->ok());
    QVERIFY(completeDownload(store, "https://example.com/course/%D8%AF%D8%B1%D8%B3.mp4"));
    const auto listed = finish(store.storedDownloads());
    QVERIFY(listed && listed->ok());
    QCOMPARE(listed->value().size(), 2);
    QCOMPARE(listed->value()[0].title, record.title);
    // Without a title the file name from the URL stands in, decoded.
    QCOMPARE(listed->value()[1].title, QString::fromUtf8("درس.mp4"));
}

void DownloadStoreTest::removingStoredDownloadDropsFileAndRecord() {
    QTemporaryDir root;
    QTemporaryDir outside;
    DownloadStore store(root.path());
    const auto a = completeDownload(store, "https://example.com/a.mp4");
    const auto b = completeDownload(store, "https://example.com/b.mp4");
    QVERIFY(a && b);
    // A record whose path was edited to point outside the store.
    const QString victim = outside.filePath("keep.txt");
    QVERIFY(writeFile(victim, "not a download"));
    auto edited = DownloadRecord::forDownload("https://example.com/c.mp4", victim, 1).value();
    QVERIFY(finish(store.addOrUpdateDownload(edited.hashedUrl, edited))->ok());

    const auto removed = finish(store.removeStoredDownload(a->hashedUrl));
    QVERIFY(removed && *removed);
    QCOMPARE(**removed, QString("https://example.com/a.mp4"));
    QVERIFY(!QFileInfo::exists(a->filePath));
    QVERIFY(QFileInfo::exists(b->filePath));
    QCOMPARE(databaseKeys(root.path()), (QStringList{b->hashedUrl, edited.hashedUrl}));

    const auto again = finish(store.removeStoredDownload(a->hashedUrl));
    QVERIFY(again && !*again);

    // Only the file the URL leads to is ever deleted.
    const auto third = finish(store.removeStoredDownload(edited.hashedUrl));
    QVERIFY(third && *third);
    QCOMPARE(readFile(victim), QByteArray("not a download"));
    QCOMPARE(databaseKeys(root.path()), QStringList{b->hashedUrl});
}

QTEST_GUILESS_MAIN(DownloadStoreTest)
#include "download_store_test.moc"
