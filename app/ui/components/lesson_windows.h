#pragma once

#include "app/lessons/lesson_library.h"

#include <QObject>
#include <QPointer>

class QWebEngineProfile;
class QWidget;

namespace pexal {

class DownloadsWindow;
class LessonSchemeHandler;
class PlayerWindow;
class ThemeController;

// The windows of the stored lessons, made when first asked for: the
// downloads window and the one player window. They need no web page: the
// root application owns them, so they work before the home page exists and
// whatever the page's state.
class LessonWindows final : public QObject {
    Q_OBJECT
public:
    // The windows stay above `owner`'s window and follow `themes`.
    LessonWindows(LessonLibrary *library, ThemeController *themes, QWidget *owner);
    ~LessonWindows() override;

    LessonLibrary *library() const { return m_library; }

    // Opens the downloads window, or raises it when it is open already.
    // While it is open the player's page is ready in a hidden window.
    void showDownloads();
    DownloadsWindow *downloadsWindow() const;

    // Opens the player with the lesson stored under `key`, replacing the
    // lesson it shows.
    void play(const QString &key);
    PlayerWindow *playerWindow() const;

    // The profile the player's pages use; it alone serves the lesson scheme.
    QWebEngineProfile *playerProfile();
    LessonSchemeHandler *schemeHandler() const { return m_schemeHandler; }

private:
    PlayerWindow *ensurePlayerWindow();

    QPointer<LessonLibrary> m_library;
    ThemeController *m_themes;
    QPointer<QWidget> m_owner;
    QWebEngineProfile *m_profile = nullptr;
    LessonSchemeHandler *m_schemeHandler = nullptr;
    QPointer<DownloadsWindow> m_downloadsWindow;
    QPointer<PlayerWindow> m_playerWindow;
    bool m_closing = false;
};

} // namespace pexal
