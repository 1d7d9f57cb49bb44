#include "app/ui/pages/home_page.h"

#include "app/ui/components/app_about_dialog.h"
#include "app/lessons/lesson_library.h"
#include "app/ui/components/downloads_window.h"
#include "app/ui/components/home_connection_issue.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/components/lesson_windows.h"
#include "app/ui/components/permission_dialog.h"
#include "app/ui/pages/home/device_permissions.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/host_channel.h"
#include "app/ui/theme/theme_controller.h"
#include "runtime/async.h"

#include <QPointer>
#include <QStackedLayout>

namespace pexal {

namespace {

// The root application's object of type T (its theme controller, its lesson
// windows), when the page lives under it.
template <typename T> T *ownedAbove(QObject *start) {
    for (QObject *o = start; o; o = o->parent())
        if (auto *found = o->findChild<T *>(QString(), Qt::FindDirectChildrenOnly))
            return found;
    return nullptr;
}

} // namespace

HomePage::HomePage(HomePageInputs inputs, QString appUrl, const Timing &timing, QWidget *parent,
                   Scheduler &scheduler)
    : QWidget(parent),
      m_state(new HomePageState(std::move(inputs), std::move(appUrl), timing, this, scheduler)) {
    setObjectName(QStringLiteral("homePage"));
    m_themes = ownedAbove<ThemeController>(parent);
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
    m_state->devicePermissions()->setPrompt(
        [this](DeviceResource resource, QString site) { return askPermission(resource, site); });

    m_lessons = ownedAbove<LessonWindows>(parent);
    if (!m_lessons) {
        LessonPlaces places;
        places.root = m_state->downloads()->store()->storageDirectory();
        auto *library = new LessonLibrary(places, timing, this);
        m_lessons = new LessonWindows(library, m_themes, this);
    }
    m_lessons->library()->attachPage(m_state->downloads());
    m_state->downloads()->setShowDownloads([this] { showDownloads(); });

    m_state->initState();
    wireWebView();
    m_webView->initialize();
    redraw();
}

HomePage::~HomePage() {
    m_state->dispose();
    if (m_lessons && m_lessons->library())
        m_lessons->library()->attachPage(nullptr);
}

LessonWindows *HomePage::lessonWindows() const { return m_lessons; }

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
    m_webView->setPermissionHandler([weak](PermissionRequest request) -> QCoro::Task<bool> {
        if (!weak || weak->isDisposed())
            co_return false;
        auto handling = weak->handlePermissions(std::move(request));
        co_return co_await std::move(handling);
    });
}

DownloadsWindow *HomePage::downloadsWindow() const { return m_lessons ? m_lessons->downloadsWindow() : nullptr; }

void HomePage::showDownloads() {
    if (m_state->isDisposed() || !m_lessons)
        return;
    m_lessons->showDownloads();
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

QCoro::Task<bool> HomePage::askPermission(DeviceResource resource, QString site) {
    auto *dialog = new PermissionDialog(resource, site, m_themes->current(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The answer is kept by this frame: the dialog, and the page with it,
    // may be gone when it resumes (closing the window is a no).
    auto closed = std::make_unique<CompletionNotifier>();
    auto allowed = std::make_shared<bool>(false);
    connect(dialog, &QDialog::finished, closed.get(), [allowed](int result) { *allowed = result == QDialog::Accepted; });
    connect(dialog, &QDialog::finished, closed.get(), &CompletionNotifier::done);
    connect(dialog, &QObject::destroyed, closed.get(), &CompletionNotifier::done);
    dialog->open();
    auto answered = qCoro(closed.get(), &CompletionNotifier::done);
    co_await std::move(answered);
    co_return *allowed;
}

// Made the first time the state calls for it: most runs never show it, and
// its pages and icons would only hold memory and delay the first load.
HomeConnectionIssue *HomePage::overlay() {
    if (m_overlay)
        return m_overlay;
    m_overlay = new HomeConnectionIssue(m_themes->current(), m_errorPageSlideIn, this);
    m_overlay->setActions({[state = m_state] { state->continueAfterInternetError(); },
                           [state = m_state] { state->continueWithVpn(); },
                           [state = m_state] { state->retryWebView(); }, [this] { showDownloads(); }});
    if (m_lessons && m_lessons->library()) {
        connect(m_lessons->library(), &LessonLibrary::lessonsAvailableChanged, m_overlay,
                &HomeConnectionIssue::setLessonsAvailable);
        m_overlay->setLessonsAvailable(m_lessons->library()->hasLessons());
    }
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
    // The link to the stored lessons needs their count; it is taken once an
    // overlay shows and kept up to date from then on.
    if (present && m_lessons && m_lessons->library())
        m_lessons->library()->countLessons();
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
