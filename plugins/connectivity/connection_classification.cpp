/*
 * Turns two views of the network, per-interface descriptions and NetworkManager's state, into the
 * list of connection kinds in use. Both classifiers end in normalized, so callers get a sorted
 * list without repeats that is never empty and holds None only when nothing else is present.
 * connectionKindName and connectionKindNames give lowercase names for the kinds, keeping the
 * list's order.
 */
#include "plugins/connectivity/connection_classification.h"

#include <algorithm>
#include <linux/if_arp.h>
#include <optional>

namespace pexal {

namespace {

#ifndef ARPHRD_RAWIP
// Defined here only when the system header lacks it, so that the mobile check in kindOf still
// compiles.
constexpr int ARPHRD_RAWIP = 519;
#endif

// Link kinds whose traffic is tunnelled to somewhere else.
bool isTunnelKind(const QString &kind) {
    // The lists are built once, on first use; lookups compare whole strings exactly.
    static const QStringList kinds{QStringLiteral("tun"),  QStringLiteral("wireguard"),
                                   QStringLiteral("ppp"),  QStringLiteral("vti"),
                                   QStringLiteral("vti6"), QStringLiteral("xfrm"),
                                   QStringLiteral("ovpn"), QStringLiteral("ovpn-dco")};
    return kinds.contains(kind);
}

// Software links that stand in for wired Ethernet: a container's or a
// namespace's uplink, bridges and bonds over real ports, VLANs.
bool isWiredKind(const QString &kind) {
    static const QStringList kinds{QStringLiteral("veth"),   QStringLiteral("bridge"),
                                   QStringLiteral("bond"),   QStringLiteral("team"),
                                   QStringLiteral("vlan"),   QStringLiteral("macvlan"),
                                   QStringLiteral("ipvlan"), QStringLiteral("macvtap")};
    return kinds.contains(kind);
}

bool isMobileKind(const QString &kind) {
    static const QStringList kinds{QStringLiteral("wwan"), QStringLiteral("rmnet"), QStringLiteral("qmimux")};
    return kinds.contains(kind);
}

// The first matching test decides, in the order Wi-Fi, mobile, Bluetooth, VPN, Ethernet. So a
// wireless flag wins over everything else, and a "wireguard" link is Vpn whatever its hardware
// type. A "veth" link with the Ethernet hardware type and no device is Ethernet, while an
// Ethernet-typed link with neither a device nor a wired kind falls to Other.
ConnectionKind kindOf(const InterfaceDescription &i) {
    if (i.wireless || i.deviceType == QLatin1String("wlan"))
        return ConnectionKind::Wifi;
    if (i.deviceType == QLatin1String("wwan") || i.hardwareType == ARPHRD_RAWIP || isMobileKind(i.linkKind))
        return ConnectionKind::Mobile;
    if (i.deviceType == QLatin1String("bluetooth"))
        return ConnectionKind::Bluetooth;
    // tap devices are Ethernet-framed, so the tun checks come before Ethernet.
    if (isTunnelKind(i.linkKind) || i.tunDevice || i.hardwareType == ARPHRD_PPP ||
        i.hardwareType == ARPHRD_NONE)
        return ConnectionKind::Vpn;
    if (i.hardwareType == ARPHRD_ETHER && (i.hasDevice || isWiredKind(i.linkKind)))
        return ConnectionKind::Ethernet;
    return ConnectionKind::Other;
}

// For example, {Wifi, None, Vpn, Wifi} is sorted by enum value, loses the repeated Wifi and then
// loses None because other kinds remain; an empty input becomes {None}.
QList<ConnectionKind> normalized(QList<ConnectionKind> kinds) {
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    if (kinds.size() > 1)
        kinds.removeAll(ConnectionKind::None);
    if (kinds.isEmpty())
        kinds.append(ConnectionKind::None);
    return kinds;
}

// NetworkManager's connection types.
std::optional<ConnectionKind> managedKind(const QString &type) {
    // Empty and "loopback" types give no kind, so they add nothing, and a type not in any list
    // gives Other; "pppoe" counts as wired.
    static const QStringList wifi{QStringLiteral("802-11-wireless"), QStringLiteral("wifi-p2p"),
                                  QStringLiteral("802-11-olpc-mesh")};
    static const QStringList wired{QStringLiteral("802-3-ethernet"), QStringLiteral("bridge"),
                                   QStringLiteral("bond"),           QStringLiteral("team"),
                                   QStringLiteral("vlan"),           QStringLiteral("veth"),
                                   QStringLiteral("macvlan"),        QStringLiteral("pppoe")};
    static const QStringList mobile{QStringLiteral("gsm"), QStringLiteral("cdma")};
    static const QStringList tunnel{QStringLiteral("vpn"), QStringLiteral("wireguard"),
                                    QStringLiteral("tun")};
    if (type.isEmpty() || type == QLatin1String("loopback"))
        return std::nullopt;
    if (wifi.contains(type))
        return ConnectionKind::Wifi;
    if (wired.contains(type))
        return ConnectionKind::Ethernet;
    if (mobile.contains(type))
        return ConnectionKind::Mobile;
    if (type == QLatin1String("bluetooth"))
        return ConnectionKind::Bluetooth;
    if (tunnel.contains(type))
        return ConnectionKind::Vpn;
    return ConnectionKind::Other;
}

constexpr unsigned managerConnectedSite = 60; // NM_STATE_CONNECTED_SITE
constexpr unsigned connectionActivated = 2;   // NM_ACTIVE_CONNECTION_STATE_ACTIVATED

} // namespace

// An interface counts only if it is not loopback, is both up and running, and has a routable
// address or a default route; with no such interface the result is {None}. Each counted interface
// adds one kind, and normalized merges the repeats.
QList<ConnectionKind> classifyInterfaces(const QList<InterfaceDescription> &interfaces) {
    QList<ConnectionKind> kinds;
    for (const auto &i : interfaces) {
        if (i.loopback || i.hardwareType == ARPHRD_LOOPBACK)
            continue;
        if (!i.up || !i.running || !(i.routableAddress || i.defaultRoute))
            continue;
        kinds.append(kindOf(i));
    }
    return normalized(kinds);
}

QList<ConnectionKind> classifyManagedState(const ManagedNetworkState &state) {
    // Below the connected-site state the answer is {None}, whatever connections are listed.
    if (state.state < managerConnectedSite)
        return {ConnectionKind::None};
    QList<ConnectionKind> kinds;
    for (const auto &c : state.activeConnections) {
        if (c.state != connectionActivated)
            continue;
        // The vpn flag wins over the connection's type; connections that are not activated, and
        // loopback or untyped ones, add nothing.
        if (c.vpn) {
            kinds.append(ConnectionKind::Vpn);
        } else if (auto kind = managedKind(c.type)) {
            kinds.append(*kind);
        }
    }
    // Connected, yet no activated connection we could name (for instance one
    // that activated between two reads): the primary connection still tells.
    if (kinds.isEmpty())
        kinds.append(managedKind(state.primaryConnectionType).value_or(ConnectionKind::Other));
    return normalized(kinds);
}

QString connectionKindName(ConnectionKind kind) {
    switch (kind) {
    case ConnectionKind::None:
        return QStringLiteral("none");
    case ConnectionKind::Wifi:
        return QStringLiteral("wifi");
    case ConnectionKind::Ethernet:
        return QStringLiteral("ethernet");
    case ConnectionKind::Mobile:
        return QStringLiteral("mobile");
    case ConnectionKind::Bluetooth:
        return QStringLiteral("bluetooth");
    case ConnectionKind::Satellite:
        return QStringLiteral("satellite");
    case ConnectionKind::Vpn:
        return QStringLiteral("vpn");
    case ConnectionKind::Other:
        return QStringLiteral("other");
    }
    // Reached only for a value outside the enumerators the switch lists.
    return QStringLiteral("other");
}

// Gives one name per entry, in the same order; repeats in the input are kept.
QStringList connectionKindNames(const QList<ConnectionKind> &kinds) {
    QStringList names;
    for (auto kind : kinds)
        names.append(connectionKindName(kind));
    return names;
}

} // namespace pexal
