// Maintenance of the download store against real directories: which records
// and hash directories stay, what an unreadable database protects, and runs
// that overlap with downloads finishing.

#include "app/downloads/download_maintenance.h"
#include "app/downloads/download_store.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"
#include "tests/unit/download_fixtures.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace pexal;
using namespace pexal::test;

namespace {

// Two URLs whose hashes share their first character but not their second,
// found by search so the test does not depend on a chosen digest.
std::pair<QString, QString> siblingUrls() {
    // Starts from lesson0 and tries lesson1 to lesson999, taking the first whose first hash level
    // matches and second differs, so both land in one first-level directory but different
    // second-level ones.
    const QString first = "https://example.com/lesson0.mp4";
    const auto a = storedFileName(first).value();
    for (int i = 1; i < 1000; ++i) {
        const QString other = QStringLiteral("https://example.com/lesson%1.mp4").arg(i);
        const auto b = storedFileName(other).value();
        if (b.firstLevel == a.firstLevel && b.secondLevel != a.secondLevel)
            return {first, other};
    }
    // An empty pair means no sibling was found; callers check the first URL for emptiness before
    // using it.
    return {};
}

// The database sits directly in the store root under the same name databaseKeys loads.
QString dbPath(const QTemporaryDir &root) {
    return root.filePath(".pexal_downloads_db.json");
}

} // namespace

class DownloadMaintenanceTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dropsRecordsWithoutFilesAndUnnamedDirectories();
    void recordsWithoutLevelsProtectNothing();
    void emptyOrMissingDatabaseClearsHashDirectories_data();
    void emptyOrMissingDatabaseClearsHashDirectories();
    void unreadableDatabaseDeletesNothing();
    void keptAsideDatabaseProtectsDirectories();
    void recordWithoutFilePathStopsTheRun();
    void symbolicLinkIsRemovedNotFollowed();
    void recordAddedDuringRunSurvives();
    void pinnedTransferDirectorySurvives();
    void timerStartsRuns();
    void staleUnfinishedDownloadsGo_data();
    void staleUnfinishedDownloadsGo();
};

// A download and its sibling share a first-level directory; the sibling's file is then removed, so
// its record and second-level directory must go while the shared first level stays.
void DownloadMaintenanceTest::dropsRecordsWithoutFilesAndUnnamedDirectories() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    const auto [keptUrl, goneUrl] = siblingUrls();
    QVERIFY(!keptUrl.isEmpty());
    const auto kept = completeDownload(store, keptUrl);
    const auto gone = completeDownload(store, goneUrl);
    QVERIFY(kept && gone);
    // A file stored outside the tree (a fallback location) keeps its record.
    QTemporaryDir elsewhere;
    const QString fallbackPath = elsewhere.filePath("fallback.mp4");
    QVERIFY(writeFile(fallbackPath, "f"));
    auto fallback = DownloadRecord::forDownload("https://example.com/fallback.mp4", fallbackPath, 3).value();
    QVERIFY(finish(store.addOrUpdateDownload(fallback.hashedUrl, fallback))->ok());
    // Only the file goes here; the record stays until maintenance drops it, which is one of the
    // four dropped records below.
    QVERIFY(store.removeDownloadedFile(goneUrl));

    // Values that are not records go silently; entries that are not hash
    // directories stay whatever the records say.
    DownloadDatabase database = DownloadDatabase::load(dbPath(root)).value();
    // Raw JSON values that are not objects, so they cannot be records.
    QVERIFY(database.insertOrReplace("array", "[1,2]").ok());
    QVERIFY(database.insertOrReplace("text", "\"x\"").ok());
    // A path with a NUL names no file, even when the part before the NUL does.
    QVERIFY(database.insertOrReplace("nul", QStringLiteral("{\"filePath\":\"%1\\u0000\"}").arg(kept->filePath).toUtf8()).ok());
    QVERIFY(database.save(dbPath(root)).ok());
    // Per the checks below, notes.txt, cache, the loose stray.bin and the two-letter xy inside the
    // kept first level are all left alone, while the unnamed/0 tree is removed whole.
    QVERIFY(writeFile(root.filePath("notes.txt"), "n"));
    QVERIFY(writeFile(root.filePath("cache/z/file"), "c"));
    QVERIFY(writeFile(root.filePath(kept->firstLevel + "/stray.bin"), "s"));
    QVERIFY(writeFile(root.filePath(kept->firstLevel + "/xy/file"), "s"));
    // Picks q, or r when the kept first level is q, so the orphan's first level always differs
    // from the kept download's.
    const QString unnamed = kept->firstLevel == "q" ? "r" : "q";
    QVERIFY(writeFile(root.filePath(unnamed + "/0/orphan.mp4"), "o"));

    // Captures log output so the test can show that dropping these entries logs nothing.
    LogCapture log;
    const auto report = finish(store.performMaintenance());
    QVERIFY(report);
    QVERIFY(report->databaseSaved && report->directoriesCleaned);
    // Two kept: the kept download and the fallback outside the tree. Four dropped: the removed
    // sibling plus the array, text and NUL-path entries.
    QCOMPARE(report->keptRecords, 2);
    QCOMPARE(report->droppedRecords, 4);
    QCOMPARE(databaseKeys(root.path()), (QStringList{kept->hashedUrl, fallback.hashedUrl}));
    QVERIFY(QFileInfo::exists(kept->filePath));
    QVERIFY(QFileInfo::exists(fallbackPath));
    // The sibling's second level goes, but the shared first level must stay because the kept file
    // is inside it.
    QVERIFY(!QFileInfo::exists(root.filePath(gone->firstLevel + "/" + gone->secondLevel)));
    QVERIFY(!QFileInfo::exists(root.filePath(unnamed)));
    for (const char *path : {"notes.txt", "cache/z/file"})
        QVERIFY2(QFileInfo::exists(root.filePath(path)), path);
    QVERIFY(QFileInfo::exists(root.filePath(kept->firstLevel + "/stray.bin")));
    QVERIFY(QFileInfo::exists(root.filePath(kept->firstLevel + "/xy/file")));
    QVERIFY(log.lines().isEmpty());
}

void DownloadMaintenanceTest::recordsWithoutLevelsProtectNothing() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    const auto [url1, url2] = siblingUrls();
    QVERIFY(!url1.isEmpty());
    // Record 1 lacks both levels; record 2 lacks its second level.
    const QString path1 = storeFile(root.path(), url1, "1");
    const QString path2 = storeFile(root.path(), url2, "2");
    const auto name1 = storedFileName(url1).value();
    const auto name2 = storedFileName(url2).value();
    // Built field by field so the level fields can be left empty, which forDownload would
    // otherwise fill in.
    DownloadRecord record1{name1.hashInput, path1, name1.urlHash, name1.hashedName, "", "", 1, ""};
    DownloadRecord record2{name2.hashInput, path2, name2.urlHash, name2.hashedName, name2.firstLevel, "", 2, ""};
    QVERIFY(finish(store.addOrUpdateDownload(record1.hashedUrl, record1))->ok());
    QVERIFY(finish(store.addOrUpdateDownload(record2.hashedUrl, record2))->ok());

    // Both records keep their keys because their files exist when checked, even though the files
    // are deleted later in the same run.
    const auto report = finish(store.performMaintenance());
    QVERIFY(report && report->directoriesCleaned);
    // Both records had their files when checked, so both stay ...
    QCOMPARE(databaseKeys(root.path()), (QStringList{record1.hashedUrl, record2.hashedUrl}));
    // ... but only the first level is named: every second level inside goes.
    QVERIFY(QFileInfo(root.filePath(name2.firstLevel)).isDir());
    // Each file sits in a second-level directory that no record names, so it goes with that
    // directory although its record stays.
    QVERIFY(!QFileInfo::exists(path1));
    QVERIFY(!QFileInfo::exists(path2));
    QCOMPARE(QDir(root.filePath(name2.firstLevel)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

void DownloadMaintenanceTest::emptyOrMissingDatabaseClearsHashDirectories_data() {
    QTest::addColumn<bool>("withFile");
    QTest::newRow("empty object") << true;
    QTest::newRow("no file") << false;
}

// Both rows must clear a/b and c and leave ab, so an empty database and a missing one protect
// nothing alike.
void DownloadMaintenanceTest::emptyOrMissingDatabaseClearsHashDirectories() {
    QFETCH(bool, withFile);
    QTemporaryDir root;
    if (withFile)
        QVERIFY(writeFile(dbPath(root), "{}"));
    QVERIFY(writeFile(root.filePath("a/b/x.mp4"), "x"));
    QVERIFY(writeFile(root.filePath("c/y.mp4"), "y"));
    QVERIFY(writeFile(root.filePath("ab/keep"), "k"));
    DownloadStore store(root.path());

    const auto report = finish(store.performMaintenance());
    QVERIFY(report && report->directoriesCleaned);
    // Two removals clear the top-level a (with b inside it) and c.
    QCOMPARE(report->deletedDirectories, 2);
    // In the "no file" row this shows the run creates the database, and the next check shows its
    // content is exactly {}.
    QCOMPARE(treeOf(root.path()), (QStringList{".pexal_downloads_db.json", "ab/", "ab/keep"}));
    QCOMPARE(readFile(dbPath(root)), QByteArray("{}"));
}

void DownloadMaintenanceTest::unreadableDatabaseDeletesNothing() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    const auto record = completeDownload(store, "https://example.com/a.mp4");
    QVERIFY(record);
    QVERIFY(writeFile(root.filePath("z/z/orphan"), "o"));
    // Truncated JSON, written after the download was recorded, so the store cannot read its own
    // database back.
    QVERIFY(writeFile(dbPath(root), "{\"broken\":"));
    // Snapshot of the whole tree, including the orphan z/z, to show the run changes nothing.
    const QStringList before = treeOf(root.path());

    LogCapture log;
    const auto report = finish(store.performMaintenance());
    QVERIFY(report);
    QVERIFY(!report->databaseSaved);
    QCOMPARE(report->deletedDirectories, 0);
    QCOMPARE(treeOf(root.path()), before);
    QCOMPARE(readFile(dbPath(root)), QByteArray("{\"broken\":"));
    // Exactly two log lines, in this order: the load error, then the failed run.
    QCOMPARE(log.lines().size(), 2);
    QVERIFY(log.lines().at(0).startsWith("Error loading downloads database: "));
    QVERIFY(log.lines().at(1).startsWith("Error during downloads maintenance: "));
}

void DownloadMaintenanceTest::keptAsideDatabaseProtectsDirectories() {
    // After an unreadable database was kept aside, the fresh database holds
    // only newer downloads: the older ones' directories must survive.
    QTemporaryDir root;
    DownloadStore store(root.path());
    // An orphan directory that exists before the database turns unreadable.
    QVERIFY(writeFile(root.filePath("0/0/older.mp4"), "o"));
    QVERIFY(writeFile(dbPath(root), "not json"));
    const auto fresh = completeDownload(store, "https://example.com/new.mp4");
    QVERIFY(fresh);
    // Removing the file makes the fresh record droppable, so the run does save a database with
    // that record gone.
    QVERIFY(store.removeDownloadedFile("https://example.com/new.mp4"));

    LogCapture log;
    const auto report = finish(store.performMaintenance());
    QVERIFY(report && report->databaseSaved);
    // The one dropped record is the new download; still, deletedDirectories is 0 and both the
    // orphan 0/0 and the new download's emptied directory stay.
    QCOMPARE(report->droppedRecords, 1);
    QCOMPARE(databaseKeys(root.path()), QStringList());
    QVERIFY(QFileInfo::exists(root.filePath("0/0/older.mp4")));
    QVERIFY(QFileInfo(root.filePath(fresh->firstLevel + "/" + fresh->secondLevel)).isDir());
    QCOMPARE(report->deletedDirectories, 0);
    QVERIFY(log.contains("Downloads maintenance left the directories alone"));
}

void DownloadMaintenanceTest::recordWithoutFilePathStopsTheRun() {
    QTemporaryDir root;
    QVERIFY(writeFile(root.filePath("a/b/x"), "x"));
    // gone names a missing file and alone would just be dropped; bad has a number for filePath,
    // which stops the whole run.
    const QByteArray text = R"({"gone":{"filePath":"/does/not/exist"},"bad":{"filePath":7}})";
    QVERIFY(writeFile(dbPath(root), text));
    DownloadStore store(root.path());

    LogCapture log;
    const auto report = finish(store.performMaintenance());
    // Neither is the database rewritten nor are directories cleaned, so gone is not dropped either
    // and a/b/x survives.
    QVERIFY(report && !report->databaseSaved && !report->directoriesCleaned);
    QCOMPARE(readFile(dbPath(root)), text);
    QVERIFY(QFileInfo::exists(root.filePath("a/b/x")));
    QCOMPARE(log.lines(),
             QStringList{"Error during downloads maintenance: the record bad has no text \"filePath\""});
}

void DownloadMaintenanceTest::symbolicLinkIsRemovedNotFollowed() {
    QTemporaryDir root;
    QTemporaryDir outside;
    QVERIFY(writeFile(outside.filePath("precious"), "p"));
    // s is a symbolic link in the root to a directory outside it; the run must remove the link
    // itself and leave the target's contents.
    QVERIFY(QFile::link(outside.path(), root.filePath("s")));
    DownloadStore store(root.path());

    const auto report = finish(store.performMaintenance());
    QVERIFY(report && report->directoriesCleaned);
    QVERIFY(!QFileInfo(root.filePath("s")).isSymLink());
    QVERIFY(QFileInfo::exists(outside.filePath("precious")));
}

void DownloadMaintenanceTest::recordAddedDuringRunSurvives() {
    QTemporaryDir root;
    DownloadStoreOptions options;
    // A slice size of 1 makes the run emit progress after each record, giving the test a point
    // between records to act.
    options.maintenanceSliceSize = 1;
    DownloadStore store(root.path(), options);
    QStringList urls;
    for (int i = 0; i < 3; ++i) {
        urls.append(QStringLiteral("https://example.com/old%1.mp4").arg(i));
        QVERIFY(completeDownload(store, urls.last()));
    }
    // Removing the middle download's file makes its record the one to drop.
    QVERIFY(store.removeDownloadedFile(urls.at(1)));

    // A download finishes while the run is between records: its file is in
    // place, its record is handed to the store.
    const QString newUrl = "https://example.com/finished-during-run.mp4";
    const QString newPath = storeFile(root.path(), newUrl, "n");
    const auto newRecord = DownloadRecord::forDownload(newUrl, newPath, 9).value();
    // The add is started from the progress slot but not awaited there; the task is kept and
    // finished after the run.
    std::optional<QCoro::Task<Expected<void>>> added;
    int checkedWhenAdded = -1;
    // Only the first progress signal starts the add, so the record arrives once exactly one record
    // has been checked.
    connect(&store, &DownloadStore::maintenanceProgress, this, [&](int checked) {
        if (!added) {
            checkedWhenAdded = checked;
            added.emplace(store.addOrUpdateDownload(newRecord.hashedUrl, newRecord));
        }
    });

    const auto report = finish(store.performMaintenance());
    QVERIFY(report && report->directoriesCleaned);
    QCOMPARE(checkedWhenAdded, 1);
    QVERIFY(added);
    const auto addResult = finish(std::move(*added));
    QVERIFY(addResult && addResult->ok());

    // old0 and old2 keep their files, old1 is dropped, and the record added mid-run is present
    // after the run has saved.
    const QStringList expected{storedFileName(urls.at(0))->urlHash, storedFileName(urls.at(2))->urlHash,
                               newRecord.hashedUrl};
    QCOMPARE(databaseKeys(root.path()), expected);
    QVERIFY(QFileInfo::exists(newPath));

    // The next run agrees: nothing more to drop or delete.
    const auto again = finish(store.performMaintenance());
    QVERIFY(again);
    QCOMPARE(again->droppedRecords, 0);
    QVERIFY(QFileInfo::exists(newPath));
}

void DownloadMaintenanceTest::pinnedTransferDirectorySurvives() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    const QString url = "https://example.com/being-written.mp4";
    const auto name = storedFileName(url).value();
    {
        // The pin lives until the end of this block; while it does, maintenance must leave that
        // directory alone even though no record names it.
        DirectoryPin pin = store.pinDirectories(name.firstLevel, name.secondLevel);
        // The file is written after pinning, as a transfer would write it.
        const QString partial = storeFile(root.path(), url, "partial");
        const auto report = finish(store.performMaintenance());
        QVERIFY(report && report->directoriesCleaned);
        QCOMPARE(report->deletedDirectories, 0);
        QVERIFY(QFileInfo::exists(partial));
    }
    // Once released (a transfer that failed), the directory is an orphan.
    const auto report = finish(store.performMaintenance());
    QVERIFY(report);
    QCOMPARE(report->deletedDirectories, 1);
    QVERIFY(!QFileInfo::exists(root.filePath(name.firstLevel)));
}

void DownloadMaintenanceTest::staleUnfinishedDownloadsGo_data() {
    QTest::addColumn<int>("ageDays");
    QTest::addColumn<bool>("recorded"); // another download of the same directory is stored
    QTest::addColumn<bool>("pinned");   // a transfer of that directory is under way
    QTest::addColumn<bool>("kept");

    // Rows bracket the age limit between six and eight days: at one and six days the unfinished
    // files stay, at eight they go unless a transfer has the directory pinned.
    QTest::newRow("a day old, no record") << 1 << false << false << true;
    QTest::newRow("six days old, no record") << 6 << false << false << true;
    QTest::newRow("eight days old, no record") << 8 << false << false << false;
    QTest::newRow("eight days old, beside a stored file") << 8 << true << false << false;
    QTest::newRow("a day old, beside a stored file") << 1 << true << false << true;
    QTest::newRow("eight days old, transfer under way") << 8 << false << true << true;
}

void DownloadMaintenanceTest::staleUnfinishedDownloadsGo() {
    QFETCH(int, ageDays);
    QFETCH(bool, recorded);
    QFETCH(bool, pinned);
    QFETCH(bool, kept);
    QTemporaryDir root;
    DownloadStore store(root.path());
    const auto [storedUrl, unfinishedUrl] = siblingUrls();
    const auto name = storedFileName(unfinishedUrl).value();
    if (recorded) {
        // A stored download in the very directory of the unfinished one.
        const QString path = downloadFileDirectory(root.path(), name.firstLevel, name.secondLevel) + "/other.mp4";
        QVERIFY(writeFile(path, "stored"));
        auto record = DownloadRecord::forDownload(unfinishedUrl, path, 1).value();
        record.hashedUrl = "0000000000000000";
        QVERIFY(finish(store.addOrUpdateDownload(record.hashedUrl, record))->ok());
    }
    const QString directory = downloadFileDirectory(root.path(), name.firstLevel, name.secondLevel);
    const QString partial = directory + '/' + partialFileName(name.urlHash);
    const QString info = directory + '/' + resumeInfoFileName(name.urlHash);
    QVERIFY(writeFile(partial, "first bytes"));
    QVERIFY(writeFile(info, "{}"));
    // Both files are back-dated through their modification time, which is what sets their age
    // here.
    const QDateTime touched = QDateTime::currentDateTimeUtc().addDays(-ageDays);
    for (const QString &path : {partial, info}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(touched, QFileDevice::FileModificationTime));
    }
    // Files that only look alike are never touched.
    QVERIFY(writeFile(directory + "/notes.part", "n"));
    // A default DirectoryPin holds nothing; assigning one from pinDirectories keeps the directory
    // pinned until the test ends.
    DirectoryPin pin;
    if (pinned)
        pin = store.pinDirectories(name.firstLevel, name.secondLevel);

    const auto report = finish(store.performMaintenance());
    QVERIFY(report && report->directoriesCleaned);
    QCOMPARE(QFileInfo::exists(partial), kept);
    QCOMPARE(QFileInfo::exists(info), kept);
    // Only the eight-day recorded row counts two deletions, the partial and the resume info; in
    // the eight-day unrecorded row the files go with the whole directory and count 0 here.
    QCOMPARE(report->deletedUnfinishedFiles, kept || !recorded ? 0 : 2);
    // The directory stays while it holds a download to continue or a stored file.
    QCOMPARE(QFileInfo(directory).isDir(), kept || recorded);
    if (kept || recorded)
        QVERIFY(QFileInfo::exists(directory + "/notes.part"));
}

void DownloadMaintenanceTest::timerStartsRuns() {
    QTemporaryDir root;
    DownloadStore store(root.path());
    QVERIFY(completeDownload(store, "https://example.com/a.mp4"));
    QVERIFY(store.removeDownloadedFile("https://example.com/a.mp4"));

    ManualScheduler clock;
    // The ManualScheduler drives time, so the 20 ms interval elapses only when the test advances
    // it.
    DownloadMaintenanceTimer timer(&store, std::chrono::milliseconds(20), nullptr, clock);
    QSignalSpy finished(&timer, &DownloadMaintenanceTimer::runFinished);
    QVERIFY(!timer.isActive());
    timer.start();
    QVERIFY(timer.isActive());
    // At 19 ms no run has started; the next 1 ms reaches the interval, and the run's finish is
    // then awaited on the real event loop.
    clock.advance(std::chrono::milliseconds(19));
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 0); // not at once
    clock.advance(std::chrono::milliseconds(1));
    QVERIFY(finished.wait(5000));
    QVERIFY(timer.isActive()); // the next run is already due one interval on
    // The report carried by runFinished shows the one record whose file was removed being dropped.
    QCOMPARE(finished.first().first().value<MaintenanceReport>().droppedRecords, 1);
    QCOMPARE(databaseKeys(root.path()), QStringList());
    // Stopping leaves no run due, so the timer reports inactive.
    timer.stop();
    QVERIFY(!timer.isActive());
}

QTEST_GUILESS_MAIN(DownloadMaintenanceTest)
#include "download_maintenance_test.moc"
