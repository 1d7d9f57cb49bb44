#pragma once

#include "app/lessons/lesson_media_session.h"
#include "app/lessons/stored_lesson.h"
#include "app/ui/theme/app_theme.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace pexal {

class LessonLibrary;
class PlayerPageBridge;

// The built-in player of stored lessons: the player page (a local page of
// the lesson scheme) in a web view of the lesson profile, or, when a lesson
// cannot be played, why in Persian with its removal offered. One window
// shows one lesson; opening another replaces it. While it has a lesson the
// desktop's media controls show and drive it, and where the user left each
// lesson is remembered.
class PlayerWindow final : public QWidget {
    Q_OBJECT
public:
    // `profile` must serve the lesson scheme (LessonSchemeHandler).
    PlayerWindow(LessonLibrary *library, QWebEngineProfile *profile, const AppTheme &theme,
                 QWidget *parent = nullptr);
    ~PlayerWindow() override;

    // Starts the player page without showing the window, so that a lesson
    // opened later starts at once.
    void prepare();
    // Shows the window with the lesson stored under `key`.
    void open(const QString &key);
    void setTheme(const AppTheme &theme);

    const QString &lessonKey() const { return m_key; }
    // The user closed the window; it goes away and is not shown again.
    bool isClosed() const { return m_closed; }
    // The problem shown, or None while the player shows a lesson.
    LessonProblem problem() const { return m_problem; }
    QWebEnginePage *page() const;

Q_SIGNALS:
    // The lesson was checked and handed to the player page.
    void lessonShown(const QString &key);
    // The lesson cannot be played; the window says why.
    void problemShown(pexal::LessonProblem problem);
    // The lesson's first frame (for audio: the start of playback) is on screen.
    void firstFrameShown(const QString &key);
    // The window removed the lesson from the store.
    void lessonRemoved(const QString &key);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildPage();
    void showLesson(const PlayableLesson &lesson, std::optional<double> saved);
    void showProblem(LessonProblem problem);
    void takeMediaControls();
    void sendLesson();
    void sendTheme();
    void rememberPosition(double seconds, bool now);
    void finishLesson();
    void removeLesson();
    void toggleFullScreen();

    QPointer<LessonLibrary> m_library;
    QWebEngineProfile *m_profile;
    AppTheme m_theme;
    QStackedWidget *m_stack;
    QWebEngineView *m_view = nullptr;
    QWebEnginePage *m_page = nullptr;
    QWebChannel *m_channel = nullptr;
    PlayerPageBridge *m_bridge;
    QWidget *m_problemPanel;
    QLabel *m_problemText;
    QPushButton *m_remove;
    QPushButton *m_close;
    LessonMediaSession *m_mediaSession;

    QString m_key;
    quint64 m_generation = 0;
    bool m_pageReady = false;
    bool m_lessonPending = false;
    PlayableLesson m_lesson;
    std::optional<double> m_savedPosition;
    double m_position = 0;
    double m_writtenPosition = 0;
    LessonProblem m_problem = LessonProblem::None;
    bool m_removing = false;
    bool m_closed = false;
};

} // namespace pexal
