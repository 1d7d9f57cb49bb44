// The Linux connectivity monitor's NetworkManager backend over a real D-Bus
// daemon (the session bus the test runner provides), with a small stand-in
// that owns NetworkManager's name on its own connection and exports the
// properties the monitor reads. Covers NetworkManager appearing after start,
// property-change signals, and falling back to the kernel when it leaves.

#include "plugins/connectivity/connection_classification.h"
#include "plugins/connectivity/linux_connectivity_monitor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace pexal;

namespace {

constexpr int kWaitMs = 5000;
const QString managerService = QStringLiteral("org.freedesktop.NetworkManager");
const QString managerPath = QStringLiteral("/org/freedesktop/NetworkManager");

class FakeActiveConnection final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.Connection.Active")
    Q_PROPERTY(QString Type MEMBER type)
    Q_PROPERTY(bool Vpn MEMBER vpn)
    Q_PROPERTY(uint State MEMBER state)
public:
    QString type;
    bool vpn = false;
    uint state = 2; // activated
};

class FakeManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(uint State MEMBER state)
    Q_PROPERTY(QString PrimaryConnectionType MEMBER primaryConnectionType)
    Q_PROPERTY(QList<QDBusObjectPath> ActiveConnections MEMBER activeConnections)
public:
    uint state = 70; // connected, global
    QString primaryConnectionType;
    QList<QDBusObjectPath> activeConnections;
};

QStringList names(const QList<ConnectionKind> &kinds) {
    return connectionKindNames(kinds);
}

} // namespace

class ConnectivityNetworkManagerTest final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no D-Bus session bus (run under dbus-run-session)");
        m_fakeBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QDBusConnection::SessionBus, QStringLiteral("fake-network-manager")));
        QVERIFY(m_fakeBus->isConnected());
        QVERIFY(m_fakeBus->registerObject(managerPath, &m_manager, QDBusConnection::ExportAllProperties));
    }

    void cleanup() {
        if (!m_fakeBus)
            return;
        m_fakeBus->unregisterService(managerService);
        m_fakeBus->unregisterObject(managerPath, QDBusConnection::UnregisterTree);
        m_fakeBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-network-manager"));
    }

    void followsNetworkManagerWhileItRuns() {
        // What the kernel says on this machine, for comparison after the
        // fake leaves.
        LinuxConnectivityMonitor kernelOnly(std::nullopt);
        QVERIFY(kernelOnly.start());
        const QStringList kernelKinds = names(kernelOnly.currentKinds());

        LinuxConnectivityMonitor monitor(QDBusConnection::sessionBus());
        QSignalSpy changes(&monitor, &ConnectivityMonitor::changed);
        QVERIFY(monitor.start());
        QCOMPARE(monitor.source(), LinuxConnectivityMonitor::Source::Kernel);
        QCOMPARE(names(monitor.currentKinds()), kernelKinds);

        // NetworkManager starts after the monitor: a mobile connection, which
        // the kernel view here can never produce.
        addConnection(QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/1"),
                      QStringLiteral("gsm"));
        m_manager.primaryConnectionType = QStringLiteral("gsm");
        QVERIFY(m_fakeBus->registerService(managerService));
        QTRY_COMPARE_WITH_TIMEOUT(monitor.source(), LinuxConnectivityMonitor::Source::NetworkManager,
                                  kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(names(monitor.currentKinds()), QStringList{QStringLiteral("mobile")},
                                  kWaitMs);
        QCOMPARE(names(changes.last().at(0).value<QList<ConnectionKind>>()),
                 QStringList{QStringLiteral("mobile")});

        // A VPN comes up on top.
        addConnection(QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/2"),
                      QStringLiteral("vpn"), true);
        announce({{QStringLiteral("ActiveConnections"), QVariant::fromValue(m_manager.activeConnections)}});
        QTRY_COMPARE_WITH_TIMEOUT(names(monitor.currentKinds()), (QStringList{"mobile", "vpn"}), kWaitMs);

        // Losing the default route means offline, whatever is still listed.
        m_manager.state = 50;
        announce({{QStringLiteral("State"), 50u}});
        QTRY_COMPARE_WITH_TIMEOUT(names(monitor.currentKinds()), QStringList{QStringLiteral("none")},
                                  kWaitMs);

        // One report each: the kernel's at start, then mobile, mobile with VPN
        // and offline; none of them repeats its predecessor.
        QCOMPARE(changes.size(), 4);
        for (int i = 1; i < changes.size(); ++i)
            QVERIFY(names(changes.at(i).at(0).value<QList<ConnectionKind>>()) !=
                    names(changes.at(i - 1).at(0).value<QList<ConnectionKind>>()));

        // NetworkManager leaves: the kernel answers again.
        QVERIFY(m_fakeBus->unregisterService(managerService));
        QTRY_COMPARE_WITH_TIMEOUT(monitor.source(), LinuxConnectivityMonitor::Source::Kernel, kWaitMs);
        QCOMPARE(names(monitor.currentKinds()), kernelKinds);
    }

private:
    void addConnection(const QString &path, const QString &type, bool vpn = false) {
        auto connection = std::make_unique<FakeActiveConnection>();
        connection->type = type;
        connection->vpn = vpn;
        QVERIFY(m_fakeBus->registerObject(path, connection.get(), QDBusConnection::ExportAllProperties));
        m_manager.activeConnections.append(QDBusObjectPath(path));
        m_connections.push_back(std::move(connection));
    }

    void announce(const QVariantMap &changed) {
        auto signal =
            QDBusMessage::createSignal(managerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("PropertiesChanged"));
        signal << managerService << changed << QStringList();
        QVERIFY(m_fakeBus->send(signal));
    }

    std::unique_ptr<QDBusConnection> m_fakeBus;
    FakeManager m_manager;
    std::vector<std::unique_ptr<FakeActiveConnection>> m_connections;
};

QTEST_GUILESS_MAIN(ConnectivityNetworkManagerTest)
#include "connectivity_network_manager_test.moc"
