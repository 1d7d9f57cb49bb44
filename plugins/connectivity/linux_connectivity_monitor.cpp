/*
 * Keeps the list of connection kinds current from one of two sources: NetworkManager over D-Bus,
 * or the kernel's rtnetlink tables plus sysfs. On the kernel side a non-blocking socket joined to
 * the link, address and route groups only signals that something changed. Each evaluation then
 * opens a separate blocking socket, dumps links, addresses and default routes in that order,
 * merges them by interface index and classifies the result. On the NetworkManager side a service
 * watcher and signal subscriptions schedule coalesced refreshes, each a coroutine that reads the
 * manager's properties and then every active connection. m_source records which side answers:
 * NetworkManager's first valid answer takes over, and its disappearance or failure hands control
 * back to the kernel.
 */
#include "plugins/connectivity/linux_connectivity_monitor.h"

#include "plugins/connectivity/connection_classification.h"
#include "runtime/async.h"
#include "runtime/log_categories.h"

#include <QCoroDBusPendingCall>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace pexal {

namespace {

// The NetworkManager bus name, its root object path and the interface names; the properties
// interface serves both GetAll and PropertiesChanged.
const QString managerService = QStringLiteral("org.freedesktop.NetworkManager");
const QString managerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString managerInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString activeConnectionInterface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// Limit for each GetAll call in milliseconds, as asyncCall takes it; a call that runs out yields
// an invalid reply, handled like any other failure.
constexpr int managerCallTimeoutMs = 5000;

// ---- rtnetlink ------------------------------------------------------------

// Closes the descriptor when the scope ends.
class FdGuard {
public:
    // Takes ownership of fd, including a negative value from a failed socket call, which the
    // destructor leaves alone.
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Not copyable, so the descriptor is closed exactly once.
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads up to the first NUL or the end of the payload, whichever comes first, so an attribute
// without a terminator is still read within its bounds.
QString attributeText(const rtattr *a) {
    const auto *data = static_cast<const char *>(RTA_DATA(a));
    return QString::fromUtf8(data, qsizetype(strnlen(data, RTA_PAYLOAD(a))));
}

// NLMSG_OK without its comparison of the unsigned message length with the
// signed remainder: a whole header is left, and the message fits in what is left.
bool messageFits(const nlmsghdr *h, int remaining) {
    return remaining >= int(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= unsigned(remaining);
}

// Interrupted means the dump reached NLMSG_DONE, but some part of it carried NLM_F_DUMP_INTR
// because the tables changed while it was being built.
enum class DumpResult { Done, Interrupted, Failed };

// Formats errno as it is at the moment of the call, so it must run before anything else can
// overwrite errno; for this reason dump sets errno itself for netlink error answers.
QString systemError(const char *what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Asks for one rtnetlink dump and hands every answer to visit. The kernel
// answers at once from its own tables; the receive time limit only guards
// against a socket that never answers.
DumpResult dump(int fd, quint16 type, quint32 sequence, size_t payloadSize,
                const std::function<void(const nlmsghdr *)> &visit, QString &error) {
    // Header plus room for the request struct; value-initialization zeroes every field after the
    // family that the code does not set.
    struct {
        nlmsghdr header;
        char payload[64];
    } request{};
    // Only the header and payloadSize bytes are sent, e.g. 16 + 16 = 32 bytes for an ifinfomsg
    // request.
    request.header.nlmsg_len = NLMSG_LENGTH(payloadSize);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Answers carry this number, which the loop below uses to skip stray messages.
    request.header.nlmsg_seq = sequence;
    // ifinfomsg, ifaddrmsg and rtmsg all start with the address family.
    request.payload[0] = AF_UNSPEC;
    // Port id 0 addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) < 0) {
        error = systemError("netlink request");
        return DumpResult::Failed;
    }

    // Large enough for the biggest dump message the kernel builds (32 KiB).
    std::vector<char> storage(std::size_t{64} * 1024);
    char *buffer = storage.data();
    // Set by any part marked NLM_F_DUMP_INTR; reading still continues until NLMSG_DONE, so nothing
    // of this dump is left in the socket.
    bool interrupted = false;
    // A dump of even thousands of interfaces takes far fewer reads than this.
    for (int reads = 0; reads < 100000; ++reads) {
        iovec io{buffer, storage.size()};
        sockaddr_nl from{};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        // Blocks until data arrives or the caller's SO_RCVTIMEO limit runs out; a timeout comes
        // back as an error and ends the dump as Failed.
        const ssize_t length = ::recvmsg(fd, &message, 0);
        if (length < 0) {
            // An interrupted read is retried and counts toward the read cap.
            if (errno == EINTR)
                continue;
            error = systemError("netlink answer");
            return DumpResult::Failed;
        }
        // MSG_TRUNC means a message did not fit the buffer and its rest is lost, so the dump is
        // given up.
        if (message.msg_flags & MSG_TRUNC) {
            error = QStringLiteral("netlink answer truncated");
            return DumpResult::Failed;
        }
        // Only the kernel, at port 0, sends dump answers; a message from any other port is
        // skipped.
        if (from.nl_pid != 0)
            continue;
        // NLMSG_NEXT shrinks remaining by each aligned message length, which ends the inner loop
        // at the end of this read.
        int remaining = int(length);
        for (auto *h = reinterpret_cast<const nlmsghdr *>(buffer); messageFits(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            // A leftover answer to an earlier request carries an older sequence number and is
            // ignored.
            if (h->nlmsg_seq != sequence)
                continue;
            if (h->nlmsg_flags & NLM_F_DUMP_INTR)
                interrupted = true;
            // A multi-part dump spans several reads before DONE appears.
            if (h->nlmsg_type == NLMSG_DONE)
                return interrupted ? DumpResult::Interrupted : DumpResult::Done;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *answer = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                // The kernel puts a negative errno in nlmsgerr, e.g. -EPERM becomes EPERM; an
                // error message too short to hold the struct is reported as EPROTO.
                errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -answer->error : EPROTO;
                error = systemError("netlink dump");
                return DumpResult::Failed;
            }
            // Every other message of this sequence goes to the caller, which filters it by type
            // and length.
            visit(h);
        }
    }
    // Reached only after 100000 reads without DONE.
    error = QStringLiteral("netlink dump did not end");
    return DumpResult::Failed;
}

// A dump that changed while the kernel produced it is asked for again.
bool dumpConsistent(int fd, quint16 type, quint32 &sequence, size_t payloadSize,
                    const std::function<void()> &reset, const std::function<void(const nlmsghdr *)> &visit,
                    QString &error) {
    // Up to five tries, each clearing what the previous one collected and using a new sequence
    // number. The caller's three dumps share sequence, so without retries links, addresses and
    // routes use 1, 2 and 3.
    for (int attempt = 0; attempt < 5; ++attempt) {
        reset();
        switch (dump(fd, type, ++sequence, payloadSize, visit, error)) {
        case DumpResult::Done:
            return true;
        case DumpResult::Interrupted:
            continue;
        case DumpResult::Failed:
            return false;
        }
    }
    error = QStringLiteral("netlink dump kept changing");
    return false;
}

// Fills the sysfs fields from /sys/class/net/<name>; a missing file leaves its field false or
// empty.
void readSysfs(InterfaceDescription &i) {
    const QString base = QStringLiteral("/sys/class/net/") + i.name;
    i.wireless = QFileInfo::exists(base + QStringLiteral("/wireless")) ||
                 QFileInfo::exists(base + QStringLiteral("/phy80211"));
    i.hasDevice = QFileInfo::exists(base + QStringLiteral("/device"));
    i.tunDevice = QFileInfo::exists(base + QStringLiteral("/tun_flags"));
    QFile uevent(base + QStringLiteral("/uevent"));
    if (uevent.open(QIODevice::ReadOnly)) {
        // At most 16 KiB of uevent is read; if several DEVTYPE lines appear the last one wins, and
        // mid(8) skips the eight characters of "DEVTYPE=".
        const auto lines = uevent.read(qint64{16} * 1024).split('\n');
        for (const auto &line : lines) {
            if (line.startsWith("DEVTYPE="))
                i.deviceType = QString::fromUtf8(line.mid(8)).trimmed();
        }
    }
}

// The kernel's links in its order, by index: flags, hardware type, name and
// link kind.
struct Links {
    // order holds each index at its first appearance; a repeated index overwrites its description
    // in byIndex without moving in order.
    QHash<int, InterfaceDescription> byIndex;
    QList<int> order;
};

Expected<Links> readLinks(int fd, quint32 &sequence) {
    QString error;
    Links links;
    QHash<int, InterfaceDescription> &byIndex = links.byIndex;
    QList<int> &order = links.order;
    const bool read = dumpConsistent(
        fd, RTM_GETLINK, sequence, sizeof(ifinfomsg),
        [&] {
            // Both are cleared before every attempt, so a retried dump does not add links twice.
            byIndex.clear();
            order.clear();
        },
        [&](const nlmsghdr *h) {
            // A message too short to hold an ifinfomsg is skipped before any of its fields are
            // read.
            if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                return;
            const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
            InterfaceDescription d;
            d.up = info->ifi_flags & IFF_UP;
            d.running = info->ifi_flags & IFF_RUNNING;
            d.loopback = info->ifi_flags & IFF_LOOPBACK;
            d.hardwareType = info->ifi_type;
            int length = int(IFLA_PAYLOAD(h));
            for (auto *a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                // NLA_TYPE_MASK strips the nested and byte-order flag bits, so the comparison sees
                // the plain attribute type.
                const int attribute = a->rta_type & NLA_TYPE_MASK;
                if (attribute == IFLA_IFNAME) {
                    d.name = attributeText(a);
                } else if (attribute == IFLA_LINKINFO) {
                    // IFLA_LINKINFO nests further attributes; only IFLA_INFO_KIND, such as
                    // "wireguard", is taken from them.
                    int nestedLength = int(RTA_PAYLOAD(a));
                    for (auto *n = static_cast<rtattr *>(RTA_DATA(a)); RTA_OK(n, nestedLength);
                         n = RTA_NEXT(n, nestedLength)) {
                        if ((n->rta_type & NLA_TYPE_MASK) == IFLA_INFO_KIND)
                            d.linkKind = attributeText(n);
                    }
                }
            }
            // Keeps the kernel's order and ignores duplicates.
            if (!byIndex.contains(info->ifi_index))
                order.append(info->ifi_index);
            byIndex.insert(info->ifi_index, d);
        },
        error);
    if (!read)
        return fail(error);
    return links;
}

// The indexes of the links that hold an address reaching beyond the link.
Expected<QSet<int>> readRoutableAddresses(int fd, quint32 &sequence) {
    QString error;
    QSet<int> routable;
    const bool read = dumpConsistent(
        fd, RTM_GETADDR, sequence, sizeof(ifaddrmsg), [&] { routable.clear(); },
        [&](const nlmsghdr *h) {
            if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
                return;
            const auto *address = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
            // ifa_flags holds only the low 8 flag bits; the IFA_FLAGS attribute, when present,
            // carries the full 32-bit set and replaces it.
            quint32 flags = address->ifa_flags;
            int length = int(IFA_PAYLOAD(h));
            for (auto *a = IFA_RTA(address); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(quint32))
                    std::memcpy(&flags, RTA_DATA(a), sizeof flags);
            }
            // Link-local (fe80::, 169.254/16) and host addresses reach no further
            // than the cable; an address that failed duplicate detection is unusable.
            if (address->ifa_scope < RT_SCOPE_LINK && !(flags & IFA_F_DADFAILED))
                routable.insert(int(address->ifa_index));
        },
        error);
    if (!read)
        return fail(error);
    return routable;
}

// The indexes of the links a default route leaves through (local table aside).
Expected<QSet<int>> readDefaultRoutes(int fd, quint32 &sequence) {
    QString error;
    QSet<int> defaultRoutes;
    const bool read = dumpConsistent(
        fd, RTM_GETROUTE, sequence, sizeof(rtmsg), [&] { defaultRoutes.clear(); },
        [&](const nlmsghdr *h) {
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return;
            const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(h));
            // A destination prefix of length zero is the default route of its family; broadcast,
            // local, blackhole and other route types are skipped.
            if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
                return;
            // rtm_table holds table ids only up to 255; RTA_TABLE, when present, gives the full id
            // and overrides it.
            quint32 table = route->rtm_table;
            // A route names its exit once through RTA_OIF or several times through multipath next
            // hops; all of them are collected.
            QList<int> exits;
            int length = int(RTM_PAYLOAD(h));
            for (auto *a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(quint32)) {
                    std::memcpy(&table, RTA_DATA(a), sizeof table);
                } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                    int index = 0;
                    std::memcpy(&index, RTA_DATA(a), sizeof index);
                    exits.append(index);
                } else if (a->rta_type == RTA_MULTIPATH) {
                    int hopsLength = int(RTA_PAYLOAD(a));
                    auto *hop = static_cast<const rtnexthop *>(RTA_DATA(a));
                    // Each hop must fit in what is left of the attribute before it is read;
                    // RTNH_ALIGN also steps past the padding.
                    while (hopsLength >= int(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                           hop->rtnh_len <= hopsLength) {
                        exits.append(hop->rtnh_ifindex);
                        hopsLength -= RTNH_ALIGN(hop->rtnh_len);
                        hop = RTNH_NEXT(hop);
                    }
                }
            }
            // Checked only after the whole scan, because RTA_TABLE may come after RTA_OIF.
            if (table == RT_TABLE_LOCAL)
                return;
            for (int index : exits)
                defaultRoutes.insert(index);
        },
        error);
    if (!read)
        return fail(error);
    return defaultRoutes;
}

// Every interface with its flags, link kind, addresses and default routes, as
// the kernel has them now; nothing when the kernel cannot be asked.
Expected<QList<InterfaceDescription>> readKernelInterfaces() {
    // A socket of its own, apart from the event socket, so dump answers and change notices never
    // mix.
    FdGuard fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0)
        return fail(systemError("netlink socket"));
    // A two-second limit on each read turns a silent socket into a Failed dump.
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Binding with port id 0 lets the kernel assign one.
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
        return fail(systemError("netlink bind"));

    // Shared by the three dumps below, so each request gets a sequence number of its own.
    quint32 sequence = 0;
    const Expected<Links> links = readLinks(fd.get(), sequence);
    if (!links)
        return fail(links.error());
    const Expected<QSet<int>> routable = readRoutableAddresses(fd.get(), sequence);
    if (!routable)
        return fail(routable.error());
    const Expected<QSet<int>> defaultRoutes = readDefaultRoutes(fd.get(), sequence);
    if (!defaultRoutes)
        return fail(defaultRoutes.error());

    QList<InterfaceDescription> result;
    // Interfaces come out in the kernel's link order; a link with no address or route gets false
    // for both fields.
    for (int index : links->order) {
        InterfaceDescription d = links->byIndex.value(index);
        d.routableAddress = routable->contains(index);
        d.defaultRoute = defaultRoutes->contains(index);
        readSysfs(d);
        result.append(d);
    }
    return result;
}

// ---- NetworkManager -----------------------------------------------------

QDBusMessage getAll(const QString &path, const QString &interface) {
    // Builds a Properties.GetAll request for one interface of one object; the reply is a map from
    // property name to variant.
    auto call =
        QDBusMessage::createMethodCall(managerService, path, propertiesInterface, QStringLiteral("GetAll"));
    call << interface;
    // Never start NetworkManager just because we asked about it.
    call.setAutoStartService(false);
    return call;
}

} // namespace

// m_watchManager keeps its default true and m_bus stays empty, so start connects to the system
// bus.
LinuxConnectivityMonitor::LinuxConnectivityMonitor(QObject *parent) : ConnectivityMonitor(parent) {}

// An empty optional turns NetworkManager watching off; a given connection is used in place of the
// system bus.
LinuxConnectivityMonitor::LinuxConnectivityMonitor(std::optional<QDBusConnection> networkManagerBus,
                                                   QObject *parent)
    : ConnectivityMonitor(parent), m_watchManager(networkManagerBus.has_value()),
      m_bus(std::move(networkManagerBus)) {}

// Deletes the notifier and closes the event socket if one is open.
LinuxConnectivityMonitor::~LinuxConnectivityMonitor() {
    closeKernelEvents();
}

bool LinuxConnectivityMonitor::start() {
    // A second call after a success does nothing; after a failure m_started stays false, so the
    // next call tries again.
    if (m_started)
        return true;
    if (openKernelEvents()) {
        // The source is Kernel only while the event socket is open; closeKernelEvents sets it back
        // to None.
        m_source = Source::Kernel;
        // A kernel that cannot be asked once is no source at all.
        if (!evaluateKernel())
            closeKernelEvents();
    }
    bool managerReachable = false;
    if (m_watchManager) {
        // Connecting to the system bus is a local socket handshake; every call
        // after it is asynchronous.
        if (!m_bus)
            m_bus = QDBusConnection::systemBus();
        // If the bus is not connected, there is no NetworkManager path and the kernel alone
        // decides.
        managerReachable = m_bus->isConnected();
        if (managerReachable)
            watchManager();
    }
    // Needs a live kernel event socket or a connected bus. With both, the kernel answers until
    // NetworkManager's first reply takes over in finishManagerRefresh.
    m_started = m_eventSocket >= 0 || managerReachable;
    return m_started;
}

// ---- kernel ---------------------------------------------------------------

bool LinuxConnectivityMonitor::openKernelEvents() {
    // Non-blocking, so onKernelEvents can drain it without stalling the event loop.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joins the multicast groups for links, IPv4 and IPv6 addresses, and IPv4 and IPv6 routes:
    // every kind of change the classification reads.
    local.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        ::close(fd);
        return false;
    }
    // The socket and the notifier are set together here and cleared together in closeKernelEvents,
    // so an open socket always has a notifier.
    m_eventSocket = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LinuxConnectivityMonitor::onKernelEvents);
    return true;
}

void LinuxConnectivityMonitor::closeKernelEvents() {
    // The notifier goes first, so it never watches a closed descriptor.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_eventSocket >= 0)
        ::close(m_eventSocket);
    m_eventSocket = -1;
    // With no socket left, the kernel no longer answers.
    m_source = Source::None;
}

void LinuxConnectivityMonitor::onKernelEvents() {
    // The messages only say that something changed; the next evaluation reads
    // the whole state again, so they are drained unread. An overrun (ENOBUFS)
    // loses nothing for the same reason.
    char buffer[8192];
    // Reads until the socket is empty or at most 1000 times; ENOBUFS and EINTR keep the loop
    // going. Unread data would keep the notifier firing.
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t length = ::recv(m_eventSocket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (length < 0 && errno != ENOBUFS && errno != EINTR)
            break;
    }
    scheduleKernelEvaluation();
}

void LinuxConnectivityMonitor::scheduleKernelEvaluation() {
    // A burst of messages (a link coming up brings its addresses and routes)
    // turns into one evaluation on the next turn of the event loop.
    if (m_kernelEvaluationPending)
        return;
    // The flag is cleared inside the queued call, so messages that arrive during that evaluation
    // schedule a new one.
    m_kernelEvaluationPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_kernelEvaluationPending = false;
            // NetworkManager may have taken over between scheduling and running; then the kernel
            // is not asked.
            if (m_source == Source::Kernel)
                evaluateKernel();
        },
        Qt::QueuedConnection);
}

bool LinuxConnectivityMonitor::evaluateKernel() {
    // Opens a fresh socket and reads the whole state on every call.
    const auto interfaces = readKernelInterfaces();
    if (!interfaces) {
        // Keep the last answer; the next change message tries again.
        qCWarning(lcConnectivity).noquote() << "The kernel's interface list could not be read:" << interfaces.error();
        return false;
    }
    // apply emits only when the kinds differ from the last answer.
    apply(classifyInterfaces(*interfaces));
    return true;
}

// ---- NetworkManager -------------------------------------------------------

void LinuxConnectivityMonitor::watchManager() {
    // Parented to this, so it lives as long as the monitor.
    auto *watcher = new QDBusServiceWatcher(
        managerService, *m_bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    // Registration brings a refresh; unregistration hands control back to the kernel.
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this,
            &LinuxConnectivityMonitor::scheduleManagerRefresh);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            &LinuxConnectivityMonitor::fallBackToKernel);
    // Any path: the manager object and every active connection object.
    m_bus->connect(managerService, QString(), propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                   SLOT(onManagerPropertiesChanged(QString, QVariantMap, QStringList)));
    // Older NetworkManager versions send only this one for the state.
    m_bus->connect(managerService, managerPath, managerInterface, QStringLiteral("StateChanged"), this,
                   SLOT(onManagerStateChanged(uint)));
    // The first refresh starts at once, without waiting for any signal.
    runDetached(refreshManager());
}

void LinuxConnectivityMonitor::onManagerPropertiesChanged(const QString &interface, const QVariantMap &,
                                                          const QStringList &) {
    // Only changes to the manager object or to an active connection matter; other interfaces on
    // the same service are ignored.
    if (interface == managerInterface || interface == activeConnectionInterface)
        scheduleManagerRefresh();
}

void LinuxConnectivityMonitor::onManagerStateChanged(uint) {
    scheduleManagerRefresh();
}

void LinuxConnectivityMonitor::scheduleManagerRefresh() {
    // Coalesces a burst of signals into one refresh, the same way the kernel side does.
    if (m_managerRefreshPending)
        return;
    m_managerRefreshPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_managerRefreshPending = false;
            // Each refresh started here raises the generation, so a refresh still in flight is
            // dropped when it resumes.
            runDetached(refreshManager());
        },
        Qt::QueuedConnection);
}

QCoro::Task<> LinuxConnectivityMonitor::refreshManager() {
    // The object may be destroyed while the coroutine waits; QPointer turns that into a null,
    // which current checks.
    QPointer<LinuxConnectivityMonitor> self(this);
    // If refresh 3 is waiting when refresh 4 starts, m_managerGeneration becomes 4, and refresh 3
    // returns at its next check without applying anything.
    const quint64 generation = ++m_managerGeneration;
    // Later refreshes and a fall-back to the kernel make this one stale.
    auto current = [&self, generation] { return self && generation == self->m_managerGeneration; };

    QDBusPendingCall managerCall = m_bus->asyncCall(getAll(managerPath, managerInterface), managerCallTimeoutMs);
    auto managerWait = qCoro(managerCall).waitForFinished();
    const QDBusReply<QVariantMap> managerReply = co_await std::move(managerWait);
    // Checked after every await before any member is touched, since this may be gone or outdated.
    if (!current())
        co_return;
    // An invalid reply changes nothing while the kernel answers; only a NetworkManager source
    // falls back.
    if (!managerReply.isValid()) {
        // Not running (or gone): the kernel answers instead.
        if (m_source == Source::NetworkManager)
            fallBackToKernel();
        co_return;
    }
    const QVariantMap properties = managerReply.value();
    ManagedNetworkState state;
    // Missing properties become 0 or an empty string through the QVariant conversions.
    state.state = properties.value(QStringLiteral("State")).toUInt();
    state.primaryConnectionType = properties.value(QStringLiteral("PrimaryConnectionType")).toString();
    // ActiveConnections arrives as a D-Bus array of object paths, unpacked with qdbus_cast.
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(properties.value(QStringLiteral("ActiveConnections")));

    // Every active connection is asked at once; the answers are then taken in
    // the order of the manager's list.
    QList<QDBusPendingCall> connectionCalls;
    // All calls are sent before the first await, so they run concurrently and the total wait is
    // about that of the slowest.
    for (const QDBusObjectPath &path : paths)
        connectionCalls.append(m_bus->asyncCall(getAll(path.path(), activeConnectionInterface), managerCallTimeoutMs));
    for (const QDBusPendingCall &connectionCall : connectionCalls) {
        auto connectionWait = qCoro(connectionCall).waitForFinished();
        const QDBusReply<QVariantMap> connectionReply = co_await std::move(connectionWait);
        if (!current())
            co_return;
        // A connection that vanished meanwhile simply does not count.
        if (!connectionReply.isValid())
            continue;
        const QVariantMap c = connectionReply.value();
        state.activeConnections.append(ManagedConnection{c.value(QStringLiteral("Type")).toString(),
                                                         c.value(QStringLiteral("Vpn")).toBool(),
                                                         c.value(QStringLiteral("State")).toUInt()});
    }
    // Reached only if every await was still current; an empty connection list is passed on like
    // any other.
    finishManagerRefresh(state);
}

void LinuxConnectivityMonitor::finishManagerRefresh(const ManagedNetworkState &state) {
    // The first valid answer switches the source. The notifier is only disabled, which keeps the
    // socket open for a later fall-back.
    if (m_source != Source::NetworkManager) {
        m_source = Source::NetworkManager;
        // Kernel messages would only repeat, less precisely, what
        // NetworkManager reports.
        if (m_notifier)
            m_notifier->setEnabled(false);
    }
    apply(classifyManagedState(state));
}

void LinuxConnectivityMonitor::fallBackToKernel() {
    ++m_managerGeneration; // answers still on their way no longer count
    // Only a NetworkManager source hands over; the generation raised above cancels refreshes in
    // flight whichever side answers.
    if (m_source != Source::NetworkManager)
        return;
    if (m_eventSocket < 0) {
        // Nothing else to ask: keep the last answer rather than guess.
        m_source = Source::None;
        return;
    }
    m_source = Source::Kernel;
    // The notifier exists here, because it is set and cleared together with the socket.
    m_notifier->setEnabled(true);
    // Reads the whole state at once, since kernel changes were not followed while NetworkManager
    // answered.
    evaluateKernel();
}

void LinuxConnectivityMonitor::apply(const QList<ConnectionKind> &kinds) {
    // The lists are compared element by element, in order; an equal list emits nothing, so
    // repeated refreshes stay silent.
    if (kinds == m_kinds)
        return;
    m_kinds = kinds;
    Q_EMIT changed(m_kinds);
}

} // namespace pexal
