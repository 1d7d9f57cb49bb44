// Which connection kinds the Linux monitor reports for a given set of
// interfaces (kernel view) or NetworkManager state.

#include "plugins/connectivity/connection_classification.h"

#include <QTest>
#include <linux/if_arp.h>

using namespace pexal;

// Registered so these structs can be used as QTest data columns and fetched with QFETCH.
Q_DECLARE_METATYPE(pexal::InterfaceDescription)
Q_DECLARE_METATYPE(pexal::ManagedNetworkState)

namespace {

// An interface that carries traffic: up, with carrier and a global address.
InterfaceDescription live(const QString &name, int hardwareType, const QString &linkKind = {}) {
    InterfaceDescription d;
    d.name = name;
    d.up = true;
    d.running = true;
    d.hardwareType = hardwareType;
    d.linkKind = linkKind;
    // The "link-local address only" row clears this flag to show that an interface without a
    // routable address drops out.
    d.routableAddress = true;
    return d;
}

// Ethernet framing with hasDevice set. The veth and bridge rows count as ethernet through their
// linkKind without hasDevice, while the dummy row has neither and gives other.
InterfaceDescription wiredPort(const QString &name = QStringLiteral("enp3s0")) {
    auto d = live(name, ARPHRD_ETHER);
    d.hasDevice = true;
    return d;
}

// Loopback stays up, running and routable, so the row proves that the loopback flag alone excludes
// it.
InterfaceDescription loopback() {
    auto d = live(QStringLiteral("lo"), ARPHRD_LOOPBACK);
    d.loopback = true;
    return d;
}

// A tun interface has no ARP hardware type; the tap row sets the same tunDevice flag on an
// Ethernet-framed link.
InterfaceDescription tun(const QString &name = QStringLiteral("tun0")) {
    auto d = live(name, ARPHRD_NONE, QStringLiteral("tun"));
    d.tunDevice = true;
    return d;
}

// Takes the description by value, applies the lambda and returns the changed copy, so a row can
// vary one field of a helper's result.
template <typename F> InterfaceDescription with(InterfaceDescription d, F change) {
    change(d);
    return d;
}

// The third value, 2, is what these rows treat as activated; the "still activating" row passes 1
// and expects that connection to be left out.
ManagedConnection activated(const QString &type, bool vpn = false) {
    return {type, vpn, 2};
}

} // namespace

class ConnectivityClassificationTest final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row pairs a list of kernel interfaces with the kind names expected after
    // classifyInterfaces and connectionKindNames.
    void kernelInterfaces_data() {
        using List = QList<InterfaceDescription>;
        QTest::addColumn<List>("interfaces");
        QTest::addColumn<QStringList>("kinds");

        const QStringList none{QStringLiteral("none")};
        const QStringList ethernet{QStringLiteral("ethernet")};

        // An empty input gives the single name "none", not an empty list.
        QTest::newRow("no interfaces") << List{} << none;
        QTest::newRow("loopback only, even with a global address") << List{loopback()} << none;
        QTest::newRow("wired port") << List{loopback(), wiredPort()} << ethernet;
        QTest::newRow("veth uplink of a namespace")
            << List{live(QStringLiteral("veth0"), ARPHRD_ETHER, QStringLiteral("veth"))} << ethernet;
        QTest::newRow("bridge over wired ports")
            << List{live(QStringLiteral("br0"), ARPHRD_ETHER, QStringLiteral("bridge"))} << ethernet;
        QTest::newRow("wifi by its wireless directory")
            << List{with(wiredPort(QStringLiteral("wlp2s0")), [](auto &d) { d.wireless = true; })}
            << QStringList{QStringLiteral("wifi")};
        QTest::newRow("wifi by its device type")
            << List{with(wiredPort(QStringLiteral("wlan0")),
                         [](auto &d) { d.deviceType = QStringLiteral("wlan"); })}
            << QStringList{QStringLiteral("wifi")};
        QTest::newRow("tun next to ethernet")
            << List{wiredPort(), tun()} << QStringList{QStringLiteral("ethernet"), QStringLiteral("vpn")};
        QTest::newRow("wireguard next to ethernet")
            << List{wiredPort(), live(QStringLiteral("wg0"), ARPHRD_NONE, QStringLiteral("wireguard"))}
            << QStringList{QStringLiteral("ethernet"), QStringLiteral("vpn")};
        // A tap device is Ethernet-framed but still a tunnel.
        QTest::newRow("tap is vpn, not ethernet")
            << List{with(live(QStringLiteral("tap0"), ARPHRD_ETHER, QStringLiteral("tun")),
                         [](auto &d) { d.tunDevice = true; })}
            << QStringList{QStringLiteral("vpn")};
        // Point-to-point links count as vpn.
        QTest::newRow("ppp") << List{live(QStringLiteral("ppp0"), ARPHRD_PPP, QStringLiteral("ppp"))}
                             << QStringList{QStringLiteral("vpn")};
        // Ethernet framing alone is not enough: an unrecognised linkKind without a device gives
        // other, not ethernet.
        QTest::newRow("unknown virtual ethernet device")
            << List{live(QStringLiteral("dummy0"), ARPHRD_ETHER, QStringLiteral("dummy"))}
            << QStringList{QStringLiteral("other")};
        // A GRE tunnel is reported as other rather than vpn.
        QTest::newRow("gre tunnel") << List{live(QStringLiteral("gre1"), ARPHRD_IPGRE, QStringLiteral("gre"))}
                                    << QStringList{QStringLiteral("other")};
        // deviceType decides mobile and bluetooth here, whatever the hardware type: ARPHRD_NONE
        // for wwan0 and ARPHRD_ETHER for bnep0.
        QTest::newRow("mobile broadband")
            << List{with(live(QStringLiteral("wwan0"), ARPHRD_NONE),
                         [](auto &d) { d.deviceType = QStringLiteral("wwan"); })}
            << QStringList{QStringLiteral("mobile")};
        QTest::newRow("bluetooth network")
            << List{with(live(QStringLiteral("bnep0"), ARPHRD_ETHER),
                         [](auto &d) { d.deviceType = QStringLiteral("bluetooth"); })}
            << QStringList{QStringLiteral("bluetooth")};

        // A link that is down drops out, while the live tun next to it still reports vpn.
        QTest::newRow("link down is ignored") << List{with(wiredPort(), [](auto &d) { d.up = false; }), tun()}
                                              << QStringList{QStringLiteral("vpn")};
        QTest::newRow("no carrier is ignored")
            << List{with(wiredPort(), [](auto &d) { d.running = false; })} << none;
        QTest::newRow("link-local address only is ignored")
            << List{with(wiredPort(), [](auto &d) { d.routableAddress = false; })} << none;
        // A default route stands in for a missing routable address.
        QTest::newRow("default route without an address counts") << List{with(wiredPort(), [](auto &d) {
            d.routableAddress = false;
            d.defaultRoute = true;
        })} << ethernet;
        // Five interfaces, with two wired ports and two tuns, yield three names. Each kind appears
        // once, in the fixed order wifi, ethernet, vpn, whatever the input order.
        QTest::newRow("sorted and without duplicates")
            << List{tun(), wiredPort(QStringLiteral("eth1")),
                    with(wiredPort(QStringLiteral("wlan0")), [](auto &d) { d.wireless = true; }),
                    wiredPort(QStringLiteral("eth0")), tun(QStringLiteral("tun1"))}
            << QStringList{QStringLiteral("wifi"), QStringLiteral("ethernet"), QStringLiteral("vpn")};
    }

    // The result is classified and then turned into names, so each row compares plain string
    // lists.
    void kernelInterfaces() {
        QFETCH(QList<InterfaceDescription>, interfaces);
        QFETCH(QStringList, kinds);
        QCOMPARE(connectionKindNames(classifyInterfaces(interfaces)), kinds);
    }

    void managedState_data() {
        using Connections = QList<ManagedConnection>;
        QTest::addColumn<ManagedNetworkState>("state");
        QTest::addColumn<QStringList>("kinds");

        // Named state values passed to the classifier. The rows expect disconnected and local to
        // give none, while site and global count as connected.
        constexpr unsigned disconnected = 20, local = 50, site = 60, global = 70;
        // Connection type strings in the NetworkManager form used by the wired and wireless rows.
        const QString wired = QStringLiteral("802-3-ethernet");
        const QString wifi = QStringLiteral("802-11-wireless");

        // The overall state outweighs the list: an activated wired connection under a disconnected
        // state still gives none.
        QTest::newRow("disconnected despite a listed connection")
            << ManagedNetworkState{disconnected, wired, Connections{activated(wired)}}
            << QStringList{QStringLiteral("none")};
        QTest::newRow("local only: no default route")
            << ManagedNetworkState{local, wired, Connections{activated(wired)}}
            << QStringList{QStringLiteral("none")};
        QTest::newRow("site connectivity counts")
            << ManagedNetworkState{site, wifi, Connections{activated(wifi)}}
            << QStringList{QStringLiteral("wifi")};
        // The vpn flag marks the plugin connection; ethernet still comes before vpn in the result.
        QTest::newRow("vpn plugin over ethernet")
            << ManagedNetworkState{global, wired,
                                   Connections{activated(wired), activated(QStringLiteral("vpn"), true)}}
            << QStringList{QStringLiteral("ethernet"), QStringLiteral("vpn")};
        // A wireguard type counts as vpn without the flag. Wifi still comes first although it is
        // listed second.
        QTest::newRow("wireguard over wifi")
            << ManagedNetworkState{global, wifi,
                                   Connections{activated(QStringLiteral("wireguard")), activated(wifi)}}
            << QStringList{QStringLiteral("wifi"), QStringLiteral("vpn")};
        QTest::newRow("a connection still activating does not count")
            << ManagedNetworkState{global, wired,
                                   Connections{activated(wired), ManagedConnection{wifi, false, 1}}}
            << QStringList{QStringLiteral("ethernet")};
        QTest::newRow("loopback is not a connection")
            << ManagedNetworkState{global, wifi,
                                   Connections{activated(QStringLiteral("loopback")), activated(wifi)}}
            << QStringList{QStringLiteral("wifi")};
        // With no connections listed, the primary type decides the kind; "gsm" maps to mobile.
        QTest::newRow("nothing activated yet: the primary type tells")
            << ManagedNetworkState{global, QStringLiteral("gsm"), Connections{}}
            << QStringList{QStringLiteral("mobile")};
        // A type the classifier does not recognise gives other.
        QTest::newRow("unknown type")
            << ManagedNetworkState{global, QStringLiteral("generic"),
                                   Connections{activated(QStringLiteral("generic"))}}
            << QStringList{QStringLiteral("other")};
        QTest::newRow("bluetooth tethering")
            << ManagedNetworkState{global, QStringLiteral("bluetooth"),
                                   Connections{activated(QStringLiteral("bluetooth"))}}
            << QStringList{QStringLiteral("bluetooth")};
    }

    // Same comparison as for kernel interfaces, but through classifyManagedState.
    void managedState() {
        QFETCH(ManagedNetworkState, state);
        QFETCH(QStringList, kinds);
        QCOMPARE(connectionKindNames(classifyManagedState(state)), kinds);
    }
};

QTEST_GUILESS_MAIN(ConnectivityClassificationTest)
#include "connectivity_classification_test.moc"
