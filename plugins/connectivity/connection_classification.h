#pragma once

// Turning what Linux knows about the network into connection kinds. Pure
// functions over plain descriptions, so the rules are tested without a network.

#include "runtime/platform_services.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace pexal {

// One network interface as the kernel (rtnetlink) and sysfs describe it.
struct InterfaceDescription {
    QString name;
    bool up = false;      // IFF_UP: switched on by the administrator
    bool running = false; // IFF_RUNNING: carrier present, operationally up
    bool loopback = false;
    int hardwareType = 0;         // ARPHRD_*
    QString linkKind;             // IFLA_INFO_KIND: "tun", "wireguard", "veth", ...
    QString deviceType;           // DEVTYPE from sysfs uevent: "wlan", "wwan", "bluetooth", ...
    bool wireless = false;        // sysfs "wireless" or "phy80211" present
    bool hasDevice = false;       // sysfs "device": backed by hardware
    bool tunDevice = false;       // sysfs "tun_flags" present
    bool routableAddress = false; // an address wider than link scope
    bool defaultRoute = false;    // a default route leaves through it
};

// The kinds of the interfaces that carry traffic beyond the link: up, running
// and with a routable address or a default route. Loopback never counts.
// Sorted, no duplicates; [None] when nothing qualifies.
QList<ConnectionKind> classifyInterfaces(const QList<InterfaceDescription> &interfaces);

// What NetworkManager tells about one active connection.
struct ManagedConnection {
    QString type; // connection type: "802-11-wireless", "802-3-ethernet", "vpn", ...
    bool vpn = false;
    unsigned state = 0; // NM_ACTIVE_CONNECTION_STATE_*
};

struct ManagedNetworkState {
    unsigned state = 0; // NM_STATE_*
    QString primaryConnectionType;
    QList<ManagedConnection> activeConnections;
};

// Offline unless NetworkManager has at least a default route (site or global
// connectivity); otherwise the kinds of the activated connections.
QList<ConnectionKind> classifyManagedState(const ManagedNetworkState &state);

// Lower-case names for logs and tests: "none", "wifi", "ethernet", ...
QString connectionKindName(ConnectionKind kind);
QStringList connectionKindNames(const QList<ConnectionKind> &kinds);

} // namespace pexal
