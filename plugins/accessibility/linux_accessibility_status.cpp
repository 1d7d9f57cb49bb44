/*
 * Tracks whether assistive technology is on by reading the accessibility bus launcher's status
 * properties over the session bus. It then follows the launcher's change signals and reads again
 * whenever the launcher registers anew. Reads are asynchronous and numbered; a change signal marks
 * every read begun before it as stale, so an older GetAll answer cannot overwrite newer values.
 * apply emits changed only when the combined state differs from the last one.
 */
#include "plugins/accessibility/linux_accessibility_status.h"

#include "runtime/async.h"

#include <QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QPointer>

namespace pexal {

namespace {
const QString busService = QStringLiteral("org.a11y.Bus");
const QString busPath = QStringLiteral("/org/a11y/bus");
const QString statusInterface = QStringLiteral("org.a11y.Status");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString isEnabledKey = QStringLiteral("IsEnabled");
const QString screenReaderKey = QStringLiteral("ScreenReaderEnabled");
// The launcher answers at once; a hung one must not keep the answer open.
constexpr int readLimitMs = 2000;
} // namespace

LinuxAccessibilityStatus::LinuxAccessibilityStatus(QObject *parent) : AccessibilityStatus(parent) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Without a session bus the state becomes a definite off rather than staying unknown.
        apply(false);
        return;
    }
    bus.connect(busService, busPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    // An assistive tool started later brings the launcher up with it.
    m_watcher = new QDBusServiceWatcher(busService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            [this, bus] { runDetached(readStatus(bus)); });
    runDetached(readStatus(bus));
}

QCoro::Task<> LinuxAccessibilityStatus::readStatus(QDBusConnection bus) {
    // The object may be destroyed while the call is awaited; every later access goes through this
    // guard.
    QPointer<LinuxAccessibilityStatus> self(this);
    const quint64 read = ++m_reads;
    auto message = QDBusMessage::createMethodCall(busService, busPath, propertiesInterface, QStringLiteral("GetAll"));
    message << statusInterface;
    // Asking must not start the launcher: without one nothing listens.
    message.setAutoStartService(false);
    QDBusPendingCall call = bus.asyncCall(message, readLimitMs);
    auto waiting = qCoro(call).waitForFinished();
    const QDBusReply<QVariantMap> reply = co_await std::move(waiting);
    // Example: a read numbered 3 is discarded if a change signal arrived after it began, because
    // that signal set the last-change mark to at least 3.
    if (!self || self->m_readOfLastChange >= read)
        co_return;
    if (!reply.isValid()) {
        // No launcher (or a broken one): nothing reads the screen.
        if (!self->m_on)
            self->apply(false);
        co_return;
    }
    const QVariantMap values = reply.value();
    self->m_isEnabled = values.value(isEnabledKey).toBool();
    self->m_screenReaderEnabled = values.value(screenReaderKey).toBool();
    self->apply(self->m_isEnabled || self->m_screenReaderEnabled);
}

void LinuxAccessibilityStatus::onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                                   const QStringList &) {
    if (interface != statusInterface)
        return;
    m_readOfLastChange = m_reads;
    if (changed.contains(isEnabledKey))
        m_isEnabled = changed.value(isEnabledKey).toBool();
    if (changed.contains(screenReaderKey))
        m_screenReaderEnabled = changed.value(screenReaderKey).toBool();
    apply(m_isEnabled || m_screenReaderEnabled);
}

void LinuxAccessibilityStatus::apply(bool on) {
    // The first apply always emits, because an empty optional never equals true or false.
    if (m_on == on)
        return;
    m_on = on;
    Q_EMIT changed(on);
}

} // namespace pexal
