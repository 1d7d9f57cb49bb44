/*
 * Tracks the home page's main-frame loads and turns what goes wrong into one error state for the
 * overlay. The page's web-view events enter through loadStarted, loadStopped, httpError and
 * receivedError; the timers set up in start(), loadStarted() and scheduleBlankPageCheck() and the
 * engine's graphics-failure flag feed into the same state. Every path that reports a problem goes
 * through showError, which cancels all three timers. After dispose() every entry point and every
 * late timer or probe answer returns early; retry() and dismissError() are the exceptions that
 * only act on the stored state.
 */
#include "app/ui/pages/home/load_lifecycle.h"

#include "app/common/debug_console.h"
#include "app/common/startup_diagnostics.h"
#include "app/ui/pages/home/blank_page_probe.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"

#include <QPointer>
#include <QTimer>

namespace pexal {

namespace {

// Two URLs count as the same page when their fully encoded text matches, so a difference only in
// how characters were encoded does not tell them apart.
QString urlText(const QUrl &url) { return url.toString(QUrl::FullyEncoded); }

QVariant urlForLog(const std::optional<QUrl> &url) { return url ? QVariant(*url) : QVariant(); }

// An empty URL becomes no URL, so the error state holds no failed address and a later retry
// reloads instead of loading an empty address.
std::optional<QUrl> presentUrl(const QUrl &url) {
    if (url.isEmpty())
        return std::nullopt;
    return url;
}

const QString diagnosticLogHint = QStringLiteral(". Diagnostic log: ") + QLatin1String(StartupDiagnostics::logLocation);

// The page's answer to the blank-page probe, or why the web view gave none.
QCoro::Task<Expected<QVariant>> evaluateProbe(WebViewController *controller) {
    // Any exception from starting or awaiting the evaluation becomes a Failure, so
    // checkForBlankPage only has to test the result.
    try {
        auto evaluation = controller->evaluate(BlankPageProbe::script());
        const QVariant value = co_await std::move(evaluation);
        Expected<QVariant> answer(value);
        co_return answer;
    } catch (...) {
        // The last guard around the web view: an evaluation it could not make.
        Failure failed{describeException(std::current_exception())};
        co_return failed;
    }
}

void logProbeFailure(const QString &reason) {
    StartupDiagnostics::log(QStringLiteral("Blank-page probe failed."), reason);
}

} // namespace

HomeLoadLifecycle::HomeLoadLifecycle(std::function<WebViewController *()> controller,
                                     std::function<QUrl(const QUrl &)> withQueryParameters, const Timing &timing,
                                     QObject *parent, Scheduler &scheduler)
    : QObject(parent), m_controller(std::move(controller)), m_withQueryParameters(std::move(withQueryParameters)),
      m_timing(timing), m_scheduler(scheduler) {}

void HomeLoadLifecycle::start() {
    if (m_isDisposed)
        return;
    // The listener is kept so dispose() can remove it; the flag's value arrives as `failed`.
    m_graphicsFailureListener = StartupDiagnostics::windowsWebViewGraphicsFailure().addListener(
        this, [this](bool failed) { handleGraphicsFailure(failed); });
    startStartupWatchdog();
}

// Safe to call twice: the first call sets the flag and later calls return at once.
void HomeLoadLifecycle::dispose() {
    if (m_isDisposed)
        return;
    m_isDisposed = true;
    StartupDiagnostics::windowsWebViewGraphicsFailure().removeListener(m_graphicsFailureListener);
    m_loadingWatchdog.cancel();
    m_startupWatchdog.cancel();
    m_blankPageCheck.cancel();
}

// ---- Load events

void HomeLoadLifecycle::loadStarted(const QUrl &url) {
    if (m_isDisposed)
        return;
    // Withdraws a probe scheduled for the previous page, so it cannot judge the page that is now
    // loading.
    m_blankPageCheck.cancel();
    StartupDiagnostics::log(QStringLiteral("WebView main navigation started: ") + StartupDiagnostics::safeUrl(url) +
                            u'.');
    m_isLoading = true;
    m_hasNavigationError = false;
    // A new load starts with no navigation error and no graphics failure; the error text and URL
    // go only when this is not a retry.
    m_graphicsUnsupported = false;
    // During a retry the error page stays up with its progress button until
    // the retried load ends.
    if (!m_isRetrying) {
        m_errorDescription.reset();
        m_failedUrl.reset();
    }
    Q_EMIT changed();
    startLoadingWatchdog();
}

bool HomeLoadLifecycle::loadStopped(const QUrl &url) {
    if (m_isDisposed)
        return false;
    StartupDiagnostics::log(QStringLiteral("WebView main navigation stopped: ") + StartupDiagnostics::safeUrl(url) +
                            u'.');
    if (!url.isEmpty() && url.toString().contains(QLatin1String("/auth/google/callback")))
        writeConsoleLine(QStringLiteral("Google Auth: CALLBACK LOADED SUCCESSFULLY. Current URL: ") +
                         StartupDiagnostics::safeUrl(url));
    // An error reported during the load outlives its end: a hang the watchdog
    // showed stays up even when the navigation finishes later.
    const bool earlierError = m_hasNavigationError;
    // Example: the loading watchdog fired, so showError set the navigation error; when the
    // navigation then stops, the error and its URL stay, false is returned and the first
    // navigation is not recorded.
    m_isLoading = false;
    m_anyLoadEnded = true;
    m_isRetrying = false;
    if (!earlierError) {
        m_errorDescription.reset();
        m_failedUrl.reset();
    }
    Q_EMIT changed();
    m_loadingWatchdog.cancel();
    if (earlierError)
        return false;

    // Only a load that ended without an error counts as the first completed navigation and stops
    // the start-up watchdog.
    m_firstNavigationCompleted = true;
    m_startupWatchdog.cancel();
    StartupDiagnostics::log(QStringLiteral("WebView completed its first navigation."));
    return true;
}

void HomeLoadLifecycle::showError(const QString &description, std::optional<QUrl> failedUrl,
                                  bool graphicsUnsupported) {
    if (m_isDisposed)
        return;
    // Any error, whatever its source, withdraws all three timers: a hang or a blank page cannot be
    // reported over it.
    m_loadingWatchdog.cancel();
    m_startupWatchdog.cancel();
    m_blankPageCheck.cancel();
    StartupDiagnostics::log(QStringLiteral("Showing WebView error for ") +
                                StartupDiagnostics::safeUrl(urlForLog(failedUrl)) + u'.',
                            description);
    m_isLoading = false;
    // The load counts as ended, so isLoadIdle() turns true even when no stop event follows.
    m_anyLoadEnded = true;
    m_isRetrying = false;
    m_hasNavigationError = true;
    m_graphicsUnsupported = graphicsUnsupported;
    m_errorDescription = description;
    m_failedUrl = std::move(failedUrl);
    Q_EMIT changed();
}

void HomeLoadLifecycle::httpError(const WebResourceRequest &request, const WebResourceResponse &response) {
    if (m_isDisposed)
        return;
    const QString status = QString::number(response.statusCode);
    // This console line is written for any frame whose URL mentions a callback, before the
    // main-frame filter below.
    if (request.url.toString().contains(QLatin1String("callback")))
        writeConsoleLine(QStringLiteral("Google Auth [Server Return Error]: Status: ") + status +
                         QStringLiteral(", Data: ") + response.reasonPhrase.value_or(QStringLiteral("null")));
    if (!request.isMainFrame)
        return;
    std::optional<QString> reason;
    if (response.reasonPhrase)
        reason = response.reasonPhrase->trimmed();
    StartupDiagnostics::log(QStringLiteral("WebView main frame returned HTTP ") + status + QStringLiteral(" for ") +
                                StartupDiagnostics::safeUrl(request.url) + u'.',
                            reason);
    // Example: status 503 with phrase " Service Unavailable " gives "503: Service Unavailable";
    // with no phrase, or one that trims to nothing, the fallback text is used with the status in
    // parentheses.
    const QString text = reason && !reason->isEmpty() ? status + QStringLiteral(": ") + *reason
                                                      : QStringLiteral("خطای سرور (") + status + u')';
    showError(text, presentUrl(request.url));
}

void HomeLoadLifecycle::receivedError(const WebResourceRequest &request, const WebResourceError &error) {
    if (m_isDisposed || !request.isMainFrame)
        return;
    StartupDiagnostics::log(QStringLiteral("WebView main frame failed for ") + StartupDiagnostics::safeUrl(request.url) +
                                QStringLiteral(" with ") + error.type + u'.',
                            error.description);
    showError(error.description, presentUrl(request.url));
}

// ---- Error page actions

void HomeLoadLifecycle::retry() {
    WebViewController *controller = m_controller();
    // A second retry while one runs is ignored, so the progress button cannot start two loads.
    if (!controller || m_isRetrying || m_isDisposed)
        return;
    m_isRetrying = true;
    Q_EMIT changed();
    // The failed URL is copied first because showError in the catch below replaces the stored one.
    const std::optional<QUrl> target = m_failedUrl;
    try {
        const QUrl current = controller->currentUrl();
        // When the view has moved away from the failed address it is loaded again with the query
        // parameters added; when it still shows it, or there is none, the page is reloaded.
        if (target && urlText(current) != urlText(*target))
            controller->loadUrl(m_withQueryParameters(*target));
        else
            controller->reload();
    } catch (...) {
        showError(describeException(std::current_exception()), m_failedUrl);
    }
}

// No disposed check here, and the navigation-error flag is left set: until the next load starts, a
// stop of the same load still returns false.
void HomeLoadLifecycle::dismissError() {
    m_errorDescription.reset();
    m_failedUrl.reset();
    m_isRetrying = false;
    Q_EMIT changed();
}

// ---- Watchdogs

void HomeLoadLifecycle::startStartupWatchdog() {
    if (m_startupWatchdogArmed)
        return;
    m_startupWatchdogArmed = true;
    // The reason is chosen when the timer fires: with no controller yet, the view was never
    // created rather than slow.
    m_startupWatchdog = m_scheduler.callAfter(m_timing.startupWatchdog, this, [this] {
        if (m_isDisposed || m_firstNavigationCompleted)
            return;
        const QString reason = m_controller() ? QStringLiteral("WebView2 did not finish its first navigation")
                                              : QStringLiteral("WebView2 controller was not created");
        StartupDiagnostics::log(QStringLiteral("WebView startup timed out: ") + reason + u'.');
        showError(reason + diagnosticLogHint);
    });
}

void HomeLoadLifecycle::startLoadingWatchdog() {
    // Each load start schedules this again; it acts only when the load is still running when the
    // wait ends.
    m_loadingWatchdog = m_scheduler.callAfter(m_timing.loadingWatchdog, this, [this] {
        if (m_isLoading && !m_isDisposed)
            recoverFromHang();
    });
}

void HomeLoadLifecycle::recoverFromHang() {
    // The navigation goes on; if it finishes later, the error stays because
    // the navigation already has one.
    std::optional<QUrl> current;
    if (WebViewController *controller = m_controller())
        current = presentUrl(controller->currentUrl());
    showError(QStringLiteral("زمان بارگذاری صفحه بیش از حد طول کشید."), current);
}

void HomeLoadLifecycle::scheduleBlankPageCheck(const QUrl &url) {
    if (m_isDisposed)
        return;
    // The URL is captured by value so the probe compares against the page that was shown when it
    // was scheduled.
    m_blankPageCheck = m_scheduler.callAfter(m_timing.blankPageProbeDelay, this,
                                             [this, url] { runDetached(checkForBlankPage(url)); });
}

QCoro::Task<> HomeLoadLifecycle::checkForBlankPage(QUrl url) {
    WebViewController *controller = m_controller();
    // A page already showing an error is not probed, so a blank-page report never replaces it.
    if (m_isDisposed || m_errorDescription || !controller)
        co_return;
    const QUrl current = controller->currentUrl();
    // An empty `url` skips the comparison and probes whatever page is current.
    if (!url.isEmpty() && urlText(current) != urlText(url))
        co_return; // the page moved on
    QPointer<HomeLoadLifecycle> self(this);
    auto evaluation = evaluateProbe(controller);
    const Expected<QVariant> answer = co_await std::move(evaluation);
    // The page may have been destroyed or disposed while the script ran; after that nothing here
    // may be touched.
    if (!self || m_isDisposed)
        co_return;
    if (!answer) {
        logProbeFailure(answer.error());
        co_return;
    }
    if (answer->typeId() != QMetaType::QString) {
        StartupDiagnostics::log(QStringLiteral("Blank-page probe returned an unexpected result: ") +
                                StartupDiagnostics::limitedMessage(*answer) + u'.');
        co_return;
    }
    const Expected<std::optional<BlankPageProbe>> parsed = BlankPageProbe::fromResultText(answer->toString());
    if (!parsed) {
        logProbeFailure(parsed.error());
        co_return;
    }
    // A probe with no verdict is not logged and changes nothing.
    if (!parsed->has_value())
        co_return;
    const BlankPageProbe &probe = **parsed;
    StartupDiagnostics::log(probe.logLine());
    if (probe.isBlank())
        showError(QStringLiteral("The website loaded but rendered no content") + diagnosticLogHint,
                  presentUrl(current));
}

void HomeLoadLifecycle::handleGraphicsFailure(bool failed) {
    // Only a reported failure acts; a flag going back to false changes nothing.
    if (!failed || m_isDisposed)
        return;
    // Queued, so the flag's listeners all return before the page redraws.
    QTimer::singleShot(0, this, [this] {
        // The check is repeated because dispose() may run between queuing and delivery.
        if (m_isDisposed)
            return;
        showError(QStringLiteral("Windows WebView graphics context is not supported."), std::nullopt, true);
    });
}

} // namespace pexal
