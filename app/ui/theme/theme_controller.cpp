/*
 * Holds the active theme, starting from the OS appearance, and animates toward the other theme
 * whenever setDark changes the appearance, whether it is called by the appearance service or
 * directly.
 */
#include "app/ui/theme/theme_controller.h"

#include "runtime/platform_services.h"

namespace pexal {

ThemeController::ThemeController(AppTheme light, AppTheme dark, std::chrono::milliseconds transition,
                                 QObject *parent)
    : QObject(parent), m_light(light), m_dark_theme(dark) {
    const auto appearance = services().appearance;
    // With no appearance service the controller starts light and nothing from the OS switches it.
    m_dark = appearance && appearance->isDark();
    m_current = m_dark ? m_dark_theme : m_light;
    m_animation.setDuration(static_cast<int>(transition.count()));
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setEasingCurve(QEasingCurve::InOutCubic);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Each frame blends from the theme captured at the switch; finished then sets the exact
        // target theme.
        m_current = interpolate(m_from, m_dark ? m_dark_theme : m_light, value.toDouble());
        Q_EMIT themeChanged(m_current);
    });
    connect(&m_animation, &QVariantAnimation::finished, this, [this] {
        m_current = m_dark ? m_dark_theme : m_light;
        Q_EMIT themeChanged(m_current);
    });
    if (appearance)
        connect(appearance.get(), &AppearanceService::changed, this, &ThemeController::setDark);
}

void ThemeController::setDark(bool dark) {
    if (dark == m_dark)
        return;
    m_dark = dark;
    // A repeated value returned early with no signals. Starting from m_current lets a reversal
    // mid-animation continue from the colours on screen.
    m_from = m_current;
    m_animation.stop();
    Q_EMIT brightnessChanged(dark);
    // A zero transition switches at once, with a single themeChanged.
    if (m_animation.duration() <= 0) {
        m_current = dark ? m_dark_theme : m_light;
        Q_EMIT themeChanged(m_current);
        return;
    }
    m_animation.start();
}

} // namespace pexal
