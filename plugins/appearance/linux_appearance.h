#pragma once

#include "runtime/platform_services.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusVariant>

namespace pexal {

// Light or dark, as the desktop says: the freedesktop settings portal's
// "color-scheme" (with change signals) when a portal runs; otherwise a GTK_THEME
// ending in ":dark", otherwise the lightness of the platform palette.
class LinuxAppearance final : public AppearanceService {
    Q_OBJECT
public:
    explicit LinuxAppearance(QObject *parent = nullptr);
    bool isDark() const override { return m_dark; }

private Q_SLOTS:
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    // Asks the portal once for the current scheme.
    QCoro::Task<> readColorScheme(QDBusConnection bus);
    void apply(bool dark);
    static bool fallbackIsDark();

    bool m_dark = false;
    // A change signal has arrived; the first Read's answer is then stale.
    bool m_changeHeard = false;
};

} // namespace pexal
