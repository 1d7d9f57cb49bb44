/*
 * Reports whether a credential daemon can serve this session. It first asks the session bus
 * whether any known daemon name is owned, then whether any can be activated. It returns false when
 * there is no session bus.
 */
#include "plugins/secure_store/credential_daemon.h"

#include <QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>

namespace pexal {




QCoro::Task<bool> credentialDaemonReachable() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        co_return false;
    static const QStringList daemons = {QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                                        QStringLiteral("org.kde.kwalletd5")};
    for (const QString &name : daemons) {
        // An invalid reply counts as "not owned", and the next name is tried.
        const QDBusReply<bool> owned = co_await bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), name);
        if (owned.isValid() && owned.value())
            co_return true;
    }
    // A daemon that is not running but is listed as activatable counts as reachable, since D-Bus
    // can start it when it is first called.
    const QDBusReply<QStringList> activatable =
        co_await bus.interface()->asyncCall(QStringLiteral("ListActivatableNames"));
    if (activatable.isValid())
        for (const QString &name : daemons)
            if (activatable.value().contains(name))
                co_return true;
    co_return false;
}

} // namespace pexal
