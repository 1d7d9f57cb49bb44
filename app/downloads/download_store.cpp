/*
 * Maps a download URL to a stored file name and keeps the JSON database of download records, with
 * a cache, under one root directory. `storedFileName` derives a 16-hex-character hash from the
 * URL's origin and normalised path; the first two hash characters name the two directory levels
 * the file sits in, and the unfinished-file helpers use the same hash. Database work goes through
 * `m_queue`: adding a record, listing, removal and maintenance each run as a job in turn, so they
 * never interleave. Inside a job, `currentDatabase` reads the file or reuses the cache while the
 * file's signature is unchanged, and `saveDownloadsDb` writes the file and refreshes cache and
 * signature together. An existing database that cannot be read is renamed aside rather than
 * written over.
 */
#include "app/downloads/download_store.h"

#include "app/common/debug_console.h"
#include "app/common/json_text.h"
#include "app/downloads/download_maintenance.h"
#include "app/downloads/native_path.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace pexal {

namespace {

// Wraps a value already computed into a task, so that synchronous work fits the queue's job type,
// which must return a task.
template <typename T> QCoro::Task<T> ready(T value) {
    co_return value;
}

int defaultPort(const QString &scheme) {
    return scheme == QLatin1String("https") ? 443 : 80;
}

} // namespace

Expected<StoredFileName> storedFileName(const QString &text) {
    // The URL text itself stays out of the messages: queries may carry tokens.
    const QUrl url(text);
    if (!url.isValid())
        return fail(QStringLiteral("the URL cannot be parsed"));
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return fail(QStringLiteral("a URL with the scheme \"%1\" has no origin").arg(scheme));
    QString host = url.host(QUrl::FullyEncoded);
    if (host.isEmpty())
        return fail(QStringLiteral("a URL without a host has no origin"));
    // The host comes back without brackets; they are put back so an IPv6 origin reads as a URL
    // writes it.
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']'); // IPv6 literal

    QString origin = scheme + QLatin1String("://") + host;
    // `port()` is -1 when the URL names no port.
    if (const int port = url.port(); port != -1 && port != defaultPort(scheme))
        origin += QLatin1Char(':') + QString::number(port);
    const QString path = url.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded);

    StoredFileName name;
    name.hashInput = origin + path;
    // This is the first 16 lowercase hex characters of the SHA-256 digest, the exact form
    // `isUnfinishedDownloadName` accepts.
    name.urlHash = QString::fromLatin1(
        QCryptographicHash::hash(name.hashInput.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    // The extension is taken from the last dot of the last path segment, dot included: "/b/v.mp4"
    // gives ".mp4", while "/b/video" or a path ending in "/" gives ".dat".
    const QString lastSegment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = lastSegment.lastIndexOf(QLatin1Char('.'));
    name.hashedName = name.urlHash + (dot >= 0 ? lastSegment.mid(dot) : QStringLiteral(".dat"));
    // Each level is one hex character, so a level holds at most 16 directories; maintenance
    // recognises them by their one-character names.
    name.firstLevel = name.urlHash.left(1);
    name.secondLevel = name.urlHash.mid(1, 1);
    return name;
}

Expected<QString> hashName(const QString &url) {
    const auto name = storedFileName(url);
    if (!name)
        return fail(name.error());
    return name->hashedName;
}

QString downloadFileDirectory(const QString &base, const QString &firstLevel, const QString &secondLevel) {
    return base + QLatin1Char('/') + firstLevel + QLatin1Char('/') + secondLevel;
}

Expected<DownloadRecord> DownloadRecord::forDownload(const QString &url, const QString &filePath,
                                                     qint64 timestamp) {
    const auto name = storedFileName(url);
    if (!name)
        return fail(name.error());
    // The record's URL is the hash input, not the text passed in, so a query never reaches the
    // database. `originalFileName` holds the hashed name, and the title starts out empty.
    return DownloadRecord{name->hashInput,  filePath,          name->urlHash, name->hashedName,
                          name->firstLevel, name->secondLevel, timestamp,     QString()};
}

// The leading dot and the hash match what `isUnfinishedDownloadName` and maintenance look for.
QString partialFileName(const QString &urlHash) {
    return QLatin1Char('.') + urlHash + QLatin1String(".part");
}

QString resumeInfoFileName(const QString &urlHash) {
    return QLatin1Char('.') + urlHash + QLatin1String(".resume");
}

bool isUnfinishedDownloadName(const QString &fileName) {
    const bool part = fileName.endsWith(QLatin1String(".part"));
    if (!fileName.startsWith(QLatin1Char('.')) || !(part || fileName.endsWith(QLatin1String(".resume"))))
        return false;
    // Strips the dot and the suffix (5 characters for ".part", 7 for ".resume"). For example,
    // ".0123456789abcdef.part" has 22 characters and yields the 16 between them; any other length,
    // or an uppercase or non-hex character, is refused.
    const QStringView hash = QStringView(fileName).mid(1, fileName.size() - 1 - (part ? 5 : 7));
    return hash.size() == 16 && std::all_of(hash.begin(), hash.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// Written by hand in a fixed member order; "title" appears only when set, and `listNow` falls back
// to other fields without it.
QByteArray DownloadRecord::toJson() const {
    QByteArray out;
    out.reserve(256 + url.size() + filePath.size());
    out.append("{\"url\":").append(jsonStringLiteralUtf8(url));
    out.append(",\"filePath\":").append(jsonStringLiteralUtf8(filePath));
    out.append(",\"hashedUrl\":").append(jsonStringLiteralUtf8(hashedUrl));
    out.append(",\"originalFileName\":").append(jsonStringLiteralUtf8(originalFileName));
    out.append(",\"firstLevel\":").append(jsonStringLiteralUtf8(firstLevel));
    out.append(",\"secondLevel\":").append(jsonStringLiteralUtf8(secondLevel));
    out.append(",\"timestamp\":").append(QByteArray::number(timestamp));
    if (!title.isEmpty())
        out.append(",\"title\":").append(jsonStringLiteralUtf8(title));
    out.append('}');
    return out;
}

DownloadStore::DownloadStore(std::optional<QString> root, DownloadStoreOptions options, QObject *parent)
    : QObject(parent), m_root(std::move(root)), m_options(std::move(options)) {
    // Without a clock, time is read as UTC now.
    if (!m_options.clock)
        m_options.clock = [] { return QDateTime::currentDateTimeUtc(); };
    // The slice size is at least 1, because maintenance divides by it (`i % sliceSize`).
    m_options.maintenanceSliceSize = std::max(1, m_options.maintenanceSliceSize);
}

DownloadStore::~DownloadStore() = default;

// Keeps one live store per root. The key is the cleaned absolute path, so "dir" and "./dir/" share
// a store. Only weak pointers are held, so a store dies with its last owner and the next call
// makes a new one. The options of a call that finds a live store are not used. Without a root,
// every call returns a new, unshared store.
std::shared_ptr<DownloadStore> DownloadStore::forDirectory(std::optional<QString> root, DownloadStoreOptions options) {
    if (!root)
        return std::make_shared<DownloadStore>(std::nullopt, std::move(options));
    static QHash<QString, std::weak_ptr<DownloadStore>> stores;
    const QString key = QDir::cleanPath(QFileInfo(*root).absoluteFilePath());
    if (std::shared_ptr<DownloadStore> shared = stores.value(key).lock())
        return shared;
    auto made = std::make_shared<DownloadStore>(std::move(root), std::move(options));
    stores.insert(key, made);
    return made;
}

Expected<QString> DownloadStore::downloadsDbPath() const {
    if (!m_root)
        return fail(QStringLiteral("Download directory not found"));
    return *m_root + QLatin1Char('/') + QLatin1String(downloadsDbFileName);
}

QString DownloadStore::unreadableDatabasePrefix() {
    return QStringLiteral(".pexal_downloads_db.unreadable-");
}

// Works from the URL alone: the path is recomputed from the hash, and the database is not
// consulted.
std::optional<DownloadLookup> DownloadStore::findDownload(const QString &url) const {
    if (!m_root)
        return std::nullopt;
    const auto name = storedFileName(url);
    if (!name) {
        writeConsoleLine(QStringLiteral("Error finding download by URL: ") + name.error());
        return std::nullopt;
    }
    const QString directory = downloadFileDirectory(*m_root, name->firstLevel, name->secondLevel);
    if (!QFileInfo(directory).isDir())
        return std::nullopt;
    const QString path = directory + QLatin1Char('/') + name->hashedName;
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    return DownloadLookup{path, name->urlHash, name->hashedName};
}

bool DownloadStore::checkFileExists(const QString &url) const {
    return findDownload(url).has_value();
}

// False both when there was no file and when removal failed.
bool DownloadStore::removeDownloadedFile(const QString &url) { return removeFileOf(url) == FileRemoval::Removed; }

DownloadStore::FileRemoval DownloadStore::removeFileOf(const QString &url) {
    const auto found = findDownload(url);
    if (!found)
        return FileRemoval::Absent;
    QFile file(found->filePath);
    // A file that vanished after the lookup counts as removed.
    if (file.exists() && !file.remove()) {
        writeConsoleLine(QStringLiteral("Error removing downloaded file: ") + file.errorString());
        return FileRemoval::Failed;
    }
    return FileRemoval::Removed;
}

FileContentReply DownloadStore::downloadedFileContent(const QString &url) const {
    const auto found = findDownload(url);
    if (!found || !QFileInfo(found->filePath).isFile())
        return FileContentReply::nullText();
    auto encoder = FileContentEncoder::open(found->filePath, m_options.contentChunkSize);
    if (!encoder) {
        writeConsoleLine(QStringLiteral("Error reading downloaded file: ") + encoder.error());
        return FileContentReply::nullText();
    }
    return FileContentReply::content(std::move(encoder).value());
}

Expected<FileContentReply> DownloadStore::handleGetFileContent(const QJsonArray &arguments) const {
    // No argument gives no answer rather than an error; an argument of the wrong shape is an
    // error.
    if (arguments.isEmpty())
        return FileContentReply::noAnswer();
    const QJsonValue url = arguments.at(0).toObject().value(QLatin1String("url"));
    if (!arguments.at(0).isObject() || !url.isString())
        return fail(QStringLiteral("getFileContent expects an object whose member \"url\" is a string"));
    return downloadedFileContent(url.toString());
}

Expected<bool> DownloadStore::handleRemoveDownloadedFile(const QJsonArray &arguments) {
    // A missing URL answers false, the same as a file that is not there.
    if (arguments.isEmpty())
        return false;
    if (!arguments.at(0).isString())
        return fail(QStringLiteral("removeDownloadedFile expects the URL as a string"));
    return removeDownloadedFile(arguments.at(0).toString());
}

Expected<bool> DownloadStore::handleCheckFileExists(const QJsonArray &arguments) const {
    if (arguments.isEmpty())
        return false;
    if (!arguments.at(0).isString())
        return fail(QStringLiteral("checkFileExists expects the URL as a string"));
    return checkFileExists(arguments.at(0).toString());
}

DirectoryPin DownloadStore::pinDirectories(const QString &firstLevel, const QString &secondLevel) {
    return m_pins.pin(firstLevel, secondLevel);
}

QCoro::Task<Expected<void>> DownloadStore::addOrUpdateDownload(QString urlHash, DownloadRecord record) {
    // Pinned now rather than when the job runs: a maintenance run ahead in
    // the queue must already spare the directories of this record.
    auto pin = std::make_shared<DirectoryPin>(m_pins.pin(record.firstLevel, record.secondLevel));
    // Named locals rather than temporaries inside the co_await expression:
    // g++ 12 destroys such temporaries twice.
    std::function<QCoro::Task<Expected<void>>()> job = [this, urlHash, record, pin] {
        // Runs synchronously once the queue reaches this job, so it sees the database as left by
        // the jobs queued before it. The job copy holds `pin` until the queue destroys it.
        return ready(addOrUpdateNow(urlHash, record));
    };
    auto task = m_queue.run<Expected<void>>(std::move(job));
    co_return co_await std::move(task);
}

QCoro::Task<MaintenanceReport> DownloadStore::performMaintenance() {
    // Queued like every update, so a run never overlaps an add or a removal.
    std::function<QCoro::Task<MaintenanceReport>()> job = [this] { return DownloadMaintenance::run(this); };
    auto task = m_queue.run<MaintenanceReport>(std::move(job));
    co_return co_await std::move(task);
}

QCoro::Task<> DownloadStore::finishPendingWrites() {
    // With nothing queued, this returns at once without adding a job.
    if (!m_queue.isBusy())
        co_return;
    // The queue runs its jobs in order: an empty one has its turn only after them.
    std::function<QCoro::Task<bool>()> job = [] { return ready(true); };
    auto task = m_queue.run<bool>(std::move(job));
    co_await std::move(task);
}

// Works on the cached database, or on an empty one when the database cannot be read. An existing
// but unreadable file (a dangling link included) is renamed aside first, and if that rename fails
// nothing is saved. When there is no root, the save below fails and reports it.
Expected<void> DownloadStore::addOrUpdateNow(const QString &urlHash, const DownloadRecord &record) {
    auto current = currentDatabase();
    DownloadDatabase fresh;
    DownloadDatabase *database = &fresh;
    if (current) {
        database = *current;
    } else if (const auto path = downloadsDbPath();
               path && (QFileInfo::exists(*path) || QFileInfo(*path).isSymLink())) {
        // Saving over an unreadable file would leave this record alone in
        // the database and lose every other download's record for good.
        const auto aside = keepUnreadableDatabaseAside(*path);
        if (!aside) {
            writeConsoleLine(QStringLiteral("Error saving downloads database: ") + aside.error());
            return fail(aside.error());
        }
        writeConsoleLine(QStringLiteral("Kept the unreadable downloads database as ") + *aside);
    }
    // When the database came from `currentDatabase`, this edits the cache in place. A failed save
    // resets the cache, so the unsaved insert is not left in memory.
    if (auto inserted = database->insertOrReplace(urlHash, record.toJson()); !inserted) {
        writeConsoleLine(QStringLiteral("Error saving downloads database: ") + inserted.error());
        return inserted;
    }
    return saveDownloadsDb(*database);
}

// A missing file gives a default signature, which never equals the signature of an existing one.
DownloadStore::FileSignature DownloadStore::signatureOf(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists())
        return {};
    // The modification time to the file system's own precision; the others
    // tell a file put in place by a rename apart from the one it replaced.
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(nativePath(path), error);
    // The modification time is -1 when it cannot be read.
    return FileSignature{true, info.size(), error ? -1 : static_cast<qint64>(modified.time_since_epoch().count()),
                         info.metadataChangeTime().toMSecsSinceEpoch(), info.birthTime().toMSecsSinceEpoch()};
}

// The pointer returned points into `m_cache` and stays valid only until the cache is next reset or
// reassigned, for example by another load or a save.
Expected<DownloadDatabase *> DownloadStore::currentDatabase() const {
    const auto path = downloadsDbPath();
    if (!path) {
        writeConsoleLine(QStringLiteral("Error loading downloads database: ") + path.error());
        return fail(path.error());
    }
    // One stat tells whether the file is still the one held in memory.
    const FileSignature signature = signatureOf(*path);
    if (m_cache && signature == m_cacheSignature)
        return &*m_cache;
    auto loaded = DownloadDatabase::load(*path);
    if (!loaded) {
        m_cache.reset();
        writeConsoleLine(QStringLiteral("Error loading downloads database: ") + loaded.error());
        return fail(loaded.error());
    }
    // Taken before the read: a file replaced meanwhile differs from it and
    // is read again next time.
    m_cache = std::move(loaded).value();
    m_cacheSignature = signature;
    return &*m_cache;
}

Expected<DownloadDatabase> DownloadStore::loadDownloadsDb() const {
    const auto current = currentDatabase();
    if (!current)
        return fail(current.error());
    return **current; // shares the data until one side changes
}

Expected<void> DownloadStore::saveDownloadsDb(const DownloadDatabase &database) {
    const auto path = downloadsDbPath();
    Expected<void> saved = path ? database.save(*path) : Expected<void>(fail(path.error()));
    if (!saved) {
        // What is on disk is unknown now: read it again next time.
        m_cache.reset();
        writeConsoleLine(QStringLiteral("Error saving downloads database: ") + saved.error());
        return saved;
    }
    // Skips copying when the argument is the cache itself, as it is when `addOrUpdateNow` saves.
    if (!m_cache || &database != &*m_cache)
        m_cache = database;
    // The signature is taken after writing, so the next `currentDatabase` call hits the cache
    // instead of reading back what was just saved.
    m_cacheSignature = signatureOf(*path);
    Q_EMIT databaseSaved();
    return saved;
}

QCoro::Task<Expected<QList<StoredDownload>>> DownloadStore::storedDownloads() {
    std::function<QCoro::Task<Expected<QList<StoredDownload>>>()> job = [this] {
        return ready(listNow());
    };
    auto task = m_queue.run<Expected<QList<StoredDownload>>>(std::move(job));
    co_return co_await std::move(task);
}

// Records without a text `filePath` are not listed. The title falls back in order: the stored
// title, then the last decoded path segment of the URL ("/b/lesson%201.mp4" gives "lesson 1.mp4"),
// then `originalFileName`.
Expected<QList<StoredDownload>> DownloadStore::listNow() const {
    const auto current = currentDatabase();
    if (!current)
        return fail(current.error());
    const DownloadDatabase &database = **current;
    QList<StoredDownload> out;
    out.reserve(database.size());
    for (qsizetype i = 0; i < database.size(); ++i) {
        const QJsonObject record = database.valueAt(i).toObject();
        const QString filePath = record.value(QLatin1String("filePath")).toString();
        if (filePath.isEmpty())
            continue;
        StoredDownload item;
        item.key = database.at(i).key;
        item.url = record.value(QLatin1String("url")).toString();
        item.filePath = filePath;
        item.timestamp = record.value(QLatin1String("timestamp")).toInteger();
        item.title = record.value(QLatin1String("title")).toString();
        if (item.title.isEmpty()) {
            const QString path = QUrl(item.url).path(QUrl::FullyDecoded);
            item.title = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        }
        if (item.title.isEmpty())
            item.title = record.value(QLatin1String("originalFileName")).toString();
        out.append(std::move(item));
    }
    return out;
}

QCoro::Task<StoredRemoval> DownloadStore::removeStoredDownload(QString key) {
    std::function<QCoro::Task<StoredRemoval>()> job = [this, key] { return ready(removeStoredNow(key)); };
    auto task = m_queue.run<StoredRemoval>(std::move(job));
    co_return co_await std::move(task);
}

// An unknown key or an unreadable database returns a default-constructed removal. The record is
// saved away first, and the file is removed after that. A record with no URL is removed without
// touching any file, and a file already gone counts as success.
StoredRemoval DownloadStore::removeStoredNow(const QString &key) {
    auto current = currentDatabase();
    if (!current || !(*current)->contains(key))
        return {};
    // A copy is taken because saving `without` replaces the cache that `*current` points into, and
    // a failed file removal needs the old contents to restore.
    const DownloadDatabase before = **current;
    StoredRemoval removal;
    removal.url = before.value(key).toObject().value(QLatin1String("url")).toString();
    removal.outcome = StoredRemoval::Outcome::Failed;
    DownloadDatabase without = before;
    without.remove(key);
    if (!saveDownloadsDb(without))
        return removal;
    // The file the URL leads to, as for the page's removal: a path named
    // only by the database is never deleted on its word.
    if (!removal.url.isEmpty() && removeFileOf(removal.url) == FileRemoval::Failed) {
        // The lesson is still there: so is its record.
        saveDownloadsDb(before);
        return removal;
    }
    removal.outcome = StoredRemoval::Outcome::Removed;
    return removal;
}

// Call this only with a root set, since `*m_root` is read without a check; `addOrUpdateNow` calls
// it only after `downloadsDbPath` succeeded. For a stamp S, the names tried run from
// prefix+S+".json" through prefix+S+"-2.json" up to "-100". A name taken by a file or by a
// dangling link is skipped. Only the file name is returned.
Expected<QString> DownloadStore::keepUnreadableDatabaseAside(const QString &dbPath) const {
    const QString stamp = m_options.clock().toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = *m_root + QLatin1Char('/') + unreadableDatabasePrefix() + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString candidate = base +
                                  (attempt > 1 ? QLatin1Char('-') + QString::number(attempt) : QString()) +
                                  QLatin1String(".json");
        const QFileInfo info(candidate);
        if (info.exists() || info.isSymLink())
            continue;
        QFile file(dbPath);
        if (!file.rename(candidate))
            return fail(QStringLiteral("cannot keep the unreadable database aside as %1: %2")
                            .arg(candidate, file.errorString()));
        return QFileInfo(candidate).fileName();
    }
    return fail(QStringLiteral("no free name to keep the unreadable database aside"));
}

QStringList DownloadStore::unreadableDatabasesKeptAside() const {
    if (!m_root)
        return {};
    // These names are found by prefix. While any of them exists, maintenance deletes no
    // directories.
    return QDir(*m_root).entryList({unreadableDatabasePrefix() + QLatin1Char('*')},
                                   QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

QCoro::Task<> DownloadStore::yieldToEventLoop() {
    // The timer belongs to the store: if the store goes away meanwhile, the
    // waiting run is never resumed instead of resuming into a dead store.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->start(0);
    // A single-shot zero timer fires only after the events already waiting are handled, so the run
    // resumes after the UI has had its turn.
    co_await qCoro(timer, &QTimer::timeout);
    timer->deleteLater();
}

} // namespace pexal
