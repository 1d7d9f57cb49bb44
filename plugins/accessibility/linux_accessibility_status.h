#pragma once

#include "runtime/platform_services.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QVariantMap>

class QDBusServiceWatcher;

namespace pexal {

// The desktop's accessibility status as the AT-SPI bus launcher publishes it
// on the session bus (org.a11y.Bus, /org/a11y/bus, interface org.a11y.Status):
// on when IsEnabled or ScreenReaderEnabled is true. The launcher is never
// started from here: a desktop without one runs no assistive technology, and
// one started later (with an assistive tool) is noticed and read then.
class LinuxAccessibilityStatus final : public AccessibilityStatus {
    Q_OBJECT
public:
    explicit LinuxAccessibilityStatus(QObject *parent = nullptr);
    std::optional<bool> isOn() const override { return m_on; }

private Q_SLOTS:
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    QCoro::Task<> readStatus(QDBusConnection bus);
    void apply(bool on);

    std::optional<bool> m_on;
    bool m_isEnabled = false;
    bool m_screenReaderEnabled = false;
    // Reads started so far; an answer to an older one than the last change
    // heard is stale.
    quint64 m_reads = 0;
    quint64 m_readOfLastChange = 0;
    QDBusServiceWatcher *m_watcher = nullptr;
};

} // namespace pexal
