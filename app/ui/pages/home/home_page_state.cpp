#include "app/ui/pages/home/home_page_state.h"

#include "app/common/debug_console.h"
#include "app/common/startup_diagnostics.h"
#include "app/services/notification_url_hook.h"
#include "app/ui/pages/home/context_menu.h"
#include "app/ui/pages/home/device_permissions.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/media_bridge.h"
#include "app/ui/pages/home/sign_in.h"
#include "app/ui/pages/home/user_tags.h"
#include "app/ui/pages/home/host_channel.h"
#include "app/ui/pages/home/web_build_refresh.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"


namespace pexal {

namespace {

QString urlText(const QUrl &url) { return url.toString(QUrl::FullyEncoded); }

// Where a link leads, as a log line may name it: its host, or for a link
// without one (mail, phone) only its scheme.
QString linkTargetForLog(const QUrl &url) {
    QString host = url.host(QUrl::FullyEncoded);
    if (!host.isEmpty())
        return host;
    return QStringLiteral("a ") + schemeForLog(url) + QStringLiteral(": address");
}

} // namespace

HomePageState::HomePageState(HomePageInputs inputs, QString appUrl, const Timing &timing, QObject *parent,
                             Scheduler &scheduler)
    : QObject(parent), m_inputs(std::move(inputs)), m_appUrl(std::move(appUrl)), m_timing(timing),
      m_scheduler(scheduler), m_signInHosts(SignInHosts::fromBuildSettings()) {
    m_load = new HomeLoadLifecycle([this] { return m_isDisposed ? nullptr : m_webViewController; },
                                   [this](const QUrl &url) { return withWebViewQueryParameters(url); }, m_timing,
                                   this, m_scheduler);
    connect(m_load, &HomeLoadLifecycle::changed, this, &HomePageState::changed);
    // Transfers report to the page only while it has a web view and is not disposed.
    m_downloads = new HomeDownloads(HomeDownloads::supportDirectory(),
                                    [this] { return m_isDisposed ? nullptr : m_webViewController; }, m_timing, this,
                                    m_scheduler);
    m_media = new HomeMediaBridge([this] { return m_isDisposed ? nullptr : m_webViewController; }, this);
    m_hostChannel = new HomeHostChannel(this, this);
    m_permissions = new HomeDevicePermissions(this);
}

HomePageState::~HomePageState() {
    if (!m_isDisposed)
        dispose();
}

void HomePageState::initState() {
    StartupDiagnostics::log(QStringLiteral("Home page initialized for ") + StartupDiagnostics::safeUrl(m_appUrl) +
                            u'.');
    m_load->start();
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
    m_maintenanceTimer.cancel();
    stopMediaSession();
    removeHostChannelHandler();
    m_load->dispose();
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

bool HomePageState::isAppOrigin(const QUrl &origin) const {
    if (!origin.isValid() || origin.host().isEmpty())
        return false;
    QUrl candidate = origin.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                                     QUrl::RemoveFragment);
    candidate.setPath(QUrl(m_appUrl).path());
    return isAppUrl(candidate);
}

QCoro::Task<bool> HomePageState::handlePermissions(PermissionRequest request) {
    // Nothing outside the app asks the user on this desktop: a frame or page
    // of another origin gets nothing.
    if (!isAppOrigin(request.origin)) {
        const QString host = request.origin.host().isEmpty() ? QStringLiteral("a document without a host")
                                                             : request.origin.host();
        StartupDiagnostics::log(QStringLiteral("Permission for ") + request.feature.left(64) +
                                QStringLiteral(" denied to ") + host + QStringLiteral(": not the application."));
        co_return false;
    }
    QPointer<HomePageState> self(this);
    if (HomeDevicePermissions::asksUser(request.resource)) {
        const QString feature = request.feature.left(64);
        const QString site = HomeDevicePermissions::siteName(request.origin);
        auto asking = m_permissions->ask(request);
        const bool allowed = co_await std::move(asking);
        if (!self || m_isDisposed)
            co_return false;
        if (!allowed) {
            StartupDiagnostics::log(QStringLiteral("Permission for ") + feature + QStringLiteral(" denied to ") + site +
                                    QStringLiteral(": the user did not allow it."));
            co_return false;
        }
    }
    if (!includesMicrophone(request.resource))
        co_return true;
    const std::shared_ptr<MicrophonePermission> microphone = services().microphone;
    if (!microphone) {
        StartupDiagnostics::log(QStringLiteral("Microphone permission service is unavailable; denying the request."));
        co_return false;
    }
    auto reading = microphone->status();
    const MicrophonePermission::Status status = co_await std::move(reading);
    if (status == MicrophonePermission::Status::PermanentlyDenied) {
        auto opening = microphone->openSettings();
        co_await std::move(opening);
        co_return false;
    }
    auto requesting = microphone->request();
    const MicrophonePermission::Status answer = co_await std::move(requesting);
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
    if (!isPolicyScheme(url)) {
        // Frames of players and sign-in buttons (about:blank, data:, blob:)
        // and links to local handlers (smb:, ssh:, file:) stay out of the view
        // and are not handed over either: the desktop would start whatever
        // program claims the scheme, without the user asking for it.
        StartupDiagnostics::log(QStringLiteral("Navigation to a ") + schemeForLog(url) +
                                QStringLiteral(": URL cancelled without opening it outside the app."));
        return NavigationPlan::cancel();
    }
    if (!action.isMainFrame && !mayHandOverFromSubFrame()) {
        const std::chrono::duration<double> interval = m_timing.subFrameHandOverInterval;
        StartupDiagnostics::log(QStringLiteral("Sub-frame link to ") + linkTargetForLog(url) +
                                QStringLiteral(" not opened in the system browser: one was opened less than ") +
                                QString::number(interval.count()) + QStringLiteral(" s ago."));
        return NavigationPlan::cancel();
    }
    openInChromeBrowser(url);
    return NavigationPlan::cancelAndOpen(url);
}

bool HomePageState::mayHandOverFromSubFrame() {
    // A frame (an advertisement, an embedded player) can navigate without
    // the user touching it, as often as it likes; each hand-over starts or
    // raises the browser. The first goes, then one per interval.
    const Scheduler::Clock::time_point now = m_scheduler.now();
    if (m_lastSubFrameHandOver && now - *m_lastSubFrameHandOver < m_timing.subFrameHandOverInterval)
        return false;
    m_lastSubFrameHandOver = now;
    return true;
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
    m_load->loadStarted(url);
}

QCoro::Task<> HomePageState::handleWebViewLoadStop(QUrl url) {
    if (m_isDisposed)
        co_return;
    const bool completed = m_load->loadStopped(url);
    // Under a connection or error page the keyboard stays on that page; the
    // home page gives it back to the web view when the page goes.
    if (!overlayPresent())
        requestWebViewFocus();
    if (!completed)
        co_return;

    // A load start during the waits below does not stop this sequence: it
    // finishes its steps for the URL it was started with.
    QPointer<HomePageState> self(this);
    const bool reloading = co_await reloadAfterWebBuildRefreshWhenReady();
    if (!self || m_isDisposed || reloading)
        co_return;
    m_load->scheduleBlankPageCheck(url);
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
    m_load->showError(description, std::move(failedUrl), graphicsUnsupported);
}

void HomePageState::handleWebViewHttpError(const WebResourceRequest &request, const WebResourceResponse &response) {
    if (m_isDisposed)
        return;
    m_load->httpError(request, response);
}

void HomePageState::handleWebViewReceivedError(const WebResourceRequest &request, const WebResourceError &error) {
    if (m_isDisposed)
        return;
    m_load->receivedError(request, error);
}

void HomePageState::handleWebViewConsoleMessage(const ConsoleMessage &message) {
    const QString level = levelName(message.level);
    const QString lowerLevel = level.toLower();
    const QString lowerText = message.message.toLower();
    const bool aboutSignIn = lowerText.contains(QLatin1String("auth")) || lowerText.contains(QLatin1String("login")) ||
                             lowerText.contains(QLatin1String("callback"));
    const bool problem = lowerLevel.contains(QLatin1String("error")) || lowerLevel.contains(QLatin1String("warning"));
    if (!problem && !aboutSignIn)
        return;
    // The page writes what it likes, sign-in codes and tokens included: the
    // log keeps its text as it keeps URLs.
    const QString text = StartupDiagnostics::safeText(message.message);
    if (problem)
        StartupDiagnostics::log(QStringLiteral("WebView console ") + level + u'.', StartupDiagnostics::limitedMessage(text));
    if (aboutSignIn)
        writeConsoleLine(QStringLiteral("WebView Console [Auth]: ") + level + QStringLiteral(": ") + text);
}

QCoro::Task<bool> HomePageState::reloadAfterWebBuildRefreshWhenReady() {
    if (!m_webBuildRefreshPending || m_isDisposed)
        co_return false;
    if (!m_webViewController || !m_load->firstNavigationCompleted() || m_load->isLoading())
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
    if (m_isDisposed)
        return;
    m_load->retry();
}

void HomePageState::continueWithVpn() {
    m_continuedWithVpn = true;
    Q_EMIT changed();
}

void HomePageState::continueAfterInternetError() {
    m_continuedAfterInternetError = true;
    // The error goes with the notice; its changed() covers both.
    m_load->dismissError();
}

ConnectionIssueInputs HomePageState::connectionIssueInputs() const {
    ConnectionIssueInputs in;
    in.isOffline = m_isOffline;
    in.continuedAfterInternetError = m_continuedAfterInternetError;
    in.isVpnActive = m_isVpnActive;
    in.continuedWithVpn = m_continuedWithVpn;
    in.errorDescription = m_load->errorDescription();
    in.graphicsUnsupported = m_load->graphicsUnsupported();
    in.isRetrying = m_load->isRetrying();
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
