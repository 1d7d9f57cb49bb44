#pragma once

#include "app/common/timing.h"
#include "app/ui/pages/home/web_view_events.h"
#include "runtime/scheduler.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace pexal {

class WebViewController;

// The life of the home page's main-frame loads: whether a load runs, whether
// one has ended, the error the page shows (with the URL that failed and the
// retry under way), and the three watchdogs that turn a page that never comes
// up into that error: the start-up watchdog (no first navigation in time), the
// loading watchdog (one load hangs) and the blank-page probe (a load finished
// but rendered nothing).
//
// Every step that changes a field the overlay reads ends in exactly one
// changed(). After dispose() events and late timers and answers do nothing.
class HomeLoadLifecycle final : public QObject {
    Q_OBJECT
public:
    // `controller` gives the web view while the page has one and is not
    // disposed, null otherwise; `withQueryParameters` turns a failed URL into
    // the one a retry loads. The watchdogs wait on `scheduler`.
    HomeLoadLifecycle(std::function<WebViewController *()> controller,
                      std::function<QUrl(const QUrl &)> withQueryParameters, const Timing &timing = Timing::product(),
                      QObject *parent = nullptr, Scheduler &scheduler = Scheduler::system());

    // Listens for the engine's graphics failure and arms the start-up watchdog
    // (once per page: later navigations have only the loading watchdog).
    void start();
    // Withdraws every watchdog and the listener; nothing changes afterwards.
    void dispose();

    // A main-frame load has started: clears the last load's error (kept while
    // a retry runs, so its page stays up) and arms the loading watchdog.
    void loadStarted(const QUrl &url);
    // A main-frame load has stopped. True when it ended without an error: the
    // page has then completed a navigation and the start-up watchdog is off.
    bool loadStopped(const QUrl &url);
    void httpError(const WebResourceRequest &request, const WebResourceResponse &response);
    void receivedError(const WebResourceRequest &request, const WebResourceError &error);
    // Puts the page into its error state; the load counts as ended.
    void showError(const QString &description, std::optional<QUrl> failedUrl = std::nullopt,
                   bool graphicsUnsupported = false);
    // Probes the page `url` showed once the probe delay has passed; a new load
    // start or an error withdraws the probe.
    void scheduleBlankPageCheck(const QUrl &url);
    // The error page's retry: loads the failed URL again (or reloads the page
    // when it still shows it); the error stays until the retried load ends.
    void retry();
    // The user went on past the error page: the error is gone until the next one.
    void dismissError();

    bool isLoading() const { return m_isLoading; }
    // A load has ended (finished or failed) and none is running. Before the
    // first load has been reported the page is not idle: the engine may be
    // starting it.
    bool isLoadIdle() const { return m_anyLoadEnded && !m_isLoading; }
    const std::optional<QString> &errorDescription() const { return m_errorDescription; }
    const std::optional<QUrl> &failedUrl() const { return m_failedUrl; }
    bool isRetrying() const { return m_isRetrying; }
    bool hasNavigationError() const { return m_hasNavigationError; }
    bool graphicsUnsupported() const { return m_graphicsUnsupported; }
    bool firstNavigationCompleted() const { return m_firstNavigationCompleted; }
    bool isDisposed() const { return m_isDisposed; }

Q_SIGNALS:
    // A field the overlay reads has changed.
    void changed();

private:
    void startStartupWatchdog();
    void startLoadingWatchdog();
    void recoverFromHang();
    QCoro::Task<> checkForBlankPage(QUrl url);
    void handleGraphicsFailure(bool failed);

    std::function<WebViewController *()> m_controller;
    std::function<QUrl(const QUrl &)> m_withQueryParameters;
    Timing m_timing;
    Scheduler &m_scheduler;

    bool m_isLoading = false;
    bool m_anyLoadEnded = false;
    std::optional<QString> m_errorDescription;
    std::optional<QUrl> m_failedUrl;
    bool m_isRetrying = false;
    bool m_hasNavigationError = false;
    bool m_graphicsUnsupported = false;
    bool m_firstNavigationCompleted = false;
    bool m_isDisposed = false;

    bool m_startupWatchdogArmed = false;
    ScheduledTask m_startupWatchdog;
    ScheduledTask m_loadingWatchdog;
    ScheduledTask m_blankPageCheck;
    QMetaObject::Connection m_graphicsFailureListener;
};

} // namespace pexal
