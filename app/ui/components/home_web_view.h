#pragma once

#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/scheduler.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class QWebEngineLoadingInfo;
class QWebEngineSettings;
class QWebEngineView;

namespace pexal {

class HomeWebPage;
class NavigationInterceptor;
class PageBridge;

// The embedded web view: Qt WebEngine behind the narrow controller interface.
// It offers every frame navigation to the planner, reports main-frame loads
// (every load start ends with exactly one load stop, an error coming first when
// the load failed, unless a later start replaced the unfinished load: then
// that start is the only report the old load gets), console messages,
// fullscreen and permission requests, and carries the page bridge.
class HomeWebView final : public QWidget, public WebViewController {
    Q_OBJECT
public:
    using NavigationPlanner = std::function<NavigationPlan(const NavigationAction &)>;
    using PermissionHandler = std::function<QCoro::Task<bool>(PermissionRequest request)>;

    // `initialUrl` is loaded once, when the view is created. Waits for the
    // engine (the cache clearing) run on `scheduler`.
    explicit HomeWebView(QUrl initialUrl, QWidget *parent = nullptr, Scheduler &scheduler = Scheduler::system());
    ~HomeWebView() override;

    // Applies the web view's fixed settings.
    static void createSettings(QWebEngineSettings *settings);

    // Creates the engine view (adopting the prewarmed page if there is one),
    // loads `initialUrl` and reports the view through created(). Once.
    void initialize();

    // Which URLs are the application's: the page bridge answers only while the
    // main frame shows one.
    void setAppUrlTest(std::function<bool(const QUrl &)> isAppUrl);
    // Decides every navigation of the main frame and of sub-frames, called
    // synchronously while the engine waits. Side effects (the system browser,
    // the sign-in) are the planner's; the view only allows, redirects or cancels.
    void setNavigationPlanner(NavigationPlanner planner);
    // Answers the page's requests for devices; without a handler they are denied.
    void setPermissionHandler(PermissionHandler handler);

    // WebViewController
    void loadUrl(const QUrl &url) override;
    void reload() override;
    void goBack() override;
    bool canGoBack() const override;
    QUrl currentUrl() const override;
    QCoro::Task<QVariant> evaluate(QString script) override;
    void evaluateWithoutWaiting(const QString &script) override;
    void clearCaches() override;
    QCoro::Task<> clearCachesAndWait(std::chrono::milliseconds limit) override;
    void reloadBypassingCache() override;
    void focus() override;
    void registerBridgeHandler(const QString &name, BridgeHandler handler) override;
    void registerRawJsonBridgeHandler(const QString &name, RawJsonBridgeHandler handler) override;

    QWebEngineView *view() const { return m_view; }
    PageBridge *bridge() const { return m_bridge; }

Q_SIGNALS:
    void created(pexal::WebViewController *controller);
    void loadStarted(const QUrl &url);
    void loadStopped(const QUrl &url);
    void mainFrameHttpError(const pexal::WebResourceRequest &request, const pexal::WebResourceResponse &response);
    void mainFrameError(const pexal::WebResourceRequest &request, const pexal::WebResourceError &error);
    void consoleMessage(const pexal::ConsoleMessage &message);
    void fullscreenChanged(bool on);
    // The user asked to go back: the mouse's back button or the keyboard's
    // Back key over the page. The engine's own history step is suppressed;
    // the page decides.
    void backRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Loads `url` when its scheme is one the navigation policy decides;
    // false (and one diagnostics line) when it refused it.
    bool load(const QUrl &url);
    bool decideNavigation(const QUrl &url, int type, bool isMainFrame);
    bool planNavigation(const QUrl &url, bool redirectHop, bool isMainFrame);
    void reportReplacingLoad(const QUrl &url);
    void handleLoadingChanged(const QWebEngineLoadingInfo &info);
    void handleNewWindow(const QUrl &url);
    void setViewFillsWindow(bool on);
    QCoro::Task<> answerPermission(QUrl origin, int feature);
    bool filterBackRequest(QEvent *event);

    QUrl m_initialUrl;
    Scheduler &m_scheduler;
    QWebEngineView *m_view = nullptr;
    QPointer<HomeWebPage> m_page;
    PageBridge *m_bridge;
    NavigationInterceptor *m_interceptor;
    NavigationPlanner m_planner;
    PermissionHandler m_permissionHandler;

    // Main-frame load bookkeeping; see handleLoadingChanged().
    bool m_loadReported = false;   // loadStarted was emitted, loadStopped is owed
    QUrl m_loadingUrl;             // the URL of that load while it is unfinished
    QUrl m_hiddenLoadUrl;          // a load we refused whose end is still to come: no events
    QUrl m_refusedMainFrameUrl;    // last main-frame navigation refused before it started
    QUrl m_approvedUrl;            // opened by us after the planner allowed it already
    QPointer<QWidget> m_fullscreenWindow;
};

} // namespace pexal
