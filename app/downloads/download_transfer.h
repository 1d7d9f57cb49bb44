#pragma once

#include "app/common/timing.h"
#include "runtime/expected.h"
#include "runtime/scheduler.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace pexal {

class DownloadStore;

// Where a transfer reports to: the page that asked for the download. The
// transfer engine never touches the web view itself, so it runs the same
// against the real page and against a test's recorder.
class DownloadEvents {
public:
    virtual ~DownloadEvents() = default;
    // Bytes received so far divided by the declared length; not clamped.
    virtual void progress(const QString &url, double fraction) = 0;
    // `reason` is empty after a fetch that stored the file, "exists" when
    // nothing had to be fetched, "exception" or "error" after the last attempt failed.
    virtual void complete(const QString &url, bool success, const QString &reason) = 0;
    // True while the page is there to be told and retries are wanted.
    virtual bool pageAlive() const = 0;
};

// Fetches files over HTTP into the download store for the page.
//
// One GET per attempt, streamed to a partial file beside the target (the body
// is never held in memory); the partial file becomes the stored file by a
// rename only once the body has arrived whole and has the declared length,
// so a lookup never finds a truncated download and a failed attempt leaves
// the previous file alone. An interrupted body stays in the partial file and
// the next attempt (in this run or a later one) asks only for the rest, with
// a range request guarded by the server's validator; a server that answers
// the whole file, a changed file or a range that does not fit starts the
// file over from zero.
// Up to three retries, after 1, 2 and 4 retry bases. Progress goes to the
// page at most once per progress interval.
//
// Requests for a file that is being fetched join the running transfer: they
// follow its progress and get its result instead of writing the same file a
// second time. Files are told apart by their stored name (origin and path),
// so two URLs that differ only in the query share one transfer.
class DownloadTransfer final : public QObject {
    Q_OBJECT
public:
    // `store` and `events` must outlive this object. The connect limit and
    // the waits between attempts run on `scheduler`.
    DownloadTransfer(DownloadStore *store, DownloadEvents *events, const Timing &timing = Timing::product(),
                     QObject *parent = nullptr, Scheduler &scheduler = Scheduler::system());
    ~DownloadTransfer() override;

    // Where downloads go when the store's directories cannot be created. By
    // default the platform's documents directory.
    void setDocumentsDirectory(std::function<Expected<QString>()> documentsDirectory);

    // The page bridge handler "onDownloadEvent": argument 1 is an object whose
    // "url" and "token" are strings (the token takes no part in the request);
    // an optional string "title" names the lesson in the downloads window.
    // Answers false without arguments or for an empty URL, true when the file
    // was stored already or has been stored now. A member of the wrong type
    // fails the call; nothing is fetched then.
    QCoro::Task<Expected<bool>> handleDownloadEvent(QJsonArray arguments);

    // Fetches `url` (or joins the transfer of its file that is under way) and
    // tells the page the outcome. True when the file has been stored.
    QCoro::Task<bool> download(QString url, QString title = {});

    // Files being fetched right now.
    int activeTransfers() const { return static_cast<int>(m_running.size()); }

    // A file being fetched, as the downloads window shows it.
    struct ActiveTransfer {
        QString url;   // the URL fetched
        QString title; // the page's name for it; may be empty
        qint64 received = 0;
        qint64 total = -1; // unknown until the server declares it
    };
    QList<ActiveTransfer> activeTransferList() const;

    // What Qt's network thread may hold of a transfer's body ahead of the
    // file, at most: room for it to go on reading while this thread writes
    // (with only as much as is moved per write, the two take turns and a
    // fast link runs at two thirds of its speed), and a bound on memory.
    static constexpr qint64 readBufferSize = qint64{4} * 1024 * 1024;
    // Bytes moved from the reply to the file per write: both copies stay in
    // the processor's cache (a megabyte per write is a third slower).
    static constexpr qint64 writeChunkSize = qint64{256} * 1024;

Q_SIGNALS:
    // A failed attempt of `url` will be followed by attempt `nextAttempt`
    // (1 to 3) after `delayMs`.
    void retryScheduled(const QString &url, int nextAttempt, qint64 delayMs);
    // A transfer started, made progress or ended: activeTransferList() changed.
    void transferChanged(const QString &url);

private:
    struct Run;
    struct AttemptOutcome;
    struct RunOutcome;

    QCoro::Task<> drive(std::shared_ptr<Run> run, QString key);
    QCoro::Task<RunOutcome> attempts(std::shared_ptr<Run> run);
    QCoro::Task<AttemptOutcome> attemptOnce(std::shared_ptr<Run> run);
    Expected<QString> prepareDirectory(const QString &root, const QString &firstLevel, const QString &secondLevel);
    void reportProgress(Run &run, qint64 received, qint64 declared);

    QPointer<DownloadStore> m_store;
    DownloadEvents *m_events;
    Timing m_timing;
    Scheduler &m_scheduler;
    std::function<Expected<QString>()> m_documentsDirectory;
    // Child object, so it goes after this object's weak pointers are cleared:
    // transfers woken by its replies going away see that the engine is gone.
    QNetworkAccessManager *m_network;
    QHash<QString, std::shared_ptr<Run>> m_running; // by URL hash
};

} // namespace pexal
