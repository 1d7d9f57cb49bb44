#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace pexal {

// Which part of the network an address belongs to. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) counts as its IPv4 address.
enum class AddressKind {
    Public,
    Loopback,    // 127/8, ::1
    Private,     // 10/8, 172.16/12, 192.168/16, fc00::/7 (and the older site-local fec0::/10)
    LinkLocal,   // 169.254/16 (cloud metadata services live here), fe80::/10
    Multicast,   // 224/4, ff00::/8
    Unspecified, // 0/8, ::
};

AddressKind addressKind(const QHostAddress &address);

// The kind as a log line names it: "public", "loopback", "private",
// "link-local", "multicast", "unspecified".
QString addressKindName(AddressKind kind);

// Resolves a host name to its addresses; an empty list when it has none or
// cannot be resolved.
using HostResolver = std::function<QCoro::Task<QList<QHostAddress>>(QString name)>;

// The system's resolver (QHostInfo).
HostResolver systemHostResolver();

// What a download may reach, given where the application itself lives.
// A page that can start downloads must not reach, through the client, what
// its browser tab could not: the user's router, services on this machine, a
// cloud metadata service. So a download host may be public, or of the
// application's own kind:
//
//   - an application on loopback (the demo) may also download from loopback;
//   - an application in a private network may also download from that
//     network (the same private block: 10/8, 172.16/12, 192.168/16 or
//     fc00::/7 as its own address);
//   - an application on a link-local address may also reach link-local ones;
//   - a public application reaches public addresses only.
//
// Multicast and unspecified addresses are never reached.
class DownloadHostPolicy final {
public:
    // A public application's policy: public addresses only.
    DownloadHostPolicy() = default;
    // The policy of an application whose host has `applicationAddresses`.
    explicit DownloadHostPolicy(QList<QHostAddress> applicationAddresses);

    // The policy for the application at `appUrl`: its host as written when
    // it is an address, else resolved with `resolver`. A host that does not
    // resolve counts as public (the strictest policy).
    static QCoro::Task<DownloadHostPolicy> forApplication(QUrl appUrl,
                                                          HostResolver resolver = systemHostResolver());

    // True when a download may connect to `address`.
    bool mayReach(const QHostAddress &address) const;

private:
    QList<QHostAddress> m_applicationAddresses;
};

// The answer about one download host.
struct DownloadHostVerdict {
    bool allowed = false;
    // The host's addresses as resolved for the check (all of them allowed
    // when `allowed`).
    QList<QHostAddress> addresses;
    // Why not: the kind of the first address refused; none when the host
    // has no address at all.
    std::optional<AddressKind> refusedKind;

    // The one diagnostics line for a refusal, naming only the host's kind:
    // "Download refused: its host is a private address." or
    // "Download refused: its host has no address."
    QString refusalLine() const;
};

// Decides whether a download may go to `url`'s host: an address is judged as
// it is, a name is resolved and every address it resolves to must pass (one
// bad address among good ones refuses it: the connection may pick any).
//
// To be asked before the first request and again for every redirect hop:
//
//     request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
//                          QNetworkRequest::UserVerifiedRedirectPolicy);
//     auto checking = checkDownloadHost(policy, url);
//     const DownloadHostVerdict verdict = co_await std::move(checking);
//     if (!verdict.allowed) { StartupDiagnostics::log(verdict.refusalLine()); /* page gets false */ }
//     ...
//     connect(reply, &QNetworkReply::redirected, ..., [](const QUrl &next) {
//         // check next the same way; then reply->redirectAllowed() or reply->abort()
//     });
//
// `policy` and the other arguments are taken by value: the check outlives
// its caller's frame safely.
QCoro::Task<DownloadHostVerdict> checkDownloadHost(DownloadHostPolicy policy, QUrl url,
                                                   HostResolver resolver = systemHostResolver());

} // namespace pexal
