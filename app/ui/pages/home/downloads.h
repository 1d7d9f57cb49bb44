#pragma once

#include "app/common/timing.h"
#include "app/downloads/download_store.h"
#include "app/downloads/download_transfer.h"
#include "app/downloads/file_content_reply.h"
#include "app/ui/pages/home/web_view_events.h"
#include "runtime/scheduler.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace pexal {

class WebViewController;

// The store settings that come from the product's timing.
DownloadStoreOptions downloadStoreOptions(const Timing &timing);

// The shortest decimal text that reads back as the same double (0.5, 0.25, 1).
QString shortestNumberText(double value);

// The scripts that call the page's own download callbacks; each first checks
// that the page defines the function.
QString downloadProgressScript(const QString &url, double fraction);
// `reason` empty: the two-argument success call.
QString downloadCompleteScript(const QString &url, bool success, const QString &reason);
// Tells the page that the stored download of `url` is gone.
QString downloadRemovedScript(const QString &url);

// The page API: window.pexalDownloadManager and window.__pexalOfflineMediaServerConfig.
QString downloadManagerScript();
// Evaluates downloadManagerScript() in the page; a failure is one console
// line. Does nothing without a controller.
QCoro::Task<> injectDownloadManagerScript(WebViewController *controller);

// The answer of "getFileContent" as JSON text in pieces: a JSON string that
// holds the stored bytes as a JSON array (or the text null), or null itself
// when there is no answer.
RawJsonAnswer fileContentAnswer(FileContentReply reply);

// The home page's downloads: the store under the support directory, the
// transfer engine with the page callbacks, the page bridge handlers and the
// daily maintenance run.
class HomeDownloads final : public QObject, private DownloadEvents {
    Q_OBJECT
public:
    // `controller` gives the web view while the page can be told, and null
    // before the web view exists and once the page is disposed.
    HomeDownloads(std::optional<QString> root, std::function<WebViewController *()> controller,
                  const Timing &timing = Timing::product(), QObject *parent = nullptr,
                  Scheduler &scheduler = Scheduler::system());
    ~HomeDownloads() override;

    // The platform's application-support directory, when it has one.
    static std::optional<QString> supportDirectory();

    // Registers "onDownloadEvent", "getFileContent", "removeDownloadedFile",
    // "checkFileExists" and "showDownloads" with the web view, in this order.
    void registerHandlers(WebViewController *controller);
    // What "showDownloads" does: opens the downloads window (the screen sets it).
    void setShowDownloads(std::function<void()> show);

    // Removes a stored download from the downloads window: its record and its
    // file, by the page's removal rules. The page is told with the window
    // event "pexal-download-removed" (detail: {url}), which pages that do not
    // listen ignore. False when nothing was removed: the key is unknown, or
    // the database or the file could not be changed.
    QCoro::Task<bool> removeStoredDownload(QString key);

    // Starts one maintenance run unless one is still under way.
    void performMaintenance();

    DownloadStore *store() const { return m_store.get(); }
    const std::shared_ptr<DownloadStore> &sharedStore() const { return m_store; }
    DownloadTransfer *transfer() const { return m_transfer; }

private:
    // DownloadEvents
    void progress(const QString &url, double fraction) override;
    void complete(const QString &url, bool success, const QString &reason) override;
    bool pageAlive() const override;

    QCoro::Task<> runMaintenance();

    std::function<WebViewController *()> m_controller;
    // Shared with everything else that works on the same directory.
    std::shared_ptr<DownloadStore> m_store;
    DownloadTransfer *m_transfer;
    bool m_maintenanceRunning = false;
    std::function<void()> m_showDownloads;
};

} // namespace pexal
