/*
 * Plays one downloaded lesson at a time in its own window. A web view built once on the player
 * page address talks to the window through a PlayerPageBridge on a web channel. A stacked widget
 * switches between that view and a panel saying why a lesson cannot play. open() bumps a
 * generation counter and checks the lesson asynchronously; each continuation checks a QPointer and
 * that counter, so results for a replaced lesson or a destroyed window are dropped. The lesson
 * reaches the page only once both the lesson and the page's ready report exist, in either order.
 * Playback positions are written every five seconds of movement and at once on pause, end,
 * problem, switch or close.
 */
#include "app/ui/components/player_window.h"

#include "app/common/json_text.h"
#include "app/lessons/lesson_address.h"
#include "app/lessons/lesson_library.h"
#include "app/lessons/lesson_positions.h"
#include "app/ui/components/player_page_bridge.h"
#include "app/ui/pages/home/downloads_catalog.h"
#include "runtime/async.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cmath>

namespace pexal {

namespace {

// How far playback moves before the position is written again; pauses,
// seeks, the end and closing write it at once.
constexpr double positionWriteStep = 5.0;

// The player page stays on its own address: any other navigation is refused.
class PlayerPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // QUrl equality compares the whole address, so a query or fragment added to the player address
    // is refused as well. Every sub-frame navigation is refused.
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override {
        return isMainFrame && url == lessonPlayerPageUrl();
    }
};

// The given alpha multiplies the colour's own alpha: a colour with alpha 0.5 passed 0.35 yields
// 0.175. The RGB channels stay in the 0–255 range.
QString rgba(const QColor &c, double alpha = 1.0) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha * c.alphaF());
}

// This is a linear blend per channel: t of 0 gives a and t of 1 gives b. The result is opaque,
// since fromRgbF defaults alpha to 1. For a channel of 0.5 mixed toward white at 0.14: 0.5 + 0.5 ×
// 0.14 = 0.57.
QColor mixed(const QColor &a, const QColor &b, double t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

// These are the colours sent to the page as CSS rgba strings. The derived ones come from the
// theme: darker(190) divides the accent's HSV value by 1.9, and several entries reuse a theme
// colour at a lower alpha.
QString themeJson(const AppTheme &theme) {
    QJsonObject colors{
        {QStringLiteral("surface"), rgba(theme.surface)},
        {QStringLiteral("on-surface"), rgba(theme.onSurface)},
        {QStringLiteral("on-surface-variant"), rgba(theme.onSurfaceVariant)},
        {QStringLiteral("accent"), rgba(theme.accent)},
        {QStringLiteral("accent-text"), rgba(theme.accentText)},
        {QStringLiteral("accent-deep"), rgba(theme.accent.darker(190))},
        {QStringLiteral("accent-hover"), rgba(mixed(theme.accent, Qt::white, 0.14))},
        {QStringLiteral("outline"), rgba(theme.outline)},
        {QStringLiteral("hover"), rgba(theme.onSurface, 0.08)},
        {QStringLiteral("hairline"), rgba(theme.outline, 0.35)},
        {QStringLiteral("field-line"), rgba(theme.outline, 0.6)},
        {QStringLiteral("notice"), rgba(theme.surface, 0.92)},
        {QStringLiteral("track"), rgba(theme.onSurface, 0.22)},
    };
    return jsonText(QJsonObject{{QStringLiteral("dark"), theme.dark}, {QStringLiteral("colors"), colors}});
}

} // namespace

// The panel, label and buttons are created without a parent and are reparented when added to
// layouts. The panel is the stack's first page, so it is shown until showLesson switches to the
// view.
PlayerWindow::PlayerWindow(LessonLibrary *library, QWebEngineProfile *profile, const AppTheme &theme,
                           QWidget *parent)
    : QWidget(parent, Qt::Window), m_library(library), m_profile(profile), m_theme(theme),
      m_stack(new QStackedWidget(this)), m_bridge(new PlayerPageBridge(this)), m_problemPanel(new QWidget),
      m_problemText(new QLabel), m_remove(new QPushButton(QStringLiteral("حذف از دانلودها"))),
      m_close(new QPushButton(QStringLiteral("بستن"))), m_mediaSession(new LessonMediaSession(this)) {
    setObjectName(QStringLiteral("pexalScreen"));
    setWindowTitle(QStringLiteral("پخش درس"));
    setAccessibleName(QStringLiteral("پخش درس"));
    setLayoutDirection(Qt::RightToLeft);
    setFont(appFont());
    resize(960, 640);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);

    // The problem panel: why the lesson does not play, and what can be done.
    auto *panel = new QVBoxLayout(m_problemPanel);
    panel->setContentsMargins(40, 40, 40, 40);
    panel->addStretch();
    m_problemText->setObjectName(QStringLiteral("playerProblem"));
    m_problemText->setWordWrap(true);
    m_problemText->setAlignment(Qt::AlignCenter);
    m_problemText->setTextFormat(Qt::PlainText);
    panel->addWidget(m_problemText);
    panel->addSpacing(24);
    auto *actions = new QHBoxLayout;
    actions->addStretch();
    m_remove->setObjectName(QStringLiteral("playerRemove"));
    m_remove->setAccessibleName(QStringLiteral("حذف این درس از دانلودها"));
    m_close->setObjectName(QStringLiteral("playerClose"));
    m_close->setFlat(true);
    actions->addWidget(m_remove);
    actions->addWidget(m_close);
    actions->addStretch();
    panel->addLayout(actions);
    panel->addStretch();
    m_stack->addWidget(m_problemPanel);
    setTabOrder(m_remove, m_close);

    connect(m_remove, &QPushButton::clicked, this, &PlayerWindow::removeLesson);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);

    // Reports about a lesson other than the one shown come late: dropped.
    connect(m_bridge, &PlayerPageBridge::ready, this, [this] {
        // The page may become ready before or after the lesson is known. m_lessonPending covers
        // the case where the lesson came first; otherwise showLesson sends it.
        m_pageReady = true;
        sendTheme();
        if (m_lessonPending)
            sendLesson();
    });
    connect(m_bridge, &PlayerPageBridge::metadata, this, [this](const QString &key, double duration) {
        // While a problem is shown, a late metadata report does not start playback.
        if (key != m_key || m_problem != LessonProblem::None)
            return;
        Q_EMIT m_bridge->command(QStringLiteral("start"), LessonPositions::resumePoint(m_savedPosition, duration));
    });
    connect(m_bridge, &PlayerPageBridge::position, this, [this](const QString &key, double seconds) {
        if (key == m_key)
            rememberPosition(seconds, false);
    });
    connect(m_bridge, &PlayerPageBridge::playingChanged, this, [this](const QString &key, bool playing) {
        if (key != m_key)
            return;
        // Played again after the page took the controls: they come back.
        if (playing && !m_mediaSession->active())
            takeMediaControls();
        m_mediaSession->setPlaying(playing);
        if (!playing)
            rememberPosition(m_position, true);
    });
    connect(m_bridge, &PlayerPageBridge::ended, this, [this](const QString &key) {
        if (key != m_key)
            return;
        m_mediaSession->setPlaying(false);
        // Played to the end: next time from the beginning.
        rememberPosition(0, true);
    });
    connect(m_bridge, &PlayerPageBridge::failed, this, [this](const QString &key, int) {
        if (key != m_key || !m_library)
            return;
        // The engine could not play it: the check says why when the file
        // went bad, else it holds nothing the engine can play.
        QPointer<PlayerWindow> self(this);
        // The current generation is captured, so that a check finishing after another open() or a
        // close, both of which bump it, changes nothing.
        const quint64 generation = m_generation;
        auto checking = m_library->checkLesson(key);
        runDetached([](QPointer<PlayerWindow> self, quint64 generation, QCoro::Task<LessonCheck> checking) -> QCoro::Task<> {
            const LessonCheck check = co_await std::move(checking);
            if (self && self->m_generation == generation)
                self->showProblem(check.playable() ? LessonProblem::NotMedia : check.problem);
        }(self, generation, std::move(checking)));
    });
    connect(m_bridge, &PlayerPageBridge::firstFrame, this, [this](const QString &key) {
        if (key == m_key)
            Q_EMIT firstFrameShown(key);
    });
    connect(m_bridge, &PlayerPageBridge::fullScreenToggled, this, &PlayerWindow::toggleFullScreen);
    connect(m_bridge, &PlayerPageBridge::escape, this, [this] {
        // An Escape reported by the page behaves like keyPressEvent's Escape.
        if (isFullScreen())
            toggleFullScreen();
        else
            close();
    });

    // Here m_page is null and m_pageReady is false, so only the palette and style sheet change.
    // The page gets the theme from the ready handler.
    setTheme(theme);
}

// Destroying the window still saves the position of a lesson being played.
PlayerWindow::~PlayerWindow() { finishLesson(); }

QWebEnginePage *PlayerWindow::page() const { return m_page; }

void PlayerWindow::buildPage() {
    // The page, view and channel are built at most once and reused for every lesson.
    if (m_page)
        return;
    m_view = new QWebEngineView;
    m_view->setObjectName(QStringLiteral("playerView"));
    m_view->setAccessibleName(QStringLiteral("پخش‌کنندهٔ درس"));
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_page = new PlayerPage(m_profile, m_view);
    QWebEngineSettings *settings = m_page->settings();
    // Without the user-gesture rule the "start" command can begin playback with no click inside
    // the page.
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    // Off the network. (Access to local files stays on: the engine counts
    // the lesson scheme as local, and without it the page could not load
    // its own files; the page's policy allows only its own origin anyway.)
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    // The page cannot enter full screen itself; full screen is the window's state, toggled through
    // the bridge.
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    m_page->setBackgroundColor(m_theme.surface);
    m_channel = new QWebChannel(m_page);
    m_channel->registerObject(QStringLiteral("player"), m_bridge);
    m_page->setWebChannel(m_channel);
    m_view->setPage(m_page);
    m_stack->addWidget(m_view);
    m_page->load(lessonPlayerPageUrl());
}

void PlayerWindow::prepare() { buildPage(); }

void PlayerWindow::open(const QString &key) {
    // The old lesson is finished before m_key changes, so its position is written under its own
    // key.
    finishLesson();
    m_key = key;
    const quint64 generation = ++m_generation;
    m_problem = LessonProblem::None;
    m_savedPosition.reset();
    m_position = m_writtenPosition = 0;
    show();
    raise();
    activateWindow();
    // Without a library no page is built and the Unknown problem is shown at once.
    if (!m_library) {
        showProblem(LessonProblem::Unknown);
        return;
    }
    // The page starts loading while the lesson is checked.
    buildPage();
    QPointer<PlayerWindow> self(this);
    auto checking = m_library->checkLesson(key);
    runDetached([](QPointer<PlayerWindow> self, quint64 generation, QCoro::Task<LessonCheck> checking,
                   QString key) -> QCoro::Task<> {
        const LessonCheck check = co_await std::move(checking);
        if (!self || self->m_generation != generation)
            co_return;
        if (!check.playable()) {
            self->showProblem(check.problem);
            co_return;
        }
        // The saved position is read only for a lesson the check found playable.
        auto reading = LessonPositions::read(key);
        const std::optional<double> saved = co_await std::move(reading);
        if (self && self->m_generation == generation)
            self->showLesson(check.lesson, saved);
    }(self, generation, std::move(checking), key));
}

void PlayerWindow::showLesson(const PlayableLesson &lesson, std::optional<double> saved) {
    m_lesson = lesson;
    m_savedPosition = saved;
    setWindowTitle(lesson.title);
    // m_view exists here because open() built the page before starting the check.
    m_stack->setCurrentWidget(m_view);
    m_view->setFocus(Qt::OtherFocusReason);

    takeMediaControls();
    // The flag is set before the readiness test. If the page is not ready yet, the ready handler
    // sends the lesson.
    m_lessonPending = true;
    if (m_pageReady)
        sendLesson();
    Q_EMIT lessonShown(lesson.key);
}

void PlayerWindow::takeMediaControls() {
    MediaItem item;
    item.id = lessonMediaUrl(m_lesson.key).toString();
    item.title = m_lesson.title;
    QPointer<PlayerPageBridge> bridge(m_bridge);
    // The callback holds the bridge through a QPointer, so actions arriving after the bridge is
    // gone are dropped. Only the first value is passed on, or 0 when there is none.
    m_mediaSession->begin(item, [bridge](const QString &action, const QList<double> &values) {
        if (bridge)
            Q_EMIT bridge->command(action, values.isEmpty() ? 0.0 : values.first());
    });
}

void PlayerWindow::sendLesson() {
    m_lessonPending = false;
    const QJsonObject lesson{
        {QStringLiteral("key"), m_lesson.key},
        {QStringLiteral("title"), m_lesson.title},
        {QStringLiteral("src"), lessonMediaUrl(m_lesson.key).toString()},
        {QStringLiteral("audioOnly"), m_lesson.audioOnly},
    };
    Q_EMIT m_bridge->lessonOpened(jsonText(lesson));
}

void PlayerWindow::showProblem(LessonProblem problem) {
    // finishLesson runs before m_problem is set, so a lesson that was playing still gets its
    // position written.
    finishLesson();
    m_problem = problem;
    m_problemText->setText(lessonProblemText(problem));
    // A lesson without a record has nothing left to remove.
    m_remove->setVisible(problem != LessonProblem::Unknown);
    m_remove->setEnabled(!m_removing);
    m_stack->setCurrentWidget(m_problemPanel);
    (m_remove->isVisible() ? m_remove : m_close)->setFocus(Qt::OtherFocusReason);
    Q_EMIT problemShown(problem);
}

void PlayerWindow::rememberPosition(double seconds, bool now) {
    // Calls after close, when the key is empty, and non-finite positions are ignored.
    if (m_key.isEmpty() || !std::isfinite(seconds))
        return;
    m_position = seconds;
    // A routine report is written once it is five seconds from the last write, in either
    // direction. For example, with 10.0 written, 14.9 only updates m_position, while 15.0 or 4.9
    // is written.
    if (!now && std::abs(seconds - m_writtenPosition) < positionWriteStep)
        return;
    m_writtenPosition = seconds;
    // The write runs detached with copies of the key and position, so it completes even if the
    // window goes away.
    runDetached([](QString key, double seconds) -> QCoro::Task<> {
        auto writing = LessonPositions::write(key, seconds);
        co_await std::move(writing);
    }(m_key, seconds));
}

// The lesson shown goes: its position is written, the page stops it and the
// media controls return to the web page.
void PlayerWindow::finishLesson() {
    // Nothing is written when a problem is shown or when the last position is already written.
    if (!m_key.isEmpty() && m_problem == LessonProblem::None && m_position != m_writtenPosition)
        rememberPosition(m_position, true);
    if (m_mediaSession->active()) {
        // The page is paused before the media session ends, so playback does not continue without
        // controls.
        Q_EMIT m_bridge->command(QStringLiteral("pause"), 0);
        m_mediaSession->end();
    }
}

void PlayerWindow::removeLesson() {
    // m_removing blocks a second removal while one is running.
    if (!m_library || m_removing || m_key.isEmpty())
        return;
    m_removing = true;
    m_remove->setEnabled(false);
    QPointer<PlayerWindow> self(this);
    auto removal = m_library->catalog()->remove(m_key);
    runDetached([](QPointer<PlayerWindow> self, QCoro::Task<bool> removal, QString key) -> QCoro::Task<> {
        const bool removed = co_await std::move(removal);
        if (!self)
            co_return;
        self->m_removing = false;
        if (!removed) {
            // A failed removal appends a line to the problem text already shown and lets the user
            // try again.
            self->m_problemText->setText(self->m_problemText->text() + QStringLiteral("\n\n") +
                                         QStringLiteral("حذف این درس انجام نشد."));
            self->m_remove->setEnabled(true);
            co_return;
        }
        // After a successful removal the lesson's stored position is reset to 0 before the window
        // closes.
        auto forgetting = LessonPositions::write(key, 0);
        co_await std::move(forgetting);
        if (!self)
            co_return;
        Q_EMIT self->lessonRemoved(key);
        self->close();
    }(self, std::move(removal), m_key));
}

void PlayerWindow::toggleFullScreen() {
    if (isFullScreen())
        showNormal();
    else
        showFullScreen();
}

void PlayerWindow::setTheme(const AppTheme &theme) {
    m_theme = theme;
    setPalette(paletteFor(theme));
    // The problem label's rule is appended after the theme's own style sheet.
    setStyleSheet(styleSheetFor(theme) +
                  QStringLiteral("QLabel#playerProblem { font-size: 13pt; color: %1; }").arg(theme.onSurface.name()));
    // The page may not exist yet; buildPage sets the surface colour itself.
    if (m_page)
        m_page->setBackgroundColor(theme.surface);
    sendTheme();
}

void PlayerWindow::sendTheme() {
    // Before the page is ready the theme is held back; the ready handler sends it.
    if (m_pageReady)
        Q_EMIT m_bridge->themeChanged(themeJson(m_theme));
}

void PlayerWindow::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // The page is told the full-screen state on every window state change, including changes made
    // by the system.
    if (event->type() == QEvent::WindowStateChange)
        Q_EMIT m_bridge->fullScreenChanged(isFullScreen());
}

void PlayerWindow::keyPressEvent(QKeyEvent *event) {
    // The page has its own keys; these reach the window's native parts.
    if (event->key() == Qt::Key_Escape) {
        if (isFullScreen())
            toggleFullScreen();
        else
            close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PlayerWindow::closeEvent(QCloseEvent *event) {
    // Closing writes the position and clears the key, so later page reports match no lesson.
    // Bumping the generation drops any check or read still running.
    finishLesson();
    m_key.clear();
    ++m_generation;
    m_closed = true;
    QWidget::closeEvent(event);
}

} // namespace pexal
