#include "app/ui/pages/home/home_page_state.h"

#include "app/common/debug_console.h"
#include "app/common/startup_diagnostics.h"
#include "app/services/notification_url_hook.h"
#include "app/ui/pages/home/blank_page_probe.h"
#include "app/ui/pages/home/context_menu.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/media_bridge.h"
#include "app/ui/pages/home/sign_in.h"
#include "app/ui/pages/home/user_tags.h"
#include "app/ui/pages/home/host_channel.h"
#include "app/ui/pages/home/web_build_refresh.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimer>

namespace pexal {

namespace {

QString urlText(const QUrl &url) { return url.toString(QUrl::FullyEncoded); }

QVariant urlForLog(const std::optional<QUrl> &url) { return url ? QVariant(*url) : QVariant(); }

std::optional<QUrl> presentUrl(const QUrl &url) {
    if (url.isEmpty())
        return std::nullopt;
    return url;
}

const QString diagnosticLogHint = QStringLiteral(". Diagnostic log: ") + QLatin1String(StartupDiagnostics::logLocation);

} // namespace

HomePageState::HomePageState(HomePageInputs inputs, QString appUrl, const Timing &timing, QObject *parent,
                             Scheduler &scheduler)
    : QObject(parent), m_inputs(std::move(inputs)), m_appUrl(std::move(appUrl)), m_timing(timing),
      m_scheduler(scheduler), m_signInHosts(SignInHosts::fromBuildSettings()) {
    // Transfers report to the page only while it has a web view and is not disposed.
    m_downloads = new HomeDownloads(HomeDownloads::supportDirectory(),
                                    [this] { return m_isDisposed ? nullptr : m_webViewController; }, m_timing, this,
                                    m_scheduler);
    m_media = new HomeMediaBridge([this] { return m_isDisposed ? nullptr : m_webViewController; }, this);
    m_hostChannel = new HomeHostChannel(this, this);
}

HomePageState::~HomePageState() {
    if (!m_isDisposed)
        dispose();
}

void HomePageState::initState() {
    m_graphicsFailureListener = StartupDiagnostics::windowsWebViewGraphicsFailure().addListener(
        this, [this](bool failed) { handleWindowsWebViewGraphicsFailure(failed); });
    StartupDiagnostics::log(QStringLiteral("Home page initialized for ") + StartupDiagnostics::safeUrl(m_appUrl) +
                            u'.');
    startWebViewStartupTimeout();
    runDetached(checkWebVersionInBackground());
    initializeApp();
    runDetached(initializeDeepLinkHandling());
    checkWebViewVersion();
    installNotificationUrlHook();
    scheduleMaintenance();
}

void HomePageState::scheduleMaintenance() {
    // Every interval from start, the first one a full interval away.
    m_maintenanceTimer = m_scheduler.callAfter(m_timing.maintenanceInterval, this, [this] {
        if (m_isDisposed)
            return;
        scheduleMaintenance();
        performDownloadsMaintenance();
    });
}

void HomePageState::dispose() {
    if (m_isDisposed)
        return;
    m_isDisposed = true;
    StartupDiagnostics::windowsWebViewGraphicsFailure().removeListener(m_graphicsFailureListener);
    m_maintenanceTimer.cancel();
    stopMediaSession();
    removeHostChannelHandler();
    m_loadingTimeoutTimer.cancel();
    m_startupTimeoutTimer.cancel();
    m_blankPageCheckTimer.cancel();
    disconnect(m_connectivitySubscription);
    m_connectivityMonitor.reset();
    m_webViewFocusNode.dispose();
    m_webViewController = nullptr;
}

// ---- URLs

WebViewQueryParameters HomePageState::webViewQueryParameters() const { return m_inputs; }

bool HomePageState::isAppUrl(const QUrl &url) const { return pexal::isAppUrl(urlText(url), m_appUrl); }

QUrl HomePageState::withWebViewQueryParameters(const QUrl &url) const {
    return pexal::withWebViewQueryParameters(url, m_appUrl, webViewQueryParameters());
}

bool HomePageState::isOAuthUrl(const QUrl &url) const { return pexal::isOAuthUrl(url, m_signInHosts); }

bool HomePageState::isOAuthCallbackUrl(const QUrl &url) const { return pexal::isOAuthCallbackUrl(url); }

QUrl HomePageState::initialUrl() const { return withWebViewQueryParameters(QUrl(m_appUrl)); }

// ---- Web view host

void HomePageState::handleWebViewCreated(WebViewController *controller) {
    if (m_isDisposed || !controller)
        return;
    m_webViewController = controller;
    StartupDiagnostics::log(QStringLiteral("WebView2 controller created."));
    m_webViewFocusNode.attach([controller] { controller->focus(); });
    requestWebViewFocus();
    if (m_pendingUrl) {
        const QUrl target = withWebViewQueryParameters(QUrl(*m_pendingUrl));
        m_pendingUrl.reset();
        controller->loadUrl(target);
    }
    m_downloads->registerHandlers(controller);
    m_media->registerHandlers(controller);
    registerAppContextMenuHandler(controller, this);
    // The user tag handlers come after every other handler.
    registerUserTagHandlers(controller);
}

void HomePageState::requestWebViewFocus() { m_webViewFocusNode.requestFocus(); }

bool HomePageState::onWillPop() {
    if (m_webViewController && m_webViewController->canGoBack()) {
        // Plain text on purpose: the application URL as configured, without
        // the query parameters, so the parameterised start page still goes back.
        if (urlText(m_webViewController->currentUrl()) != m_appUrl) {
            m_webViewController->goBack();
            return false;
        }
    }
    return true;
}

QCoro::Task<bool> HomePageState::handlePermissions(bool wantsMicrophone) {
    if (!wantsMicrophone)
        co_return true;
    const std::shared_ptr<MicrophonePermission> microphone = services().microphone;
    if (!microphone) {
        StartupDiagnostics::log(QStringLiteral("Microphone permission service is unavailable; denying the request."));
        co_return false;
    }
    const MicrophonePermission::Status status = co_await microphone->status();
    if (status == MicrophonePermission::Status::PermanentlyDenied) {
        co_await microphone->openSettings();
        co_return false;
    }
    const MicrophonePermission::Status answer = co_await microphone->request();
    co_return answer == MicrophonePermission::Status::Granted;
}

// ---- Navigation policy

NavigationPlan HomePageState::handleNavigation(const NavigationAction &action) {
    if (!action.url || action.url->isEmpty())
        return NavigationPlan::allow();
    const QUrl &url = *action.url;
    if (isOAuthUrl(url) && !isOAuthCallbackUrl(url)) {
        handleGoogleSignIn();
        return NavigationPlan::cancelForSignIn();
    }
    if (isAppUrl(url)) {
        if (!action.isMainFrame)
            return NavigationPlan::allow();
        const QUrl target = withWebViewQueryParameters(url);
        if (urlText(target) == urlText(url))
            return NavigationPlan::allow();
        // The view re-issues the same request (method, body, headers) to the
        // parameterised URL, which then passes the check above unchanged.
        return NavigationPlan::redirect(target);
    }
    if (!isHandedToOperatingSystem(url)) {
        // Frames of players and sign-in buttons (about:blank, data:, blob:)
        // and links to local handlers (smb:, ssh:, file:) stay out of the view
        // and are not handed over either: the desktop would start whatever
        // program claims the scheme, without the user asking for it.
        StartupDiagnostics::log(QStringLiteral("Navigation to a ") + url.scheme().left(32) +
                                QStringLiteral(": URL cancelled without opening it outside the app."));
        return NavigationPlan::cancel();
    }
    openInChromeBrowser(url);
    return NavigationPlan::cancelAndOpen(url);
}

bool HomePageState::isHandedToOperatingSystem(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("mailto") || scheme == QLatin1String("tel");
}

void HomePageState::openInChromeBrowser(const QUrl &url) {
    const std::shared_ptr<UrlOpener> opener = services().urlOpener;
    if (!opener || !opener->openUrl(url))
        StartupDiagnostics::log(QStringLiteral("Could not open ") + StartupDiagnostics::safeUrl(url) +
                                QStringLiteral(" in the system browser."));
}

void HomePageState::openAppUrlOnHomePage(const QUrl &url) {
    const QUrl target = withWebViewQueryParameters(url);
    if (!m_webViewController) {
        m_pendingUrl = urlText(target);
        return;
    }
    m_webViewController->loadUrl(target);
}

void HomePageState::handleGoogleSignIn() { runDetached(runGoogleSignIn(QPointer<HomePageState>(this))); }

// ---- Load lifecycle

void HomePageState::handleWebViewLoadStart(const QUrl &url) {
    if (m_isDisposed)
        return;
    m_blankPageCheckTimer.cancel();
    StartupDiagnostics::log(QStringLiteral("WebView main navigation started: ") + StartupDiagnostics::safeUrl(url) +
                            u'.');
    m_isLoading = true;
    m_hasNavigationError = false;
    m_graphicsUnsupported = false;
    // During a retry the error page stays up with its progress button until
    // the retried load ends.
    if (!m_isRetrying) {
        m_errorDescription.reset();
        m_failedUrl.reset();
    }
    Q_EMIT changed();
    startLoadingTimeout();
}

QCoro::Task<> HomePageState::handleWebViewLoadStop(QUrl url) {
    if (m_isDisposed)
        co_return;
    StartupDiagnostics::log(QStringLiteral("WebView main navigation stopped: ") + StartupDiagnostics::safeUrl(url) +
                            u'.');
    if (!url.isEmpty() && url.toString().contains(QLatin1String("/auth/google/callback")))
        writeConsoleLine(QStringLiteral("Google Auth: CALLBACK LOADED SUCCESSFULLY. Current URL: ") +
                         StartupDiagnostics::safeUrl(url));
    const bool earlierError = m_hasNavigationError;
    m_isLoading = false;
    m_anyLoadEnded = true;
    m_isRetrying = false;
    if (!earlierError) {
        m_errorDescription.reset();
        m_failedUrl.reset();
    }
    Q_EMIT changed();
    m_loadingTimeoutTimer.cancel();
    requestWebViewFocus();
    if (earlierError)
        co_return;

    m_firstNavigationCompleted = true;
    m_startupTimeoutTimer.cancel();
    StartupDiagnostics::log(QStringLiteral("WebView completed its first navigation."));

    // A load start during the waits below does not stop this sequence: it
    // finishes its steps for the URL it was started with.
    QPointer<HomePageState> self(this);
    const bool reloading = co_await reloadAfterWebBuildRefreshWhenReady();
    if (!self || m_isDisposed || reloading)
        co_return;
    scheduleBlankWebPageCheck(url);
    if (url.isEmpty() || !isAppUrl(url))
        co_return;
    co_await injectDownloadManagerScript();
    if (!self || m_isDisposed)
        co_return;
    co_await injectUserTagScript();
    if (!self || m_isDisposed)
        co_return;
    co_await injectAppContextMenuScript();
}

void HomePageState::showWebViewError(const QString &description, std::optional<QUrl> failedUrl,
                                     bool graphicsUnsupported) {
    if (m_isDisposed)
        return;
    m_loadingTimeoutTimer.cancel();
    m_startupTimeoutTimer.cancel();
    m_blankPageCheckTimer.cancel();
    StartupDiagnostics::log(QStringLiteral("Showing WebView error for ") +
                                StartupDiagnostics::safeUrl(urlForLog(failedUrl)) + u'.',
                            description);
    m_isLoading = false;
    m_anyLoadEnded = true;
    m_isRetrying = false;
    m_hasNavigationError = true;
    m_graphicsUnsupported = graphicsUnsupported;
    m_errorDescription = description;
    m_failedUrl = std::move(failedUrl);
    Q_EMIT changed();
}

void HomePageState::handleWebViewHttpError(const WebResourceRequest &request, const WebResourceResponse &response) {
    if (m_isDisposed)
        return;
    const QString status = QString::number(response.statusCode);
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
    const QString text = reason && !reason->isEmpty() ? status + QStringLiteral(": ") + *reason
                                                      : QStringLiteral("خطای سرور (") + status + u')';
    showWebViewError(text, presentUrl(request.url));
}

void HomePageState::handleWebViewReceivedError(const WebResourceRequest &request, const WebResourceError &error) {
    if (m_isDisposed || !request.isMainFrame)
        return;
    StartupDiagnostics::log(QStringLiteral("WebView main frame failed for ") + StartupDiagnostics::safeUrl(request.url) +
                                QStringLiteral(" with ") + error.type + u'.',
                            error.description);
    showWebViewError(error.description, presentUrl(request.url));
}

void HomePageState::handleWebViewConsoleMessage(const ConsoleMessage &message) {
    const QString level = levelName(message.level);
    const QString lowerLevel = level.toLower();
    if (lowerLevel.contains(QLatin1String("error")) || lowerLevel.contains(QLatin1String("warning")))
        StartupDiagnostics::log(QStringLiteral("WebView console ") + level + u'.',
                                StartupDiagnostics::limitedMessage(message.message));
    const QString lowerText = message.message.toLower();
    if (lowerText.contains(QLatin1String("auth")) || lowerText.contains(QLatin1String("login")) ||
        lowerText.contains(QLatin1String("callback")))
        writeConsoleLine(QStringLiteral("WebView Console [Auth]: ") + level + QStringLiteral(": ") + message.message);
}

QCoro::Task<bool> HomePageState::reloadAfterWebBuildRefreshWhenReady() {
    if (!m_webBuildRefreshPending || m_isDisposed)
        co_return false;
    if (!m_webViewController || !m_firstNavigationCompleted || m_isLoading)
        co_return false;
    m_webBuildRefreshPending = false;
    try {
        // The caches are cleared already; bypassing them also skips the
        // renderer's own memory cache, so the page and all it loads come from
        // the server.
        m_webViewController->reloadBypassingCache();
    } catch (...) {
        co_return false;
    }
    co_return true;
}

// ---- Watchdogs

void HomePageState::startWebViewStartupTimeout() {
    // One start-up watchdog per page: once it fired or was cancelled, later
    // navigations have only the loading watchdog.
    if (m_startupTimeoutArmed)
        return;
    m_startupTimeoutArmed = true;
    m_startupTimeoutTimer = m_scheduler.callAfter(m_timing.startupWatchdog, this, [this] {
        if (m_isDisposed || m_firstNavigationCompleted)
            return;
        const QString reason = m_webViewController ? QStringLiteral("WebView2 did not finish its first navigation")
                                                   : QStringLiteral("WebView2 controller was not created");
        StartupDiagnostics::log(QStringLiteral("WebView startup timed out: ") + reason + u'.');
        showWebViewError(reason + diagnosticLogHint);
    });
}

void HomePageState::startLoadingTimeout() {
    m_loadingTimeoutTimer = m_scheduler.callAfter(m_timing.loadingWatchdog, this, [this] {
        if (m_isLoading && !m_isDisposed)
            recoverFromHang();
    });
}

void HomePageState::recoverFromHang() {
    // The navigation goes on; if it finishes later, the error stays because
    // the navigation already has one.
    std::optional<QUrl> current;
    if (m_webViewController)
        current = presentUrl(m_webViewController->currentUrl());
    showWebViewError(QStringLiteral("زمان بارگذاری صفحه بیش از حد طول کشید."), current);
}

void HomePageState::scheduleBlankWebPageCheck(const QUrl &url) {
    m_blankPageCheckTimer = m_scheduler.callAfter(m_timing.blankPageProbeDelay, this,
                                                  [this, url] { runDetached(checkForBlankWebPage(url)); });
}

QCoro::Task<> HomePageState::checkForBlankWebPage(QUrl url) {
    if (m_isDisposed || m_errorDescription || !m_webViewController)
        co_return;
    QPointer<HomePageState> self(this);
    try {
        WebViewController *controller = m_webViewController;
        const QUrl current = controller->currentUrl();
        if (!url.isEmpty() && urlText(current) != urlText(url))
            co_return; // the page moved on
        const QVariant result = co_await controller->evaluate(BlankPageProbe::script());
        if (!self || m_isDisposed)
            co_return;
        if (result.typeId() != QMetaType::QString) {
            StartupDiagnostics::log(QStringLiteral("Blank-page probe returned an unexpected result: ") +
                                    StartupDiagnostics::limitedMessage(result) + u'.');
            co_return;
        }
        const Expected<std::optional<BlankPageProbe>> parsed = BlankPageProbe::fromResultText(result.toString());
        if (!parsed)
            throw std::runtime_error(parsed.error().toStdString());
        if (!parsed->has_value())
            co_return;
        const BlankPageProbe *probe = &**parsed;
        StartupDiagnostics::log(probe->logLine());
        if (probe->isBlank())
            showWebViewError(QStringLiteral("The website loaded but rendered no content") + diagnosticLogHint,
                             presentUrl(current));
    } catch (...) {
        StartupDiagnostics::log(QStringLiteral("Blank-page probe failed."), describeException(std::current_exception()));
    }
}

void HomePageState::handleWindowsWebViewGraphicsFailure(bool failed) {
    if (!failed || m_isDisposed)
        return;
    // Queued, so the flag's listeners all return before the page redraws.
    QTimer::singleShot(0, this, [this] {
        if (m_isDisposed)
            return;
        showWebViewError(QStringLiteral("Windows WebView graphics context is not supported."), std::nullopt, true);
    });
}

// ---- Connection state

void HomePageState::initializeApp() { initConnectivity(); }

void HomePageState::initConnectivity() {
    const std::shared_ptr<ConnectivityMonitor> monitor = services().connectivity;
    if (!monitor || !monitor->start()) {
        StartupDiagnostics::log(QStringLiteral("Connectivity monitoring is unavailable; connection pages stay hidden."));
        return;
    }
    updateConnectivityState(monitor->currentKinds());
    m_connectivityMonitor = monitor;
    m_connectivitySubscription =
        connect(monitor.get(), &ConnectivityMonitor::changed, this, &HomePageState::updateConnectivityState);
}

void HomePageState::updateConnectivityState(const QList<ConnectionKind> &results) {
    if (m_isDisposed)
        return;
    bool offline = true;
    bool vpn = false;
    for (ConnectionKind kind : results) {
        if (kind != ConnectionKind::None)
            offline = false;
        if (kind == ConnectionKind::Vpn || kind == ConnectionKind::Other)
            vpn = true;
    }
    m_isOffline = offline;
    m_isVpnActive = vpn;
    Q_EMIT changed();
}

void HomePageState::retryWebView() {
    if (!m_webViewController || m_isRetrying || m_isDisposed)
        return;
    m_isRetrying = true;
    Q_EMIT changed();
    const std::optional<QUrl> target = m_failedUrl;
    try {
        const QUrl current = m_webViewController->currentUrl();
        if (target && urlText(current) != urlText(*target))
            m_webViewController->loadUrl(withWebViewQueryParameters(*target));
        else
            m_webViewController->reload();
    } catch (...) {
        showWebViewError(describeException(std::current_exception()), m_failedUrl);
    }
}

void HomePageState::continueWithVpn() {
    m_continuedWithVpn = true;
    Q_EMIT changed();
}

void HomePageState::continueAfterInternetError() {
    m_continuedAfterInternetError = true;
    m_errorDescription.reset();
    m_failedUrl.reset();
    m_isRetrying = false;
    Q_EMIT changed();
}

ConnectionIssueInputs HomePageState::connectionIssueInputs() const {
    ConnectionIssueInputs in;
    in.isOffline = m_isOffline;
    in.continuedAfterInternetError = m_continuedAfterInternetError;
    in.isVpnActive = m_isVpnActive;
    in.continuedWithVpn = m_continuedWithVpn;
    in.errorDescription = m_errorDescription;
    in.graphicsUnsupported = m_graphicsUnsupported;
    in.isRetrying = m_isRetrying;
    return in;
}

bool HomePageState::overlayPresent() const { return pexal::overlayPresent(connectionIssueInputs()); }

// ---- Work of other parts of the page. Each keeps its place in the start,
// stop and load-stop orders; the parts that own them fill them in.

QCoro::Task<> HomePageState::checkWebVersionInBackground() { return pexal::checkWebVersionInBackground(this, m_timing); }
QCoro::Task<> HomePageState::initializeDeepLinkHandling() {
    auto handling = m_hostChannel->initializeDeepLinkHandling();
    co_await std::move(handling);
}
QCoro::Task<Expected<void>> HomePageState::showAboutDialog() {
    auto showing = m_hostChannel->showAboutDialog();
    const Expected<void> shown = co_await std::move(showing);
    co_return shown;
}
void HomePageState::checkWebViewVersion() {}                                 // no minimum engine version here
void HomePageState::installNotificationUrlHook() {
    QPointer<HomeHostChannel> channel(m_hostChannel);
    notificationUrlHook() = [channel](const QString &url) {
        if (channel)
            channel->handleNotificationUrl(url);
    };
}
void HomePageState::performDownloadsMaintenance() { m_downloads->performMaintenance(); }
void HomePageState::stopMediaSession() { m_media->stopMediaSession(); }
void HomePageState::removeHostChannelHandler() { m_hostChannel->removeHandler(); }
QCoro::Task<> HomePageState::injectDownloadManagerScript() {
    auto injection = pexal::injectDownloadManagerScript(m_webViewController);
    co_await std::move(injection);
}
QCoro::Task<> HomePageState::injectUserTagScript() {
    auto injection = pexal::injectUserTagScript(m_webViewController);
    co_await std::move(injection);
}
QCoro::Task<> HomePageState::injectAppContextMenuScript() {
    // The answer to the menu script can arrive after this page has been
    // disposed and its web view destroyed: never reach the view again then.
    QPointer<HomePageState> self(this);
    auto menu = pexal::injectAppContextMenuScript(m_webViewController);
    const Expected<void> menuInstalled = co_await std::move(menu);
    if (!menuInstalled) {
        reportAsyncFailure(menuInstalled.error());
        co_return;
    }
    if (!self || m_isDisposed)
        co_return;
    auto keys = pexal::injectShortcutKeysScript(m_webViewController);
    const Expected<void> keysInstalled = co_await std::move(keys);
    if (!keysInstalled)
        reportAsyncFailure(keysInstalled.error());
}

} // namespace pexal
