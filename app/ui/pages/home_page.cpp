#include "app/ui/pages/home_page.h"

#include "app/ui/components/app_about_dialog.h"
#include "app/ui/components/downloads_window.h"
#include "app/ui/components/home_connection_issue.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/downloads_catalog.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home/host_channel.h"
#include "app/ui/theme/theme_controller.h"
#include "runtime/async.h"

#include <QPointer>
#include <QStackedLayout>

namespace pexal {

namespace {

// The root application's theme controller, when the page lives under it.
ThemeController *themesAbove(QObject *start) {
    for (QObject *o = start; o; o = o->parent())
        if (auto *themes = o->findChild<ThemeController *>(QString(), Qt::FindDirectChildrenOnly))
            return themes;
    return nullptr;
}

} // namespace

HomePage::HomePage(HomePageInputs inputs, QString appUrl, const Timing &timing, QWidget *parent,
                   Scheduler &scheduler)
    : QWidget(parent),
      m_state(new HomePageState(std::move(inputs), std::move(appUrl), timing, this, scheduler)) {
    setObjectName(QStringLiteral("homePage"));
    m_themes = themesAbove(parent);
    if (!m_themes)
        m_themes = new ThemeController(withAppBarStyle(lightTheme()), withAppBarStyle(darkTheme()),
                                       timing.themeTransition, this);

    // The web view is the bottom layer, always present; the overlay stacks
    // above it and is only hidden, never torn down with the web view.
    m_layers = new QStackedLayout(this);
    m_layers->setStackingMode(QStackedLayout::StackAll);
    m_webView = new HomeWebView(m_state->initialUrl(), this, scheduler);
    m_layers->addWidget(m_webView);
    m_layers->setCurrentWidget(m_webView);
    m_errorPageSlideIn = timing.errorPageSlideIn;

    connect(m_state, &HomePageState::changed, this, &HomePage::redraw);
    m_state->hostChannel()->setAboutDialogPresenter(
        [this](QString version, std::function<void()> openWebsite) { return presentAboutDialog(version, openWebsite); });

    m_downloadsCatalog = new DownloadsCatalog(m_state->downloads(), this);
    m_state->downloads()->setShowDownloads([this] { showDownloads(); });

    m_state->initState();
    wireWebView();
    m_webView->initialize();
    redraw();
}

HomePage::~HomePage() { m_state->dispose(); }

void HomePage::wireWebView() {
    HomePageState *state = m_state;
    connect(m_webView, &HomeWebView::created, state, &HomePageState::handleWebViewCreated);
    connect(m_webView, &HomeWebView::loadStarted, state, &HomePageState::handleWebViewLoadStart);
    connect(m_webView, &HomeWebView::loadStopped, state,
            [state](const QUrl &url) { runDetached(state->handleWebViewLoadStop(url)); });
    connect(m_webView, &HomeWebView::mainFrameHttpError, state, &HomePageState::handleWebViewHttpError);
    connect(m_webView, &HomeWebView::mainFrameError, state, &HomePageState::handleWebViewReceivedError);
    connect(m_webView, &HomeWebView::consoleMessage, state, &HomePageState::handleWebViewConsoleMessage);
    connect(m_webView, &HomeWebView::fullscreenChanged, state, &HomePageState::setVideoFullscreen);
    // The window is the app: a back request never closes it, whatever the
    // page answers.
    connect(m_webView, &HomeWebView::backRequested, state, [state] { state->onWillPop(); });
    m_webView->setAppUrlTest([state](const QUrl &url) { return state->isAppUrl(url); });
    m_webView->setNavigationPlanner(
        [state](const NavigationAction &action) { return state->handleNavigation(action); });
    // The state outlives nothing of the view's, but a permission request can
    // still be answered while the page closes: deny then.
    QPointer<HomePageState> weak(state);
    m_webView->setPermissionHandler([weak](bool wantsMicrophone) -> QCoro::Task<bool> {
        if (!weak || weak->isDisposed())
            co_return false;
        co_return co_await weak->handlePermissions(wantsMicrophone);
    });
}

DownloadsWindow *HomePage::downloadsWindow() const { return m_downloadsWindow; }

void HomePage::showDownloads() {
    if (m_state->isDisposed())
        return;
    if (!m_downloadsWindow) {
        m_downloadsWindow = new DownloadsWindow(m_downloadsCatalog, m_themes->current(), this);
        m_downloadsWindow->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_themes, &ThemeController::themeChanged, m_downloadsWindow, &DownloadsWindow::setTheme);
    }
    m_downloadsWindow->show();
    m_downloadsWindow->raise();
    m_downloadsWindow->activateWindow();
}

QCoro::Task<> HomePage::presentAboutDialog(QString version, std::function<void()> openWebsite) {
    auto *dialog = new AppAboutDialog(version, std::move(openWebsite), m_themes->current(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Closed either by the user or, with the page, by its destruction; the
    // notifier belongs to this frame, so a late signal finds nobody waiting.
    auto closed = std::make_unique<CompletionNotifier>();
    CompletionNotifier *notifier = closed.get();
    connect(dialog, &QDialog::finished, notifier, &CompletionNotifier::done);
    connect(dialog, &QObject::destroyed, notifier, &CompletionNotifier::done);
    dialog->open();
    co_await qCoro(notifier, &CompletionNotifier::done);
}

// Made the first time the state calls for it: most runs never show it, and
// its pages and icons would only hold memory and delay the first load.
HomeConnectionIssue *HomePage::overlay() {
    if (m_overlay)
        return m_overlay;
    m_overlay = new HomeConnectionIssue(m_themes->current(), m_errorPageSlideIn, this);
    m_overlay->setActions({[state = m_state] { state->continueAfterInternetError(); },
                           [state = m_state] { state->continueWithVpn(); },
                           [state = m_state] { state->retryWebView(); }});
    m_overlay->hide();
    m_layers->addWidget(m_overlay);
    m_layers->setCurrentWidget(m_webView);
    connect(m_themes, &ThemeController::themeChanged, m_overlay, &HomeConnectionIssue::setTheme);
    return m_overlay;
}

void HomePage::redraw() {
    if (m_state->isDisposed())
        return;
    const bool present = m_state->overlayPresent();
    if (!present && !m_overlay)
        return;
    overlay()->setInputs(m_state->connectionIssueInputs());
    if (present == !m_overlay->isHidden())
        return;
    if (present) {
        m_layers->setCurrentWidget(m_overlay);
        m_overlay->show();
        m_overlay->raise();
    } else {
        m_overlay->hide();
        m_layers->setCurrentWidget(m_webView);
        // The keyboard goes back to the page the overlay covered.
        m_webView->focus();
    }
}

} // namespace pexal
