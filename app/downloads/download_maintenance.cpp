#include "app/downloads/download_maintenance.h"

#include "app/common/debug_console.h"
#include "app/downloads/download_store.h"
#include "app/downloads/native_path.h"
#include "runtime/async.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace pexal {

namespace {

// Hash directories have one-character names; anything longer is not ours.
bool isHashDirectoryName(const QString &name) {
    return name.toUcs4().size() == 1;
}

QFileInfoList hashDirectories(const QString &path) {
    QFileInfoList out;
    const auto entries =
        QDir(path).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries)
        if (isHashDirectoryName(entry.fileName()))
            out.append(entry);
    return out;
}

// Deletes a hash directory with its contents. A symbolic link is removed
// itself: following it would delete whatever it points at.
Expected<void> deleteTree(const QFileInfo &entry) {
    const QString path = entry.absoluteFilePath();
    if (entry.isSymLink()) {
        QFile link(path);
        if (!link.remove())
            return fail(QStringLiteral("cannot delete %1: %2").arg(path, link.errorString()));
        return {};
    }
    if (!QDir(path).removeRecursively())
        return fail(QStringLiteral("cannot delete %1").arg(path));
    return {};
}

// One stat, without the bookkeeping of QFileInfo: maintenance asks this for
// every record.
bool isRegularFile(const QString &path) {
    std::error_code error;
    return std::filesystem::is_regular_file(nativePath(path), error);
}

// Unfinished downloads in one hash directory: each hash's partial file and
// resume information, with the time either was last touched.
QHash<QString, std::pair<QDateTime, QFileInfoList>> unfinishedDownloads(const QFileInfo &directory) {
    QHash<QString, std::pair<QDateTime, QFileInfoList>> out;
    if (directory.isSymLink())
        return out; // never looked into: it is not ours
    // Names only: a directory of thousands of lessons costs no stat calls.
    std::error_code error;
    const std::filesystem::path path = nativePath(directory.absoluteFilePath());
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::string &raw = it->path().native();
        const std::size_t slash = raw.rfind('/');
        if (raw.size() - slash < 2 || raw[slash + 1] != '.')
            continue;
        const QFileInfo entry(QFile::decodeName(QByteArray::fromStdString(raw)));
        const QString name = entry.fileName();
        if (!isUnfinishedDownloadName(name) || !entry.isFile())
            continue;
        auto &slot = out[name.mid(1, 16)];
        const QDateTime touched = entry.lastModified();
        if (!slot.first.isValid() || touched > slot.first)
            slot.first = touched;
        slot.second.append(entry);
    }
    return out;
}

// Deletes the unfinished downloads in `directory` untouched since `cutoff`;
// true when fresher ones remain there.
bool tidyUnfinished(const QFileInfo &directory, const QDateTime &cutoff, int &deleted) {
    bool freshRemain = false;
    const auto unfinished = unfinishedDownloads(directory);
    for (const auto &[touched, files] : unfinished) {
        if (touched >= cutoff) {
            freshRemain = true;
            continue;
        }
        for (const QFileInfo &file : files)
            if (QFile::remove(file.absoluteFilePath()))
                ++deleted;
    }
    return freshRemain;
}

bool holdsFreshUnfinished(const QFileInfo &directory, const QDateTime &cutoff) {
    const auto unfinished = unfinishedDownloads(directory);
    return std::any_of(unfinished.cbegin(), unfinished.cend(),
                       [&](const auto &entry) { return entry.first >= cutoff; });
}

} // namespace

QCoro::Task<MaintenanceReport> DownloadMaintenance::run(DownloadStore *store) {
    MaintenanceReport report;
    auto loaded = store->loadDownloadsDb();
    if (!store->m_root)
        co_return report;
    if (!loaded) {
        // The database decides what stays; without it, deleting would take
        // every download with it.
        writeConsoleLine(
            QStringLiteral("Error during downloads maintenance: the downloads database cannot be "
                           "read, so nothing is deleted"));
        co_return report;
    }
    const QString root = *store->m_root;
    const DownloadDatabase database = std::move(loaded).value();

    DownloadDatabase kept;
    QSet<QString> firstLevels;
    QHash<QString, QSet<QString>> secondLevels;
    int dropped = 0;
    const int sliceSize = store->m_options.maintenanceSliceSize;
    for (qsizetype i = 0; i < database.size(); ++i) {
        if (i > 0 && i % sliceSize == 0) {
            // Stat calls add up over thousands of records; let the UI breathe.
            Q_EMIT store->maintenanceProgress(static_cast<int>(i));
            co_await store->yieldToEventLoop();
        }
        const DownloadDatabase::Entry &entry = database.at(i);
        static const QList<QLatin1StringView> members{QLatin1StringView("filePath"),
                                                      QLatin1StringView("firstLevel"),
                                                      QLatin1StringView("secondLevel")};
        const auto fields = database.stringMembers(i, members);
        if (!fields) {
            ++dropped;
            continue;
        }
        const std::optional<QString> &filePath = (*fields)[0];
        if (!filePath) {
            writeConsoleLine(QStringLiteral("Error during downloads maintenance: the record %1 has no text "
                                            "\"filePath\"")
                                 .arg(entry.key));
            co_return MaintenanceReport{};
        }
        if (!isRegularFile(*filePath)) {
            ++dropped;
            continue;
        }
        kept.append(entry);
        const QString firstLevel = (*fields)[1].value_or(QString());
        if (firstLevel.isEmpty())
            continue;
        firstLevels.insert(firstLevel);
        const QString secondLevel = (*fields)[2].value_or(QString());
        if (!secondLevel.isEmpty())
            secondLevels[firstLevel].insert(secondLevel);
    }
    report.keptRecords = static_cast<int>(kept.size());
    report.droppedRecords = dropped;

    // A failed save is reported by the store; the names gathered above still
    // describe what the database holds, so cleaning goes on.
    report.databaseSaved = store->saveDownloadsDb(kept).ok();

    if (const QStringList aside = store->unreadableDatabasesKeptAside(); !aside.isEmpty()) {
        // The records of the unreadable database are unknown, so any hash
        // directory may still belong to one of them.
        writeConsoleLine(QStringLiteral("Downloads maintenance left the directories alone: an unreadable "
                                        "database is kept aside as ") +
                         aside.first());
        co_return report;
    }
    if (!QFileInfo(root).isDir()) {
        report.directoriesCleaned = true;
        co_return report;
    }
    const DirectoryPins &pins = store->m_pins;
    // Unfinished downloads wait for a later request to continue them; those
    // nobody touched for a long time are given up, the others keep their
    // directories even before any record names them.
    const QDateTime cutoff = store->m_options.clock().addMSecs(-store->m_options.stalePartialAge.count());
    for (const QFileInfo &first : hashDirectories(root)) {
        const QString firstName = first.fileName();
        const bool firstKept = firstLevels.contains(firstName) || pins.isFirstLevelPinned(firstName);
        const QFileInfoList seconds =
            first.isSymLink() ? QFileInfoList() : hashDirectories(first.absoluteFilePath());
        if (!firstKept && std::none_of(seconds.cbegin(), seconds.cend(), [&](const QFileInfo &second) {
                return holdsFreshUnfinished(second, cutoff);
            })) {
            if (auto deleted = deleteTree(first); !deleted) {
                writeConsoleLine(QStringLiteral("Error cleaning up directories: ") + deleted.error());
                co_return report;
            }
            ++report.deletedDirectories;
            continue;
        }
        const QSet<QString> keptSecond = secondLevels.value(firstName);
        for (const QFileInfo &second : seconds) {
            const QString secondName = second.fileName();
            // A pinned directory belongs to a transfer under way: its files are left alone.
            if (pins.isSecondLevelPinned(firstName, secondName))
                continue;
            const bool freshRemain = tidyUnfinished(second, cutoff, report.deletedUnfinishedFiles);
            if (keptSecond.contains(secondName) || freshRemain)
                continue;
            if (auto deleted = deleteTree(second); !deleted) {
                writeConsoleLine(QStringLiteral("Error cleaning up directories: ") + deleted.error());
                co_return report;
            }
            ++report.deletedDirectories;
        }
    }
    report.directoriesCleaned = true;
    co_return report;
}

DownloadMaintenanceTimer::DownloadMaintenanceTimer(DownloadStore *store, std::chrono::milliseconds interval,
                                                   QObject *parent, Scheduler &scheduler)
    : QObject(parent), m_store(store), m_interval(interval), m_scheduler(scheduler) {}

void DownloadMaintenanceTimer::start() { schedule(); }

void DownloadMaintenanceTimer::stop() { m_next.cancel(); }

bool DownloadMaintenanceTimer::isActive() const { return m_next.isActive(); }

void DownloadMaintenanceTimer::schedule() {
    m_next = m_scheduler.callAfter(m_interval, this, [this] {
        schedule();
        tick();
    });
}

void DownloadMaintenanceTimer::tick() {
    if (m_running || !m_store)
        return;
    m_running = true;
    runDetached([](QPointer<DownloadMaintenanceTimer> self, QPointer<DownloadStore> store) -> QCoro::Task<> {
        const MaintenanceReport report = co_await store->performMaintenance();
        if (!self)
            co_return;
        self->m_running = false;
        Q_EMIT self->runFinished(report);
    }(this, m_store));
}

} // namespace pexal
