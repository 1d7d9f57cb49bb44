/*
 * Shows desktop notifications through the session bus's notification service and runs a caller's
 * callback when the user activates one. isAvailable asks the bus whether the service has an owner
 * or can be started by activation, and caches the answer until a service watcher sees the owner
 * change. show sends Notify asynchronously; once the reply gives the notification id, it stores
 * the callback under that id. The ActionInvoked and NotificationClosed signals, subscribed once by
 * listen, then run or discard that callback.
 */
#include "plugins/push_messaging/linux_desktop_notifier.h"

#include "runtime/log_categories.h"

#include <QDBusConnection>
#include <QCoroDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMessage>
#include <QPointer>

namespace pexal::push {

namespace {
constexpr char service[] = "org.freedesktop.Notifications";
constexpr char path[] = "/org/freedesktop/Notifications";
constexpr char interface[] = "org.freedesktop.Notifications";
constexpr char busService[] = "org.freedesktop.DBus";
constexpr char busPath[] = "/org/freedesktop/DBus";
constexpr char busInterface[] = "org.freedesktop.DBus";
// Keeps one notification's callbacks from piling up when the service never
// reports its end.
constexpr qsizetype maxPending = 64;
} // namespace

LinuxDesktopNotifier::LinuxDesktopNotifier(QString applicationName, QObject *parent)
    : QObject(parent), m_applicationName(std::move(applicationName)) {}

// Created once; every owner change clears the cached answer and bumps m_ownerChanges, so an
// isAvailable still waiting on the bus can tell its result is outdated.
void LinuxDesktopNotifier::watch() {
    if (m_watcher)
        return;
    m_watcher = new QDBusServiceWatcher(QLatin1String(service), QDBusConnection::sessionBus(),
                                        QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        m_available.reset();
        ++m_ownerChanges;
    });
}

QCoro::Task<bool> LinuxDesktopNotifier::isAvailable() {
    QPointer<LinuxDesktopNotifier> self(this);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus connection the answer is false and nothing is cached.
    if (!bus.isConnected())
        co_return false;
    watch();
    if (m_available)
        co_return *m_available;
    const quint64 ownerChanges = m_ownerChanges;

    // Running now, or started by the bus on the first call.
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(QLatin1String(busService), QLatin1String(busPath),
                                                           QLatin1String(busInterface), QStringLiteral("NameHasOwner"));
    hasOwner << QString::fromLatin1(service);
    const QDBusPendingCall ownerCall = bus.asyncCall(hasOwner);
    const QDBusMessage ownerReply = co_await ownerCall;
    if (!self)
        co_return false;
    bool available = ownerReply.type() == QDBusMessage::ReplyMessage && ownerReply.arguments().value(0).toBool();
    // A service that is not running can still be started by the bus, so its name among the
    // activatable names also counts as available.
    if (!available) {
        const QDBusMessage list = QDBusMessage::createMethodCall(QLatin1String(busService), QLatin1String(busPath),
                                                                 QLatin1String(busInterface),
                                                                 QStringLiteral("ListActivatableNames"));
        const QDBusPendingCall listCall = bus.asyncCall(list);
        const QDBusMessage listReply = co_await listCall;
        if (!self)
            co_return false;
        available = listReply.type() == QDBusMessage::ReplyMessage &&
                    listReply.arguments().value(0).toStringList().contains(QLatin1String(service));
    }
    // An owner change while asking makes the answer stale: it is given but not kept.
    if (ownerChanges == m_ownerChanges)
        m_available = available;
    co_return available;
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
    // Notify's arguments in order: application name, replaces id 0 (a new notification), no icon,
    // title, body, an action list of key/label pairs holding only the default action, no hints,
    // and timeout -1, which leaves expiry to the server.
    call << m_applicationName << uint(0) << QString() << title << body
         << QStringList{QStringLiteral("default"), QStringLiteral("باز کردن")} << QVariantMap() << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    QPointer<LinuxDesktopNotifier> self(this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [self, activated = std::move(activated)](QDBusPendingCallWatcher *finished) {
                // The watcher is released on every path, including when the notifier is already
                // gone.
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (!self)
                    return;
                if (reply.isError()) {
                    qCInfo(lcPush).noquote() << "The notification could not be shown:" << reply.error().message();
                    return;
                }
                // At 64 entries one is evicted before inserting; QHash's begin is whichever entry
                // iterates first, not necessarily the oldest.
                if (self->m_pending.size() >= maxPending)
                    self->m_pending.erase(self->m_pending.begin());
                self->m_pending.insert(reply.value(), activated);
            });
}

void LinuxDesktopNotifier::onActionInvoked(uint id, const QString &action) {
    if (action != QLatin1String("default"))
        return;
    // take removes the entry, so a callback runs at most once, and ids from other applications
    // find nothing.
    const std::function<void()> activated = m_pending.take(id);
    if (activated)
        activated();
}

// A closed notification can no longer be activated, so its callback is discarded.
void LinuxDesktopNotifier::onClosed(uint id, uint) { m_pending.remove(id); }

} // namespace pexal::push
