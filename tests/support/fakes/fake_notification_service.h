/*
 * Stands in for the desktop notification service on the session bus. start() opens a separate
 * session-bus connection named "fake-notifications", exports this object's slots and signals at
 * the standard path and claims the service name, so code under test reaches Notify and
 * GetCapabilities as it would the real service. Notify records each request in `shown`, and
 * invoke() sends ActionInvoked on the same connection, as the service does when an action is
 * pressed. stop() undoes start().
 */
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace pexal::test {

// What the notification service was asked to show, and a way to press its
// "default" action.
class FakeNotificationService final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        uint id;
        QString summary;
        QString body;
        QStringList actions;
    };
    QList<Shown> shown;
    // What the service says it can do ("body-markup": it reads markup in bodies).
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

    bool start() {
        m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications"));
        return m_bus.isConnected() &&
               m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    void stop() {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }
    void invoke(uint id, const QString &action) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << action;
        m_bus.send(signal);
    }

public Q_SLOTS:
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int) {
        // Ids are taken from the list size before the append, so the first notification gets 1,
        // the second 2, and an id is never 0.
        const uint id = uint(shown.size() + 1);
        shown.append({id, summary, body, actions});
        return id;
    }
    QStringList GetCapabilities() { return capabilities; }

private:
    // Built with an empty name and unconnected until start() replaces it with the named
    // connection.
    QDBusConnection m_bus{QString()};
};

} // namespace pexal::test
