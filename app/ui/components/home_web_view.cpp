#include "app/ui/components/home_web_view.h"

#include "app/common/debug_console.h"
#include "app/common/engine_accessibility.h"
#include "app/common/startup_diagnostics.h"
#include "app/ui/components/home_web_page.h"
#include "app/ui/components/http_cache_clearing.h"
#include "app/ui/components/navigation_interceptor.h"
#include "app/ui/components/page_bridge.h"
#include "app/ui/components/web_engine_profile.h"
#include "app/ui/pages/home/navigation_policy.h"
#include "runtime/async.h"
#include "runtime/startup_trace.h"

#include <QCoroSignal>
#include <QChildEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMetaEnum>
#include <QVBoxLayout>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>

namespace pexal {

namespace {

ConsoleMessage::Level consoleLevel(QWebEnginePage::JavaScriptConsoleMessageLevel level) {
    // The engine knows three levels; console.log and console.info both arrive as Info.
    switch (level) {
    case QWebEnginePage::InfoMessageLevel: return ConsoleMessage::Level::Log;
    case QWebEnginePage::WarningMessageLevel: return ConsoleMessage::Level::Warning;
    case QWebEnginePage::ErrorMessageLevel: return ConsoleMessage::Level::Error;
    }
    return ConsoleMessage::Level::Log;
}

QString errorType(const QWebEngineLoadingInfo &info) {
    const char *domain = QMetaEnum::fromType<QWebEngineLoadingInfo::ErrorDomain>().valueToKey(info.errorDomain());
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(domain ? domain : "UnknownErrorDomain")).arg(info.errorCode());
}

// A navigation of the main frame as the engine would offer it: method, body
// and headers are never known here.
NavigationAction mainFrameAction(const QUrl &url) {
    NavigationAction action;
    action.url = url;
    action.isMainFrame = true;
    action.method.clear();
    return action;
}

DeviceResource deviceResource(QWebEnginePage::Feature feature) {
    switch (feature) {
    case QWebEnginePage::Notifications: return DeviceResource::Notifications;
    case QWebEnginePage::Geolocation: return DeviceResource::Geolocation;
    case QWebEnginePage::MediaAudioCapture: return DeviceResource::Microphone;
    case QWebEnginePage::MediaVideoCapture: return DeviceResource::Camera;
    case QWebEnginePage::MediaAudioVideoCapture: return DeviceResource::CameraAndMicrophone;
    case QWebEnginePage::MouseLock: return DeviceResource::PointerLock;
    case QWebEnginePage::DesktopVideoCapture: return DeviceResource::ScreenCapture;
    case QWebEnginePage::DesktopAudioVideoCapture: return DeviceResource::ScreenCaptureWithAudio;
    }
    return DeviceResource::Other;
}

bool sameRequest(const QUrl &a, const QUrl &b) {
    return a.adjusted(QUrl::RemoveFragment) == b.adjusted(QUrl::RemoveFragment);
}

} // namespace

HomeWebView::HomeWebView(QUrl initialUrl, QWidget *parent, Scheduler &scheduler)
    : QWidget(parent), m_initialUrl(std::move(initialUrl)), m_scheduler(scheduler), m_bridge(new PageBridge(this)),
      m_interceptor(new NavigationInterceptor(this)) {
    setObjectName(QStringLiteral("homeWebView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

HomeWebView::~HomeWebView() {
    // The page refers to the interceptor and the bridge's channel; it goes first.
    if (m_page) {
        m_page->setUrlRequestInterceptor(nullptr);
        delete m_page.data();
    }
}

// Settings the engine has no switch for, and how each is met:
// - application name appended to the user agent: none is appended; the
//   profile's user agent is left as the engine's own (no override either);
// - inline media playback and background audio: always so in this engine;
// - picture-in-picture: Qt WebEngine builds without it; nothing to enable;
// - AirPlay: an Apple service, absent here;
// - pinch zoom and back/forward gestures: handled (or not offered) by the
//   engine's own input handling; page zoom is set to 1.0 on the page;
// - status bar: the engine draws none; link hovers are not shown;
// - browser accelerator keys: the engine's editing keys work as they are;
// - autofill and password autosave: the engine has no password manager, so
//   nothing is ever saved;
// - inspectable: the engine is inspectable only through a remote debugging
//   port, which the application never opens;
// - HTTPS upgrade of known hosts and fraudulent-website warnings: not part of
//   this engine; the application's own pages decide their scheme;
// - HTTP cache and private browsing: the persistent named profile with a disk
//   cache (webEngineProfile()); nothing clears it at creation.
// The engine's own context menu is turned off on the view (initialize()).
void HomeWebView::createSettings(QWebEngineSettings *s) {
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
}

void HomeWebView::setAppUrlTest(std::function<bool(const QUrl &)> isAppUrl) {
    m_bridge->setAppUrlTest(std::move(isAppUrl));
}

void HomeWebView::setNavigationPlanner(NavigationPlanner planner) { m_planner = std::move(planner); }

void HomeWebView::setPermissionHandler(PermissionHandler handler) { m_permissionHandler = std::move(handler); }

void HomeWebView::initialize() {
    // Before anything of the engine exists: it reads its accessibility switch once.
    EngineAccessibility::instance().applyBeforeEngineStart();
    if (m_view)
        return;
    m_view = new QWebEngineView(this);
    m_view->setObjectName(QStringLiteral("homeWebEngineView"));
    HomeWebPage *page = takePrewarmedPage();
    if (!page)
        page = new HomeWebPage(webEngineProfile(), m_view);
    else
        page->setParent(m_view);
    m_page = page;
    m_view->setPage(page);
    createSettings(page->settings());
    page->setZoomFactor(1.0);
    // The application injects its own menu into the page.
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    // Mouse and key events reach the engine through a child widget it
    // creates later; watch the view for it.
    m_view->installEventFilter(this);
    m_view->setFocusPolicy(Qt::StrongFocus);
    layout()->addWidget(m_view);

    page->setUrlRequestInterceptor(m_interceptor);
    page->setNavigationHook([this](const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) {
        return decideNavigation(url, type, isMainFrame);
    });
    page->setConsoleHook([this](QWebEnginePage::JavaScriptConsoleMessageLevel level, const QString &text) {
        Q_EMIT consoleMessage(ConsoleMessage{text, consoleLevel(level)});
    });
    connect(page, &QWebEnginePage::loadingChanged, this, &HomeWebView::handleLoadingChanged);
    connect(page, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest &request) { handleNewWindow(request.requestedUrl()); });
    connect(page, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
        request.accept();
        setViewFillsWindow(request.toggleOn());
        Q_EMIT fullscreenChanged(request.toggleOn());
    });
    connect(page, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, QWebEnginePage::Feature feature) { answerPermission(origin, feature); });
    m_bridge->attach(page);

    load(m_initialUrl);
    startupTraceMark("load-requested");
    Q_EMIT created(this);
}

bool HomeWebView::decideNavigation(const QUrl &url, int type, bool isMainFrame) {
    const bool redirectHop = type == QWebEnginePage::NavigationTypeRedirect;
    const bool accepted = planNavigation(url, redirectHop, isMainFrame);
    if (accepted && isMainFrame && !redirectHop && m_loadReported)
        reportReplacingLoad(url);
    return accepted;
}

// The engine folds a main-frame navigation that replaces an unfinished one (a
// retry or a link after a server that never answered) into the running load:
// no start of its own, one end for both. The new navigation is reported here
// as its own start, so the page re-arms its watchdog and forgets the old
// load's error; the old load gets no end of its own.
void HomeWebView::reportReplacingLoad(const QUrl &url) {
    m_loadingUrl = url;
    Q_EMIT loadStarted(url);
}

bool HomeWebView::planNavigation(const QUrl &url, bool redirectHop, bool isMainFrame) {
    if (isMainFrame && !redirectHop) {
        m_interceptor->forgetRedirects();
        if (!m_approvedUrl.isEmpty() && m_approvedUrl == url) {
            m_approvedUrl.clear();
            return true;
        }
    }
    if (!m_planner)
        return true;

    NavigationAction action;
    if (!url.isEmpty())
        action.url = url;
    action.isMainFrame = isMainFrame;
    // Qt WebEngine asks before the request exists and exposes only the URL, the
    // frame and the kind of navigation: method, body and headers are unknown
    // here (left empty). A redirect keeps all three, since the engine re-issues
    // the same request itself (NavigationInterceptor).
    action.method.clear();
    const NavigationPlan plan = m_planner(action);

    switch (plan.kind) {
    case NavigationPlan::Kind::Allow:
        return true;
    case NavigationPlan::Kind::Redirect:
        // A request we already redirected, or a redirect onto itself, goes on as
        // it is: re-redirecting would loop (the engine then waits forever).
        if (!plan.url.isValid() || sameRequest(plan.url, url) || (redirectHop && m_interceptor->isRedirectTarget(url))) {
            writeConsoleLine(QStringLiteral("Navigation redirect not repeated for an already redirected request."));
            return true;
        }
        m_interceptor->redirectWhenRequested(url, plan.url);
        return true;
    case NavigationPlan::Kind::Cancel:
        if (isMainFrame && !redirectHop)
            m_refusedMainFrameUrl = url;
        return false;
    }
    return true;
}

void HomeWebView::handleNewWindow(const QUrl &url) {
    // Pages may not open windows: a link meant for a new window is offered
    // like a main-frame navigation and, when allowed, opens here.
    if (!m_page || url.isEmpty())
        return;
    QUrl target = url;
    if (m_planner) {
        const NavigationPlan plan = m_planner(mainFrameAction(url));
        if (plan.kind == NavigationPlan::Kind::Cancel)
            return;
        if (plan.kind == NavigationPlan::Kind::Redirect && plan.url.isValid())
            target = plan.url;
    }
    m_approvedUrl = target;
    if (!load(target))
        m_approvedUrl.clear();
}

// The engine reports one load per main-frame navigation; a navigation that
// replaces one still running continues the same load, and is reported from
// decideNavigation() instead. A navigation the planner cancelled before it
// began still shows up as a start followed by an immediate stop
// (net::ERR_ABORTED); that load is hidden entirely. A stopped load
// (LoadStoppedStatus: the user or page stopped it, a download took it over,
// the planner cancelled a redirect) ends without an error.
void HomeWebView::handleLoadingChanged(const QWebEngineLoadingInfo &info) {
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        if (!m_refusedMainFrameUrl.isEmpty() && info.url() == m_refusedMainFrameUrl) {
            // Its immediate end is hidden too, and a load already reported
            // goes on undisturbed.
            m_refusedMainFrameUrl.clear();
            m_hiddenLoadUrl = info.url();
            return;
        }
        m_refusedMainFrameUrl.clear();
        if (m_loadReported)
            return; // a replacement, already reported when it was decided
        m_loadReported = true;
        m_loadingUrl = info.url();
        startupTraceMark("navigation-started");
        Q_EMIT loadStarted(info.url());
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus:
        break;
    }
    m_refusedMainFrameUrl.clear();
    if (!m_hiddenLoadUrl.isEmpty() && info.url() == m_hiddenLoadUrl) {
        m_hiddenLoadUrl.clear();
        return;
    }
    if (!m_loadReported)
        return;
    m_loadReported = false;
    m_loadingUrl.clear();
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
        const WebResourceRequest request{info.url(), true};
        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
            // The engine has no reason phrase to give (its errorString is an
            // unfilled page template), so the phrase stays absent.
            Q_EMIT mainFrameHttpError(request, WebResourceResponse{info.errorCode(), std::nullopt});
        } else {
            Q_EMIT mainFrameError(request, WebResourceError{errorType(info), info.errorString()});
        }
    }
    startupTraceMark("load-stopped");
    Q_EMIT loadStopped(info.url());
}

void HomeWebView::setViewFillsWindow(bool on) {
    if (!m_view)
        return;
    QWidget *win = window();
    if (on) {
        if (m_fullscreenWindow || win == this)
            return;
        m_fullscreenWindow = win;
        m_view->setParent(win);
        m_view->setGeometry(win->rect());
        m_view->show();
        m_view->raise();
        m_view->setFocus(Qt::OtherFocusReason);
        win->installEventFilter(this);
        return;
    }
    if (!m_fullscreenWindow)
        return;
    m_fullscreenWindow->removeEventFilter(this);
    m_fullscreenWindow = nullptr;
    m_view->setParent(this);
    layout()->addWidget(m_view);
    m_view->show();
    m_view->setFocus(Qt::OtherFocusReason);
}

bool HomeWebView::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_fullscreenWindow && event->type() == QEvent::Resize && m_view)
        m_view->setGeometry(m_fullscreenWindow->rect());
    if (m_view && watched == m_view && event->type() == QEvent::ChildAdded) {
        if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
            child->installEventFilter(this);
    }
    if (m_view && (watched == m_view || watched->parent() == m_view) && filterBackRequest(event))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool HomeWebView::filterBackRequest(QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        // The engine steps back through its history on the back button by
        // itself; the page's own rule must decide instead. One request per
        // click, on release, as a browser does.
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::BackButton)
            return false;
        if (event->type() == QEvent::MouseButtonRelease)
            Q_EMIT backRequested();
        return true;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Back)
            return false;
        if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
            Q_EMIT backRequested();
        return true;
    }
    default:
        return false;
    }
}

QCoro::Task<> HomeWebView::answerPermission(QUrl origin, int feature) {
    QPointer<HomeWebView> self(this);
    const auto kind = static_cast<QWebEnginePage::Feature>(feature);
    PermissionRequest request;
    request.origin = origin;
    const char *name = QMetaEnum::fromType<QWebEnginePage::Feature>().valueToKey(kind);
    request.feature = name ? QString::fromLatin1(name) : QStringLiteral("feature %1").arg(feature);
    request.resource = deviceResource(kind);
    bool grant = false;
    if (PermissionHandler handler = m_permissionHandler) {
        try {
            auto asking = handler(std::move(request));
            grant = co_await std::move(asking);
        } catch (...) {
            writeConsoleLine(QStringLiteral("Permission request failed: %1")
                                 .arg(describeException(std::current_exception())));
            grant = false;
        }
    }
    if (!self || !self->m_page)
        co_return;
    self->m_page->setFeaturePermission(origin, kind,
                                       grant ? QWebEnginePage::PermissionGrantedByUser
                                             : QWebEnginePage::PermissionDeniedByUser);
}

// Every URL the application itself opens in the view passes here. The engine
// asks the navigation policy about what it loads, except a javascript: URL,
// which it runs in the current page at once: only the schemes the policy
// decides go on. Mail and phone links the engine passes on only after a click
// in the page, without asking the policy otherwise: the policy gets them here.
bool HomeWebView::load(const QUrl &url) {
    if (!m_page)
        return false;
    if (!isPolicyScheme(url)) {
        const QString scheme = schemeForLog(url);
        StartupDiagnostics::log(scheme.isEmpty() ? QStringLiteral("WebView refused to load a URL without a scheme.")
                                                 : QStringLiteral("WebView refused to load a ") + scheme +
                                                       QStringLiteral(": URL."));
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        if (m_planner)
            m_planner(mainFrameAction(url));
        return false;
    }
    m_page->load(url);
    return true;
}

void HomeWebView::loadUrl(const QUrl &url) { load(url); }

void HomeWebView::reload() {
    if (!m_page)
        return;
    // The engine's reload repeats the last committed page: while a navigation
    // is unfinished (a server that never answered) that is the page before it.
    if (m_loadReported && !m_loadingUrl.isEmpty()) {
        load(m_loadingUrl);
        return;
    }
    m_page->triggerAction(QWebEnginePage::Reload);
}

void HomeWebView::goBack() {
    if (m_page)
        m_page->triggerAction(QWebEnginePage::Back);
}

bool HomeWebView::canGoBack() const { return m_page && m_page->history()->canGoBack(); }

QUrl HomeWebView::currentUrl() const {
    if (!m_page)
        return {};
    // While a main-frame navigation is unfinished, the view stands for the
    // page being loaded, as a browser's address bar does.
    if (m_loadReported && !m_loadingUrl.isEmpty())
        return m_loadingUrl;
    return m_page->url();
}

QCoro::Task<QVariant> HomeWebView::evaluate(QString script) {
    if (!m_page)
        co_return QVariant();
    // The callback may come after this frame is gone or never come when the
    // page is destroyed first; the shared slot and the page's destroyed signal
    // cover both.
    auto notifier = std::make_unique<CompletionNotifier>();
    auto result = std::make_shared<std::optional<QVariant>>();
    QPointer<CompletionNotifier> weak(notifier.get());
    QWebEnginePage *page = m_page;
    connect(page, &QObject::destroyed, notifier.get(), &CompletionNotifier::done);
    page->runJavaScript(script, [result, weak](const QVariant &value) {
        *result = value;
        if (weak)
            Q_EMIT weak->done();
    });
    if (!result->has_value())
        co_await qCoro(notifier.get(), &CompletionNotifier::done);
    co_return result->value_or(QVariant());
}

void HomeWebView::evaluateWithoutWaiting(const QString &script) {
    if (m_page)
        m_page->runJavaScript(script);
}

void HomeWebView::clearCaches() {
    if (m_page)
        m_page->profile()->clearHttpCache();
    else
        webEngineProfile()->clearHttpCache();
}

QCoro::Task<> HomeWebView::clearCachesAndWait(std::chrono::milliseconds limit) {
    QWebEngineProfile *profile = m_page ? m_page->profile() : webEngineProfile();
    auto clearing = clearHttpCacheAndWait(profile, limit, m_scheduler);
    co_await std::move(clearing);
}

void HomeWebView::reloadBypassingCache() {
    if (m_page)
        m_page->triggerAction(QWebEnginePage::ReloadAndBypassCache);
}

void HomeWebView::registerBridgeHandler(const QString &name, BridgeHandler handler) {
    m_bridge->registerHandler(name, std::move(handler));
}

void HomeWebView::registerRawJsonBridgeHandler(const QString &name, RawJsonBridgeHandler handler) {
    m_bridge->registerRawJsonHandler(name, std::move(handler));
}

void HomeWebView::focus() {
    if (m_view)
        m_view->setFocus(Qt::OtherFocusReason);
}

} // namespace pexal
