#pragma once

#include "app/downloads/directory_pins.h"
#include "app/downloads/download_database.h"
#include "app/downloads/file_content_encoder.h"
#include "app/downloads/file_content_reply.h"
#include "app/downloads/serial_job_queue.h"
#include "runtime/expected.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace pexal {

struct MaintenanceReport;

// Where a URL's download is stored. Everything is derived from the URL, so a
// lookup needs no database.
struct StoredFileName {
    QString hashInput;   // origin followed by path: no user info, query or fragment
    QString urlHash;     // first 16 lower-case hex digits of SHA-256(hashInput)
    QString hashedName;  // urlHash followed by the extension of the path's last segment, or ".dat"
    QString firstLevel;  // urlHash's first character
    QString secondLevel; // urlHash's second character
};

// Only http and https URLs with a host have an origin; anything else fails,
// as does text that does not parse. Queries and fragments take no part, an
// explicit default port counts as none, and dot segments are resolved.
Expected<StoredFileName> storedFileName(const QString &url);
Expected<QString> hashName(const QString &url);

// base/firstLevel/secondLevel; creates nothing.
QString downloadFileDirectory(const QString &base, const QString &firstLevel, const QString &secondLevel);

inline constexpr char downloadsDbFileName[] = ".pexal_downloads_db.json";

// The file an unfinished download of `urlHash` is written to, and the one
// beside it that says which server file those bytes belong to. Both are
// short hidden names: they fit the file system's name limit whatever the
// stored name's extension, and no stored name (which begins with a hex
// digit) can take them.
QString partialFileName(const QString &urlHash);
QString resumeInfoFileName(const QString &urlHash);
// True for the names above.
bool isUnfinishedDownloadName(const QString &fileName);

// One entry of the downloads database.
struct DownloadRecord {
    QString url; // the hash input: origin followed by path
    QString filePath;
    QString hashedUrl;
    QString originalFileName; // the hashed name
    QString firstLevel;
    QString secondLevel;
    qint64 timestamp = 0; // completion time, ms since the Unix epoch
    QString title;        // the page's name for the lesson; written only when given

    // The record for a download of `url` stored at `filePath`.
    static Expected<DownloadRecord> forDownload(const QString &url, const QString &filePath,
                                                qint64 timestamp);

    // Compact JSON text with the members in the order above ("title" last and
    // only when there is one, so older readers see the records they know).
    QByteArray toJson() const;
};

// What a lookup by URL finds.
struct DownloadLookup {
    QString filePath;
    QString hashedUrl;
    QString originalFileName;
};

// A stored download as the downloads window lists it.
struct StoredDownload {
    QString key;      // the URL hash
    QString url;      // origin followed by path
    QString title;    // the page's title, else the file name from the URL
    QString filePath; // where the record says the file is
    qint64 timestamp = 0;
};

// What removing a stored download came to.
struct StoredRemoval {
    enum class Outcome {
        Removed,  // record and file are gone
        NotFound, // no record under the key (or the database could not be read)
        Failed,   // the database or the file could not be changed; nothing was
    };
    Outcome outcome = Outcome::NotFound;
    QString url; // the record's URL, when there was a record
};

struct DownloadStoreOptions {
    // Names the copy of an unreadable database kept aside; the system clock unless a test sets it.
    std::function<QDateTime()> clock;
    // Records maintenance checks before it lets the event loop run again.
    int maintenanceSliceSize = 512;
    // Bytes of JSON text per piece of a "getFileContent" answer.
    qsizetype contentChunkSize = FileContentEncoder::defaultChunkSize;
    // Maintenance deletes unfinished downloads untouched for this long.
    std::chrono::milliseconds stalePartialAge = std::chrono::hours(24 * 7);
};

// The private store of downloaded files under the support directory, its
// database file, and the page's operations on stored files.
//
// Lookups, reads and removals act on the file tree directly. Everything that
// reads or writes the database (adding a record, a maintenance run) goes
// through one serial queue, so two updates never lose each other and a
// maintenance run never overwrites a record saved while it ran.
//
// The database is kept in memory between jobs and written whole (atomically)
// after each change; it is read again only when the file on disk is no longer
// the one this store last read or wrote.
class DownloadStore final : public QObject {
    Q_OBJECT
public:
    // `root` is the support directory; absent when the platform has none,
    // in which case every operation takes its neutral branch.
    explicit DownloadStore(std::optional<QString> root, DownloadStoreOptions options = {},
                           QObject *parent = nullptr);
    ~DownloadStore() override;

    // The one store of `root` in this process, made with `options` when
    // there is none yet. Two stores on one directory would each keep their
    // own queue and copy of the database, and their updates could lose each
    // other: the home page's downloads and the downloads window share this
    // one. Without a root, a store of its own.
    static std::shared_ptr<DownloadStore> forDirectory(std::optional<QString> root,
                                                       DownloadStoreOptions options = {});

    std::optional<QString> storageDirectory() const { return m_root; }
    std::optional<QString> indexDirectory() const { return m_root; }
    // Fails with "Download directory not found" without a root.
    Expected<QString> downloadsDbPath() const;

    // The stored file for `url` when it exists. A URL that cannot be hashed
    // is written to the console and finds nothing.
    std::optional<DownloadLookup> findDownload(const QString &url) const;
    bool checkFileExists(const QString &url) const;
    // Deletes the stored file; true when the URL had one. The record stays
    // until the next maintenance run.
    bool removeDownloadedFile(const QString &url);
    // The text "null" when nothing is stored, else the stored bytes as a JSON array.
    FileContentReply downloadedFileContent(const QString &url) const;

    // Adds or replaces the record under `urlHash` once the queue gets to it.
    // The record's directories are kept from maintenance from this call on.
    // A failure has been written to the console already and is returned so
    // the caller knows the record is not saved.
    QCoro::Task<Expected<void>> addOrUpdateDownload(QString urlHash, DownloadRecord record);

    // One maintenance run, queued behind the database updates posted before it.
    QCoro::Task<MaintenanceReport> performMaintenance();

    // The records of the database in order, once the queue gets to it. Fails
    // (with the text written to the console) when the database cannot be read.
    QCoro::Task<Expected<QList<StoredDownload>>> storedDownloads();
    // Removes the download of the record under `key`: its record, then the
    // file by the rules of removeDownloadedFile (the file the record's URL
    // leads to). When either step fails the store is left as it was: the
    // record is put back if the file could not be deleted.
    QCoro::Task<StoredRemoval> removeStoredDownload(QString key);
    // Completes once every database update posted before it has been written.
    QCoro::Task<> finishPendingWrites();

    // Keeps root/firstLevel/secondLevel from maintenance while the pin lives.
    // A transfer takes one before creating the directories and holds it until
    // its record has been added.
    [[nodiscard]] DirectoryPin pinDirectories(const QString &firstLevel, const QString &secondLevel);

    // Page bridge handlers. A failure rejects the page's promise with its text.
    // "getFileContent": argument 1 is an object with a string "url"; no arguments: no answer.
    Expected<FileContentReply> handleGetFileContent(const QJsonArray &arguments) const;
    // "removeDownloadedFile": argument 1 is the URL; no arguments: false.
    Expected<bool> handleRemoveDownloadedFile(const QJsonArray &arguments);
    // "checkFileExists": argument 1 is the URL; no arguments: false.
    Expected<bool> handleCheckFileExists(const QJsonArray &arguments) const;

    // Names of unreadable databases kept aside begin with this.
    static QString unreadableDatabasePrefix();

Q_SIGNALS:
    // A maintenance run has checked this many records and lets the event loop run.
    void maintenanceProgress(int checkedRecords);
    // The database file has been rewritten.
    void databaseSaved();

private:
    friend class DownloadMaintenance;

    // Writes "Error loading downloads database: ..." on failure. A missing
    // root or an unreadable file is a failure; a missing file is empty.
    Expected<DownloadDatabase> loadDownloadsDb() const;
    // Writes "Error saving downloads database: ..." on failure.
    Expected<void> saveDownloadsDb(const DownloadDatabase &database);
    // The database held in memory, read again first when the file changed.
    Expected<DownloadDatabase *> currentDatabase() const;
    Expected<QList<StoredDownload>> listNow() const;
    StoredRemoval removeStoredNow(const QString &key);
    // Deletes the stored file for `url`, if there is one.
    enum class FileRemoval { Removed, Absent, Failed };
    FileRemoval removeFileOf(const QString &url);
    Expected<void> addOrUpdateNow(const QString &urlHash, const DownloadRecord &record);
    Expected<QString> keepUnreadableDatabaseAside(const QString &dbPath) const;
    QStringList unreadableDatabasesKeptAside() const;
    QCoro::Task<> yieldToEventLoop();

    // What identifies one version of the database file on disk.
    struct FileSignature {
        bool exists = false;
        qint64 size = -1;
        qint64 modified = 0; // file-system ticks
        qint64 changedMs = 0;
        qint64 bornMs = 0;
        bool operator==(const FileSignature &) const = default;
    };
    static FileSignature signatureOf(const QString &path);

    std::optional<QString> m_root;
    // The database as this store last read or wrote it, and the file it matches.
    mutable std::optional<DownloadDatabase> m_cache;
    mutable FileSignature m_cacheSignature;
    DownloadStoreOptions m_options;
    SerialJobQueue m_queue;
    DirectoryPins m_pins;
};

} // namespace pexal
