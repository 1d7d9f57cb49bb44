/*
 * Decides whether a download may connect to the addresses its host resolves to. Each address is
 * classed by kind: public ones are allowed, multicast and unspecified ones never are. Loopback,
 * link-local and private ones are allowed only when the application's own host has an address of
 * the same kind, and a private one only within the same private block. forApplication resolves the
 * application URL once into a DownloadHostPolicy; checkDownloadHost resolves each download URL and
 * refuses it at the first address that is not allowed. Hosts written as literal addresses skip the
 * resolver, and names go through a HostResolver, by default a QHostInfo lookup awaited as a
 * coroutine.
 */
#include "app/downloads/download_host_policy.h"

#include "runtime/async.h"

#include <QHostInfo>
#include <QPointer>

#include <memory>

namespace pexal {

namespace {

// The private blocks, told apart: a network inside one of them is not the
// network inside another.
enum class PrivateBlock { None, Ten, OneSevenTwo, OneNineTwo, UniqueLocal, SiteLocal };

std::optional<quint32> ipv4Of(const QHostAddress &address) {
    // Also the IPv4 address inside an IPv4-mapped IPv6 one.
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

bool inBlock(quint32 address, quint32 network, int prefix) {
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    return (address & mask) == network;
}

AddressKind ipv4Kind(quint32 a) {
    if (inBlock(a, 0x00000000, 8))
        return AddressKind::Unspecified; // "this network": 0.0.0.0 reaches this machine
    if (inBlock(a, 0x7f000000, 8))
        return AddressKind::Loopback;
    if (inBlock(a, 0x0a000000, 8) || inBlock(a, 0xac100000, 12) || inBlock(a, 0xc0a80000, 16))
        return AddressKind::Private;
    if (inBlock(a, 0xa9fe0000, 16))
        return AddressKind::LinkLocal;
    if (inBlock(a, 0xe0000000, 4))
        return AddressKind::Multicast;
    return AddressKind::Public;
}

AddressKind ipv6Kind(const Q_IPV6ADDR &a) {
    // True while the first 15 bytes are all zero; with the last byte it identifies :: and ::1.
    bool zeroUpToLast = true;
    for (int i = 0; i < 15; ++i)
        zeroUpToLast = zeroUpToLast && a[i] == 0;
    if (zeroUpToLast && a[15] == 0)
        return AddressKind::Unspecified;
    if (zeroUpToLast && a[15] == 1)
        return AddressKind::Loopback;
    // fc00::/7 means the top seven bits are 1111110, hence the mask 0xfe on the first byte.
    if ((a[0] & 0xfe) == 0xfc)
        return AddressKind::Private; // unique local, fc00::/7
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return AddressKind::LinkLocal; // fe80::/10
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0)
        return AddressKind::Private; // site-local, fec0::/10: what fc00::/7 replaced
    if (a[0] == 0xff)
        return AddressKind::Multicast;
    return AddressKind::Public;
}

// Tells apart the three private IPv4 blocks and the two private IPv6 ranges; every other address
// is None.
PrivateBlock privateBlock(const QHostAddress &address) {
    if (const std::optional<quint32> v4 = ipv4Of(address)) {
        if (inBlock(*v4, 0x0a000000, 8))
            return PrivateBlock::Ten;
        if (inBlock(*v4, 0xac100000, 12))
            return PrivateBlock::OneSevenTwo;
        if (inBlock(*v4, 0xc0a80000, 16))
            return PrivateBlock::OneNineTwo;
        return PrivateBlock::None;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return PrivateBlock::None;
    const Q_IPV6ADDR a = address.toIPv6Address();
    if ((a[0] & 0xfe) == 0xfc)
        return PrivateBlock::UniqueLocal;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0)
        return PrivateBlock::SiteLocal;
    return PrivateBlock::None;
}

// The host of `url` as an address when it is written as one.
std::optional<QHostAddress> literalAddress(const QString &host) {
    QHostAddress address;
    // setAddress fails for names, so only literal IPv4 or IPv6 text yields an address.
    if (host.isEmpty() || !address.setAddress(host))
        return std::nullopt;
    return address;
}

// Literal hosts never reach the resolver. An empty host or a missing resolver gives an empty list,
// which checkDownloadHost turns into a refusal with no kind.
QCoro::Task<QList<QHostAddress>> addressesOf(QString host, HostResolver resolver) {
    if (const std::optional<QHostAddress> literal = literalAddress(host))
        co_return QList<QHostAddress>{*literal};
    if (host.isEmpty() || !resolver)
        co_return QList<QHostAddress>{};
    auto resolving = resolver(host);
    QList<QHostAddress> addresses = co_await std::move(resolving);
    co_return addresses;
}

QCoro::Task<QList<QHostAddress>> lookUpHost(QString name) {
    // The notifier belongs to this frame: a late answer after the frame is
    // gone has nobody to tell and is dropped by Qt with its context.
    auto notifier = std::make_unique<CompletionNotifier>();
    // The shared result lets the callback store the answer even when it runs before the coroutine
    // waits. A lookup error stores an empty list.
    auto result = std::make_shared<std::optional<QList<QHostAddress>>>();
    QPointer<CompletionNotifier> waiting(notifier.get());
    QHostInfo::lookupHost(name, notifier.get(), [result, waiting](const QHostInfo &info) {
        *result = info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{};
        if (waiting)
            Q_EMIT waiting->done();
    });
    // Waits for the done signal only when no answer has been stored yet.
    if (!result->has_value()) {
        auto answered = qCoro(notifier.get(), &CompletionNotifier::done);
        co_await std::move(answered);
    }
    co_return result->value_or(QList<QHostAddress>{});
}

} // namespace

AddressKind addressKind(const QHostAddress &address) {
    if (const std::optional<quint32> v4 = ipv4Of(address))
        return ipv4Kind(*v4);
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return ipv6Kind(address.toIPv6Address());
    // Not an address at all (a null QHostAddress): nothing to connect to.
    return AddressKind::Unspecified;
}

QString addressKindName(AddressKind kind) {
    switch (kind) {
    case AddressKind::Public: return QStringLiteral("public");
    case AddressKind::Loopback: return QStringLiteral("loopback");
    case AddressKind::Private: return QStringLiteral("private");
    case AddressKind::LinkLocal: return QStringLiteral("link-local");
    case AddressKind::Multicast: return QStringLiteral("multicast");
    case AddressKind::Unspecified: return QStringLiteral("unspecified");
    }
    // Reached only for a value outside the enumerators.
    return QStringLiteral("unspecified");
}

HostResolver systemHostResolver() {
    return [](QString name) { return lookUpHost(std::move(name)); };
}

DownloadHostPolicy::DownloadHostPolicy(QList<QHostAddress> applicationAddresses)
    : m_applicationAddresses(std::move(applicationAddresses)) {}

QCoro::Task<DownloadHostPolicy> DownloadHostPolicy::forApplication(QUrl appUrl, HostResolver resolver) {
    auto resolving = addressesOf(appUrl.host(), std::move(resolver));
    QList<QHostAddress> addresses = co_await std::move(resolving);
    co_return DownloadHostPolicy(std::move(addresses));
}

bool DownloadHostPolicy::mayReach(const QHostAddress &address) const {
    const AddressKind kind = addressKind(address);
    switch (kind) {
    case AddressKind::Public:
        return true;
    case AddressKind::Multicast:
    case AddressKind::Unspecified:
        return false;
    case AddressKind::Loopback:
    case AddressKind::LinkLocal:
    case AddressKind::Private:
        break;
    }
    for (const QHostAddress &own : m_applicationAddresses) {
        if (addressKind(own) != kind)
            continue;
        if (kind != AddressKind::Private || privateBlock(own) == privateBlock(address))
            return true;
    }
    return false;
}

QString DownloadHostVerdict::refusalLine() const {
    // An unset refusedKind means no address was refused, which for a refusal means the host had no
    // addresses.
    if (!refusedKind)
        return QStringLiteral("Download refused: its host has no address.");
    const QString kind = addressKindName(*refusedKind);
    // Of the kind names, only "unspecified" starts with a vowel, giving "an unspecified address".
    const bool vowel = kind.startsWith(u'u');
    return QStringLiteral("Download refused: its host is ") + (vowel ? QStringLiteral("an ") : QStringLiteral("a ")) +
           kind + QStringLiteral(" address.");
}

QCoro::Task<DownloadHostVerdict> checkDownloadHost(DownloadHostPolicy policy, QUrl url, HostResolver resolver) {
    auto resolving = addressesOf(url.host(), std::move(resolver));
    DownloadHostVerdict verdict;
    verdict.addresses = co_await std::move(resolving);
    // Every address must pass. A name that resolves to both a public and a private address is
    // refused unless the private one is allowed as well.
    for (const QHostAddress &address : std::as_const(verdict.addresses)) {
        if (!policy.mayReach(address)) {
            verdict.refusedKind = addressKind(address);
            co_return verdict;
        }
    }
    // An empty address list leaves allowed false and refusedKind unset.
    verdict.allowed = !verdict.addresses.isEmpty();
    co_return verdict;
}

} // namespace pexal
