#pragma once

#include "app/common/timing.h"
#include "app/ui/pages/home/home_page_state.h"
#include "runtime/scheduler.h"

#include <QPointer>
#include <QWidget>

class QStackedLayout;

namespace pexal {

class DownloadsWindow;
class HomeConnectionIssue;
class HomeWebView;
class LessonWindows;
class ThemeController;

// The application's working screen: the web application in the web view, with
// the connection and error pages stacked above it when the page's state calls
// for them. The web view is created once and never rebuilt.
class HomePage final : public QWidget {
    Q_OBJECT
public:
    // The page's watchdogs and timers wait on `scheduler`.
    HomePage(HomePageInputs inputs, QString appUrl, const Timing &timing = Timing::product(),
             QWidget *parent = nullptr, Scheduler &scheduler = Scheduler::system());
    ~HomePage() override;

    HomePageState *state() const { return m_state; }
    HomeWebView *webView() const { return m_webView; }
    // The connection and error pages; null until the state first called for them.
    HomeConnectionIssue *connectionIssue() const { return m_overlay; }
    // Opens the downloads window, or raises it when it is open already.
    void showDownloads();
    DownloadsWindow *downloadsWindow() const;
    // The stored lessons' windows: the root application's, or the page's own
    // when it stands alone.
    LessonWindows *lessonWindows() const;

private:
    void wireWebView();
    // Shows the about dialog over the window; completes when it has closed.
    QCoro::Task<> presentAboutDialog(QString version, std::function<void()> openWebsite);
    // Asks the user whether `site` may use `resource`; true when allowed.
    QCoro::Task<bool> askPermission(DeviceResource resource, QString site);
    // Brings the overlay in line with the state: shown exactly when the state
    // says, with the page it asks for.
    void redraw();
    HomeConnectionIssue *overlay();

    HomePageState *m_state;
    ThemeController *m_themes = nullptr;
    QStackedLayout *m_layers = nullptr;
    HomeWebView *m_webView = nullptr;
    HomeConnectionIssue *m_overlay = nullptr;
    // The root application's children go in their own order: held weakly.
    QPointer<LessonWindows> m_lessons;
    std::chrono::milliseconds m_errorPageSlideIn{0};
};

} // namespace pexal
