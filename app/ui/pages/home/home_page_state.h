#pragma once

#include "app/common/timing.h"
#include "app/common/webview_query_parameters.h"
#include "app/ui/pages/home/connection_issue_choice.h"
#include "app/ui/pages/home/focus_node.h"
#include "app/ui/pages/home/load_lifecycle.h"
#include "app/ui/pages/home/navigation_policy.h"
#include "app/ui/pages/home/web_view_events.h"
#include "runtime/platform_services.h"
#include "runtime/scheduler.h"

#include <QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace pexal {

class HomeDevicePermissions;
class HomeDownloads;
class HomeMediaBridge;
class HomeHostChannel;
class WebViewController;

// The state and behaviour of the home page, apart from any widget, so tests
// drive it with a fake web view. It holds the navigation policy and the
// connection state the overlay shows, and coordinates the page's units: the
// load lifecycle with its watchdogs and error state (HomeLoadLifecycle),
// downloads, media, the host channel and the page scripts. The web view's
// events arrive here and are handed to the unit they concern.
//
// Every change of a field the overlay reads (isOffline, isVpnActive, the two
// "continued" flags, errorDescription, graphicsUnsupported, isRetrying) is
// announced by exactly one changed() per step, so the page redraws once.
// "Still on screen" is "not disposed": the page widget owns this object and
// disposes it before it goes.
class HomePageState final : public QObject {
    Q_OBJECT
public:
    // The watchdogs and the maintenance run wait on `scheduler`.
    HomePageState(HomePageInputs inputs, QString appUrl, const Timing &timing = Timing::product(),
                  QObject *parent = nullptr, Scheduler &scheduler = Scheduler::system());
    ~HomePageState() override;

    // Starts the page's background work, in its fixed order.
    void initState();
    // Stops everything the page started; later events and continuations do nothing.
    void dispose();

    // ---- URLs
    // The application URL with this installation's query parameters.
    QUrl initialUrl() const;
    const QString &appUrl() const { return m_appUrl; }
    WebViewQueryParameters webViewQueryParameters() const;
    bool isAppUrl(const QUrl &url) const;
    QUrl withWebViewQueryParameters(const QUrl &url) const;
    bool isOAuthUrl(const QUrl &url) const;
    bool isOAuthCallbackUrl(const QUrl &url) const;
    // Tests and builds with other sign-in hosts set them here.
    void setSignInHosts(SignInHosts hosts) { m_signInHosts = std::move(hosts); }

    // ---- Web view host
    // Called once the web view exists: focus, then the URL queued before it.
    void handleWebViewCreated(WebViewController *controller);
    // A back request: goes back in the web view's history unless it shows the
    // bare application URL or has no history. The page itself never closes.
    bool onWillPop();
    void setVideoFullscreen(bool value) { m_isVideoFullscreen = value; }
    // A document asks for device resources; true grants them. Only documents
    // of the application's own origin can be granted anything; the camera,
    // screen capture, location and pointer lock only when the user allows
    // it, the microphone when the system does.
    QCoro::Task<bool> handlePermissions(PermissionRequest request);
    // True when `origin` is the application's: the origin followed by the
    // application URL's path is an application URL.
    bool isAppOrigin(const QUrl &origin) const;

    // ---- Navigation policy
    // Decides a navigation of the main frame or a sub-frame, and starts what
    // goes with the decision (native sign-in, the system browser).
    NavigationPlan handleNavigation(const NavigationAction &action);
    // Opens a URL in the web view with the query parameters, or keeps it
    // until the web view exists (only the latest one is kept).
    void openAppUrlOnHomePage(const QUrl &url);
    // Starts the native account sign-in in place of the web sign-in pages.
    void handleGoogleSignIn();

    // ---- Load lifecycle (main frame only)
    void handleWebViewLoadStart(const QUrl &url);
    QCoro::Task<> handleWebViewLoadStop(QUrl url);
    void handleWebViewHttpError(const WebResourceRequest &request, const WebResourceResponse &response);
    void handleWebViewReceivedError(const WebResourceRequest &request, const WebResourceError &error);
    void handleWebViewConsoleMessage(const ConsoleMessage &message);
    // Puts the page into its error state (the overlay shows it).
    void showWebViewError(const QString &description, std::optional<QUrl> failedUrl = std::nullopt,
                          bool graphicsUnsupported = false);
    // Starts the one cache-clearing reload owed to a newer web build once the
    // page has finished a load and is idle; true when it has just started it.
    QCoro::Task<bool> reloadAfterWebBuildRefreshWhenReady();
    // Set by the web build check after it cleared the caches.
    void markWebBuildRefreshPending() { m_webBuildRefreshPending = true; }

    // ---- Connection state and issue-page actions
    void updateConnectivityState(const QList<pexal::ConnectionKind> &results);
    void retryWebView();
    void continueWithVpn();
    void continueAfterInternetError();
    ConnectionIssueInputs connectionIssueInputs() const;
    bool overlayPresent() const;

    // ---- Fields
    WebViewController *webViewController() const { return m_webViewController; }
    const FocusNode &webViewFocusNode() const { return m_webViewFocusNode; }
    bool isOffline() const { return m_isOffline; }
    bool isVpnActive() const { return m_isVpnActive; }
    bool continuedAfterInternetError() const { return m_continuedAfterInternetError; }
    bool continuedWithVpn() const { return m_continuedWithVpn; }
    // The load state lives in the load lifecycle; see HomeLoadLifecycle.
    bool isLoading() const { return m_load->isLoading(); }
    bool isLoadIdle() const { return m_load->isLoadIdle(); }
    const std::optional<QString> &errorDescription() const { return m_load->errorDescription(); }
    const std::optional<QUrl> &failedUrl() const { return m_load->failedUrl(); }
    bool isRetrying() const { return m_load->isRetrying(); }
    bool hasNavigationError() const { return m_load->hasNavigationError(); }
    bool graphicsUnsupported() const { return m_load->graphicsUnsupported(); }
    const std::optional<QString> &pendingUrl() const { return m_pendingUrl; }
    bool isDisposed() const { return m_isDisposed; }
    bool aboutDialogOpen() const { return m_aboutDialogOpen; }
    void setAboutDialogOpen(bool open) { m_aboutDialogOpen = open; }
    bool isVideoFullscreen() const { return m_isVideoFullscreen; }
    bool firstNavigationCompleted() const { return m_load->firstNavigationCompleted(); }
    bool webBuildRefreshPending() const { return m_webBuildRefreshPending; }
    const HomePageInputs &inputs() const { return m_inputs; }
    // The clock the page's timers and its parts' time limits run on.
    Scheduler &scheduler() const { return m_scheduler; }
    // Main-frame loads: their state, the error page's state and the watchdogs.
    HomeLoadLifecycle *loadLifecycle() const { return m_load; }
    // Offline downloads: store, transfers, their page handlers and maintenance.
    HomeDownloads *downloads() const { return m_downloads; }
    // Media session: the "onMediaEvent" handler and the page's player callback.
    HomeMediaBridge *media() const { return m_media; }
    // The host channel: host calls, deep links, notification links, about dialog.
    HomeHostChannel *hostChannel() const { return m_hostChannel; }
    // The user's answers about devices the page asks for, and the question.
    HomeDevicePermissions *devicePermissions() const { return m_permissions; }
    // Shows the about dialog (one at a time) and completes when it has closed.
    QCoro::Task<Expected<void>> showAboutDialog();

Q_SIGNALS:
    // A field the overlay reads has changed: redraw.
    void changed();

private:
    void scheduleMaintenance();

    void openInChromeBrowser(const QUrl &url);
    // True when a sub-frame may hand a link to the system browser now; counts it.
    bool mayHandOverFromSubFrame();
    void requestWebViewFocus();
    void initializeApp();
    void initConnectivity();

    // Work of other parts of the page, in the place the page's order gives it.
    QCoro::Task<> checkWebVersionInBackground();
    QCoro::Task<> initializeDeepLinkHandling();
    void checkWebViewVersion();
    void installNotificationUrlHook();
    void performDownloadsMaintenance();
    void stopMediaSession();
    void removeHostChannelHandler();
    QCoro::Task<> injectDownloadManagerScript();
    QCoro::Task<> injectUserTagScript();
    QCoro::Task<> injectAppContextMenuScript();

    HomePageInputs m_inputs;
    QString m_appUrl;
    Timing m_timing;
    Scheduler &m_scheduler;
    SignInHosts m_signInHosts;

    WebViewController *m_webViewController = nullptr;
    FocusNode m_webViewFocusNode{QStringLiteral("PexalWebView")};
    bool m_isOffline = false;
    bool m_isVpnActive = false;
    bool m_continuedAfterInternetError = false;
    bool m_continuedWithVpn = false;
    std::optional<QString> m_pendingUrl;
    std::optional<Scheduler::Clock::time_point> m_lastSubFrameHandOver;
    ScheduledTask m_maintenanceTimer;
    HomeLoadLifecycle *m_load = nullptr;
    HomeDownloads *m_downloads = nullptr;
    HomeMediaBridge *m_media = nullptr;
    HomeHostChannel *m_hostChannel = nullptr;
    HomeDevicePermissions *m_permissions = nullptr;
    QMetaObject::Connection m_connectivitySubscription;
    std::shared_ptr<ConnectivityMonitor> m_connectivityMonitor;
    bool m_isDisposed = false;
    bool m_aboutDialogOpen = false;
    bool m_isVideoFullscreen = false;
    bool m_webBuildRefreshPending = false;
};

} // namespace pexal
