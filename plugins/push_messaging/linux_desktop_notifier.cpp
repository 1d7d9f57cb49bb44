#include "plugins/push_messaging/linux_desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMessage>
#include <QDebug>
#include <QPointer>

namespace pexal::push {

namespace {
constexpr char service[] = "org.freedesktop.Notifications";
constexpr char path[] = "/org/freedesktop/Notifications";
constexpr char interface[] = "org.freedesktop.Notifications";
// Keeps one notification's callbacks from piling up when the service never
// reports its end.
constexpr qsizetype maxPending = 64;
} // namespace

LinuxDesktopNotifier::LinuxDesktopNotifier(QString applicationName, QObject *parent)
    : QObject(parent), m_applicationName(std::move(applicationName)) {}

bool LinuxDesktopNotifier::isAvailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusConnectionInterface *busInterface = bus.interface();
    if (!busInterface)
        return false;
    if (busInterface->isServiceRegistered(QLatin1String(service)))
        return true;
    const QDBusReply<QStringList> activatable = busInterface->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(QLatin1String(service));
}

void LinuxDesktopNotifier::listen() {
    if (m_listening)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(QLatin1String(service), QLatin1String(path), QLatin1String(interface), QStringLiteral("ActionInvoked"),
                this, SLOT(onActionInvoked(uint, QString)));
    bus.connect(QLatin1String(service), QLatin1String(path), QLatin1String(interface),
                QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
    m_listening = true;
}

void LinuxDesktopNotifier::show(const QString &title, const QString &body, std::function<void()> activated) {
    listen();
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(service), QLatin1String(path),
                                                       QLatin1String(interface), QStringLiteral("Notify"));
    call << m_applicationName << uint(0) << QString() << title << body
         << QStringList{QStringLiteral("default"), QStringLiteral("باز کردن")} << QVariantMap() << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    QPointer<LinuxDesktopNotifier> self(this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [self, activated = std::move(activated)](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (!self)
                    return;
                if (reply.isError()) {
                    qInfo().noquote() << "Push messaging: the notification could not be shown:"
                                      << reply.error().message();
                    return;
                }
                if (self->m_pending.size() >= maxPending)
                    self->m_pending.erase(self->m_pending.begin());
                self->m_pending.insert(reply.value(), activated);
            });
}

void LinuxDesktopNotifier::onActionInvoked(uint id, const QString &action) {
    if (action != QLatin1String("default"))
        return;
    const std::function<void()> activated = m_pending.take(id);
    if (activated)
        activated();
}

void LinuxDesktopNotifier::onClosed(uint id, uint) { m_pending.remove(id); }

} // namespace pexal::push
