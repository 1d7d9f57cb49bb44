#pragma once

#include "app/common/timing.h"
#include "app/common/webview_query_parameters.h"
#include "app/ui/theme/app_theme.h"

#include <QWidget>

class QStackedLayout;

namespace pexal {

class LessonWindows;
class ThemeController;

// The root application: themes that follow the OS appearance, every screen
// laid out right to left, the splash first and then the home page.
class MyApp final : public QWidget {
    Q_OBJECT
public:
    explicit MyApp(QString appUrl, const Timing &timing = Timing::product(), QWidget *parent = nullptr);

    // Navigation with replacement: the current screen is removed, not kept below.
    void replaceScreen(QWidget *next);
    QWidget *currentScreen() const;
    ThemeController *themes() const { return m_themes; }
    // The downloads and player windows, which need no home page.
    LessonWindows *lessonWindows() const { return m_lessons; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyTheme(const AppTheme &theme);
    // Runs on every rebuild of the frame: window size or appearance changed.
    void rebuildFrame();
    void updateSystemUI(bool isDark);
    void openHome(const HomePageInputs &inputs);

    QString m_appUrl;
    Timing m_timing;
    ThemeController *m_themes;
    LessonWindows *m_lessons;
    QStackedLayout *m_screens;
    bool m_painted = false;
};

} // namespace pexal
