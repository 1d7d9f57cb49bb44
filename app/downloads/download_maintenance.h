#pragma once

#include "runtime/scheduler.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>

namespace pexal {

class DownloadStore;

// What one maintenance run did.
struct MaintenanceReport {
    bool databaseSaved = false;      // the kept records were written
    bool directoriesCleaned = false; // the hash directories were tidied without failure
    int keptRecords = 0;
    int droppedRecords = 0;
    int deletedDirectories = 0;
    int deletedUnfinishedFiles = 0; // partial files and their resume information
};

// One tidying of the download store: records whose files are gone leave the
// database, and hash directories (one-character names, two levels under the
// support directory) that no kept record names are deleted with their
// contents, except those holding an unfinished download touched within the
// stale age (whose older unfinished downloads are deleted). The database is the authority, so a database that exists but
// cannot be read stops the run before anything is saved or deleted.
//
// Runs only through DownloadStore::performMaintenance(), which serialises it
// with the store's database updates.
class DownloadMaintenance final {
public:
    static QCoro::Task<MaintenanceReport> run(DownloadStore *store);
};

// Starts a maintenance run every `interval` (a day in the product); the first
// one comes a full interval after start(), never at once. A tick while the
// previous run is still under way is skipped.
class DownloadMaintenanceTimer final : public QObject {
    Q_OBJECT
public:
    DownloadMaintenanceTimer(DownloadStore *store, std::chrono::milliseconds interval,
                             QObject *parent = nullptr, Scheduler &scheduler = Scheduler::system());

    void start();
    void stop();
    bool isActive() const;

Q_SIGNALS:
    void runFinished(const pexal::MaintenanceReport &report);

private:
    void schedule();
    void tick();

    QPointer<DownloadStore> m_store;
    std::chrono::milliseconds m_interval;
    Scheduler &m_scheduler;
    ScheduledTask m_next;
    bool m_running = false;
};

} // namespace pexal
