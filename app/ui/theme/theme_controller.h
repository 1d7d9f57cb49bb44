#pragma once

#include "app/ui/theme/app_theme.h"

#include <QObject>
#include <QVariantAnimation>

#include <chrono>
#include <functional>

namespace pexal {

// Follows the OS appearance and hands out the active theme. A change of
// appearance moves between the two themes over `transition`.
class ThemeController final : public QObject {
    Q_OBJECT
public:
    ThemeController(AppTheme light, AppTheme dark, std::chrono::milliseconds transition, QObject *parent = nullptr);

    const AppTheme &current() const { return m_current; }
    bool isDark() const { return m_dark; }
    // Switches to the given appearance (the OS appearance is followed already).
    void setDark(bool dark);

Q_SIGNALS:
    // Emitted for every animation frame and once at the end of a change.
    void themeChanged(const pexal::AppTheme &theme);
    // Emitted once per change of appearance, when it starts.
    void brightnessChanged(bool dark);

private:
    AppTheme m_light;
    AppTheme m_dark_theme;
    AppTheme m_current;
    AppTheme m_from;
    bool m_dark = false;
    QVariantAnimation m_animation;
};

} // namespace pexal
