#include "app/ui/my_app.h"

#include "app/lessons/lesson_library.h"
#include "app/ui/components/lesson_windows.h"
#include "app/ui/components/web_engine_profile.h"
#include "app/ui/pages/home_page.h"
#include "app/ui/pages/splash_page.h"
#include "app/ui/theme/theme_controller.h"

#include "runtime/startup_trace.h"

#include <QApplication>
#include <QEvent>
#include <QLocale>
#include <QStackedLayout>

#include <utility>

namespace pexal {

MyApp::MyApp(QString appUrl, const Timing &timing, QWidget *parent)
    : QWidget(parent), m_appUrl(std::move(appUrl)), m_timing(timing),
      m_themes(new ThemeController(withAppBarStyle(lightTheme()), withAppBarStyle(darkTheme()),
                                   timing.themeTransition, this)),
      m_lessons(new LessonWindows(new LessonLibrary(timing, this), m_themes, this)),
      m_screens(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("pexalScreen"));
    setAttribute(Qt::WA_StyledBackground);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Every native screen and dialog reads right to left, whatever the locale.
    QApplication::setLayoutDirection(Qt::RightToLeft);
    setLayoutDirection(Qt::RightToLeft);
    setFont(appFont());
    QApplication::setFont(appFont());

    connect(m_themes, &ThemeController::themeChanged, this, &MyApp::applyTheme);
    connect(m_themes, &ThemeController::brightnessChanged, this, &MyApp::rebuildFrame);
    applyTheme(m_themes->current());

    // The downloads window opens on the host's request (a launch with
    // --downloads) whatever the screen shown.
    m_lessons->library()->listenToHost();

    if (startupTraceEnabled())
        QCoreApplication::instance()->installEventFilter(this);
    auto *splash = new SplashPage([this](const HomePageInputs &inputs) { openHome(inputs); }, m_timing, this);
    // Once the splash is on screen the web engine starts its processes, so
    // its start-up runs while the splash gathers its values instead of after
    // them. Starting it holds this thread for a few hundred milliseconds, so
    // not before the splash has been drawn; a splash that is never drawn
    // leaves it to the home page.
    connect(splash, &SplashPage::firstFrameDrawn, this, [] { prewarmWebEngine(); }, Qt::QueuedConnection);
    replaceScreen(splash);
}

void MyApp::replaceScreen(QWidget *next) {
    QWidget *previous = currentScreen();
    m_screens->addWidget(next);
    m_screens->setCurrentWidget(next);
    if (previous) {
        m_screens->removeWidget(previous);
        previous->deleteLater();
    }
    applyTheme(m_themes->current());
}

QWidget *MyApp::currentScreen() const { return m_screens->currentWidget(); }

void MyApp::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    rebuildFrame();
}

bool MyApp::eventFilter(QObject *watched, QEvent *event) {
    // The first frame of the application's own screen: the first paint of any
    // widget inside it (the splash, or the home page when the splash was
    // replaced before it was drawn).
    if (event->type() == QEvent::Paint && !m_painted && watched->isWidgetType() &&
        (watched == this || isAncestorOf(static_cast<QWidget *>(watched)))) {
        m_painted = true;
        startupTraceMark("first-frame");
        QCoreApplication::instance()->removeEventFilter(this);
    }
    return QWidget::eventFilter(watched, event);
}

void MyApp::applyTheme(const AppTheme &theme) {
    setPalette(paletteFor(theme));
    // Setting a sheet polishes the whole tree again, even the same sheet: a
    // new screen gets the sheet from this widget without it.
    if (const QString sheet = styleSheetFor(theme); sheet != styleSheet())
        setStyleSheet(sheet);
    if (auto *splash = qobject_cast<SplashPage *>(currentScreen()))
        splash->setAccentColor(theme.accent);
}

void MyApp::rebuildFrame() { updateSystemUI(m_themes->isDark()); }

void MyApp::updateSystemUI(bool isDark) {
    // Desktop windows have no system status or navigation bars to restyle; the
    // window frame follows the OS theme by itself.
    Q_UNUSED(isDark);
}

void MyApp::openHome(const HomePageInputs &inputs) { replaceScreen(new HomePage(inputs, m_appUrl, m_timing, this)); }

} // namespace pexal
