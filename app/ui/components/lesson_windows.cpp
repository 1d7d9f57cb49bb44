#include "app/ui/components/lesson_windows.h"

#include "app/lessons/lesson_address.h"
#include "app/lessons/lesson_library.h"
#include "app/ui/components/downloads_window.h"
#include "app/ui/components/lesson_scheme_handler.h"
#include "app/ui/components/player_window.h"
#include "app/ui/theme/theme_controller.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWebEngineProfile>

namespace pexal {

LessonWindows::LessonWindows(LessonLibrary *library, ThemeController *themes, QWidget *owner)
    : QObject(owner), m_library(library), m_themes(themes), m_owner(owner) {
    connect(m_library, &LessonLibrary::downloadsRequested, this, &LessonWindows::showDownloads);
}

LessonWindows::~LessonWindows() {
    m_closing = true;
    // The pages go before the profile they use.
    delete m_playerWindow;
    delete m_downloadsWindow;
    delete m_profile;
}

DownloadsWindow *LessonWindows::downloadsWindow() const { return m_downloadsWindow; }

PlayerWindow *LessonWindows::playerWindow() const { return m_playerWindow; }

QWebEngineProfile *LessonWindows::playerProfile() {
    if (!m_profile) {
        // Off the record: nothing of the player is kept on disk, and no web
        // page of the application shares this profile.
        m_profile = new QWebEngineProfile;
        m_schemeHandler = new LessonSchemeHandler(m_library, m_profile);
        m_profile->installUrlSchemeHandler(lessonScheme, m_schemeHandler);
    }
    return m_profile;
}

namespace {

// A window closed by the user is deleted once the event loop gets to it;
// until then it must not be shown again.
template <typename Window> void dropIfClosed(QPointer<Window> &window, bool closed) {
    if (window && closed) {
        window->deleteLater();
        window = nullptr;
    }
}

} // namespace

void LessonWindows::showDownloads() {
    if (!m_library)
        return;
    dropIfClosed(m_downloadsWindow, m_downloadsWindow && m_downloadsWindow->isHidden());
    if (!m_downloadsWindow) {
        m_downloadsWindow = new DownloadsWindow(m_library->catalog(), m_themes->current(), m_owner);
        m_downloadsWindow->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_themes, &ThemeController::themeChanged, m_downloadsWindow, &DownloadsWindow::setTheme);
        connect(m_downloadsWindow, &DownloadsWindow::playRequested, this, &LessonWindows::play);
        // A player page made ready for this window and never used goes
        // with it, and with it its renderer.
        connect(m_downloadsWindow, &QObject::destroyed, this, [this] {
            if (m_playerWindow && m_playerWindow->isHidden() && m_playerWindow->lessonKey().isEmpty()) {
                m_playerWindow->deleteLater();
                m_playerWindow = nullptr;
            }
        });
    }
    // Starting the player's page takes most of the time to a lesson's
    // first frame; it starts while the user picks a lesson.
    ensurePlayerWindow()->prepare();
    m_downloadsWindow->show();
    m_downloadsWindow->raise();
    m_downloadsWindow->activateWindow();
}

void LessonWindows::play(const QString &key) {
    if (!m_library)
        return;
    ensurePlayerWindow()->open(key);
}

PlayerWindow *LessonWindows::ensurePlayerWindow() {
    dropIfClosed(m_playerWindow, m_playerWindow && m_playerWindow->isClosed());
    if (!m_playerWindow) {
        m_playerWindow = new PlayerWindow(m_library, playerProfile(), m_themes->current(), m_owner);
        m_playerWindow->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_themes, &ThemeController::themeChanged, m_playerWindow, &PlayerWindow::setTheme);
        // Closed while the downloads window is still open: the next lesson
        // the user picks there starts at once too.
        // (A widget says it is destroyed while its guards still point to it.)
        connect(m_playerWindow, &QObject::destroyed, this, [this](QObject *gone) {
            if (m_playerWindow.data() == gone)
                m_playerWindow = nullptr;
            if (m_closing)
                return;
            QTimer::singleShot(0, this, [this] {
                if (!m_playerWindow && m_downloadsWindow && m_downloadsWindow->isVisible())
                    ensurePlayerWindow()->prepare();
            });
        });
    }
    return m_playerWindow;
}

} // namespace pexal
