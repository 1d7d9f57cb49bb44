// Which hosts a download may reach: the kind of every address, what an
// application of each kind may reach, and names checked through everything
// they resolve to (a table resolver, and the system's own for "localhost").

#include "app/downloads/download_host_policy.h"
#include "tests/support/coro_test.h"

#include <QHash>
#include <QTest>

using namespace pexal;
using pexal::test::CoroResult;

// Registering AddressKind with the meta-type system lets QTest::addColumn and QFETCH carry it as a
// data column in addressKinds_data.
Q_DECLARE_METATYPE(AddressKind)

namespace {

// Splits on spaces and skips empty pieces, so an empty string gives an empty list; the reach table
// uses that for an application with no known address. Text that does not parse still becomes an
// element, a null QHostAddress, rather than being dropped.
QList<QHostAddress> addresses(const QString &list) {
    QList<QHostAddress> out;
    for (const QString &text : list.split(u' ', Qt::SkipEmptyParts))
        out << QHostAddress(text);
    return out;
}

// Names as a table resolves them; a name not in it has no address.
HostResolver tableResolver(QHash<QString, QString> table, int *asked = nullptr) {
    // The table is moved into the lambda so every copy of the resolver owns its own; the optional
    // counter is bumped on each call, which lets hosts() check how many lookups a case made. A
    // name missing from the table yields an empty string, and so no addresses.
    return [table = std::move(table), asked](QString name) -> QCoro::Task<QList<QHostAddress>> {
        if (asked)
            ++*asked;
        co_return addresses(table.value(name));
    };
}

} // namespace

class DownloadHostPolicyTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void addressKinds_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<AddressKind>("kind");
        using K = AddressKind;
        QTest::newRow("public IPv4") << "93.184.216.34" << K::Public;
        QTest::newRow("public IPv6") << "2606:4700::1111" << K::Public;
        QTest::newRow("loopback") << "127.0.0.1" << K::Loopback;
        QTest::newRow("loopback, elsewhere in 127/8") << "127.45.6.7" << K::Loopback;
        QTest::newRow("IPv6 loopback") << "::1" << K::Loopback;
        QTest::newRow("10/8") << "10.123.45.67" << K::Private;
        QTest::newRow("just below 10/8") << "9.255.255.255" << K::Public;
        QTest::newRow("just above 10/8") << "11.0.0.0" << K::Public;
        QTest::newRow("172.16/12, first") << "172.16.0.0" << K::Private;
        QTest::newRow("172.16/12, last") << "172.31.255.255" << K::Private;
        QTest::newRow("just below 172.16/12") << "172.15.255.255" << K::Public;
        QTest::newRow("just above 172.16/12") << "172.32.0.0" << K::Public;
        QTest::newRow("192.168/16") << "192.168.1.1" << K::Private;
        QTest::newRow("just above 192.168/16") << "192.169.0.0" << K::Public;
        QTest::newRow("unique local fc00::/7, fc") << "fc00::1" << K::Private;
        QTest::newRow("unique local fc00::/7, fd") << "fd12:3456::1" << K::Private;
        QTest::newRow("site-local fec0::/10") << "fec0::1" << K::Private;
        QTest::newRow("metadata service") << "169.254.169.254" << K::LinkLocal;
        QTest::newRow("just above 169.254/16") << "169.255.0.1" << K::Public;
        QTest::newRow("IPv6 link-local") << "fe80::1" << K::LinkLocal;
        // The scope suffix after the percent sign must not change the kind.
        QTest::newRow("IPv6 link-local with a scope") << "fe80::1%lo" << K::LinkLocal;
        QTest::newRow("IPv6 link-local, top of fe80::/10") << "febf::1" << K::LinkLocal;
        QTest::newRow("multicast") << "224.0.0.251" << K::Multicast;
        QTest::newRow("multicast, top of 224/4") << "239.255.255.250" << K::Multicast;
        QTest::newRow("IPv6 multicast") << "ff02::fb" << K::Multicast;
        QTest::newRow("unspecified") << "0.0.0.0" << K::Unspecified;
        QTest::newRow("this network 0/8") << "0.1.2.3" << K::Unspecified;
        QTest::newRow("IPv6 unspecified") << "::" << K::Unspecified;
        // An IPv4-mapped IPv6 address is its IPv4 address.
        QTest::newRow("mapped loopback") << "::ffff:127.0.0.1" << K::Loopback;
        QTest::newRow("mapped 10/8") << "::ffff:10.0.0.1" << K::Private;
        QTest::newRow("mapped metadata service") << "::ffff:169.254.169.254" << K::LinkLocal;
        QTest::newRow("mapped, written in hex") << "::ffff:a9fe:a9fe" << K::LinkLocal;
        QTest::newRow("mapped public") << "::ffff:93.184.216.34" << K::Public;
        QTest::newRow("mapped unspecified") << "::ffff:0.0.0.0" << K::Unspecified;
    }
    // The null check comes first, so a mistyped row fails showing its address text instead of
    // comparing the kind of a null address.
    void addressKinds() {
        QFETCH(QString, address);
        QFETCH(AddressKind, kind);
        const QHostAddress parsed(address);
        QVERIFY2(!parsed.isNull(), qPrintable(address));
        QCOMPARE(addressKind(parsed), kind);
    }

    // What an application at the given addresses may download from.
    void reach_data() {
        QTest::addColumn<QString>("application"); // its addresses, by spaces; empty: public
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("public app, public host") << "93.184.216.34" << "151.101.1.1" << true;
        QTest::newRow("public app, loopback") << "93.184.216.34" << "127.0.0.1" << false;
        QTest::newRow("public app, router") << "93.184.216.34" << "192.168.1.1" << false;
        QTest::newRow("public app, metadata service") << "93.184.216.34" << "169.254.169.254" << false;
        QTest::newRow("public app, mapped loopback") << "93.184.216.34" << "::ffff:127.0.0.1" << false;
        QTest::newRow("public app, unique local") << "2606:4700::1111" << "fd00::1" << false;
        // With no application addresses the policy behaves like a public application: loopback is
        // refused and a public host allowed.
        QTest::newRow("unknown app, loopback") << "" << "127.0.0.1" << false;
        QTest::newRow("unknown app, public host") << "" << "151.101.1.1" << true;
        // A loopback application may reach loopback in either family and public hosts, but none of
        // the private, link-local, unspecified or multicast rows below.
        QTest::newRow("loopback app, loopback") << "127.0.0.1" << "127.0.0.1" << true;
        QTest::newRow("loopback app, IPv6 loopback") << "127.0.0.1" << "::1" << true;
        QTest::newRow("loopback app, public host") << "127.0.0.1" << "151.101.1.1" << true;
        QTest::newRow("loopback app, 10/8") << "127.0.0.1" << "10.123.45.67" << false;
        QTest::newRow("loopback app, 192.168/16") << "127.0.0.1" << "192.168.1.1" << false;
        QTest::newRow("loopback app, metadata service") << "127.0.0.1" << "169.254.169.254" << false;
        QTest::newRow("loopback app, unspecified") << "127.0.0.1" << "0.0.0.0" << false;
        QTest::newRow("loopback app, multicast") << "127.0.0.1" << "224.0.0.251" << false;
        QTest::newRow("LAN app, its own network") << "192.168.10.5" << "192.168.77.1" << true;
        QTest::newRow("LAN app, mapped into its network") << "192.168.10.5" << "::ffff:192.168.1.1" << true;
        QTest::newRow("LAN app, another private block") << "192.168.10.5" << "10.0.0.1" << false;
        QTest::newRow("LAN app, loopback") << "192.168.10.5" << "127.0.0.1" << false;
        QTest::newRow("LAN app, metadata service") << "192.168.10.5" << "169.254.169.254" << false;
        QTest::newRow("LAN app, public host") << "192.168.10.5" << "151.101.1.1" << true;
        QTest::newRow("10/8 app, 10/8") << "10.1.2.3" << "10.200.0.9" << true;
        QTest::newRow("10/8 app, 172.16/12") << "10.1.2.3" << "172.16.0.1" << false;
        // Unique local counts as one block: fd00::5 may reach fd12::9 but not an IPv4 private
        // address.
        QTest::newRow("unique local app, unique local") << "fd00::5" << "fd12::9" << true;
        QTest::newRow("unique local app, 10/8") << "fd00::5" << "10.0.0.1" << false;
        QTest::newRow("link-local app, link-local") << "169.254.3.4" << "169.254.169.254" << true;
        QTest::newRow("app on both loopback and LAN, each")
            << "127.0.0.1 192.168.1.2" << "192.168.1.9" << true;
        QTest::newRow("app on both loopback and LAN, another block")
            << "127.0.0.1 192.168.1.2" << "172.20.0.1" << false;
    }
    // The policy is built straight from the address list, so no resolver is involved here.
    void reach() {
        QFETCH(QString, application);
        QFETCH(QString, target);
        QFETCH(bool, allowed);
        const DownloadHostPolicy policy(addresses(application));
        QCOMPARE(policy.mayReach(QHostAddress(target)), allowed);
    }

    // A download URL's host as written or as resolved: every address must
    // pass, and a refusal names only the kind.
    void hosts_data() {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("line"); // a refusal's line
        // Total resolver calls the case should make, counting the one for the application URL when
        // its host is a name.
        QTest::addColumn<int>("lookups");
        // The application is a literal loopback address, so deciding its policy needs no lookup;
        // rows using it expect 0 lookups for literal targets and 1 for a named one.
        const QString app = QStringLiteral("http://127.0.0.1:8917/app");
        QTest::newRow("address as written")
            << app << "http://10.123.45.67/admin" << false << "Download refused: its host is a private address." << 0;
        QTest::newRow("IPv6 address as written")
            << app << "http://[fe80::1]/x" << false << "Download refused: its host is a link-local address." << 0;
        QTest::newRow("mapped address as written")
            << app << "http://[::ffff:169.254.169.254]/latest" << false
            << "Download refused: its host is a link-local address." << 0;
        QTest::newRow("own loopback server") << app << "http://127.0.0.1:8917/media/a.mp4" << true << "" << 0;
        // cdn.example resolves to one public IPv4 and one public IPv6 address, and both must pass.
        QTest::newRow("public name") << app << "https://cdn.example/a.mp4" << true << "" << 1;
        QTest::newRow("name of a router")
            << app << "http://router.example/" << false << "Download refused: its host is a private address." << 1;
        // mixed.example resolves to a public and a link-local address; one bad address is enough
        // to refuse, and the line names the bad kind.
        QTest::newRow("name with one bad address among good ones")
            << app << "https://mixed.example/a.mp4" << false
            << "Download refused: its host is a link-local address." << 1;
        // nowhere.example is not in the table, so the resolver returns an empty list, which must
        // refuse rather than allow.
        QTest::newRow("name that does not resolve")
            << app << "https://nowhere.example/a.mp4" << false << "Download refused: its host has no address." << 1;
        QTest::newRow("unspecified") << app << "http://0.0.0.0:8917/" << false
                                     << "Download refused: its host is an unspecified address." << 0;
        // A file URL has no host: it gets the same line as an unresolvable name and makes no
        // lookup.
        QTest::newRow("no host") << app << "file:///etc/passwd" << false
                                 << "Download refused: its host has no address." << 0;
        QTest::newRow("app by name on the LAN, same network")
            << "http://lan-app.example/" << "http://192.168.1.20/a.mp4" << true << "" << 1;
        QTest::newRow("app by name on the LAN, loopback")
            << "http://lan-app.example/" << "http://127.0.0.1/a.mp4" << false
            << "Download refused: its host is a loopback address." << 1;
        // Both the application and the target are names, hence two lookups; the ::1 that
        // loopback.example resolves to is refused for a public application.
        QTest::newRow("public app, loopback by name")
            << "https://app.example/" << "http://loopback.example:8080/" << false
            << "Download refused: its host is a loopback address." << 2;
    }
    void hosts() {
        QFETCH(QString, application);
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QFETCH(QString, line);
        QFETCH(int, lookups);
        int asked = 0;
        // One counting resolver serves both the policy decision and the host check, so asked
        // totals the lookups of both steps.
        const HostResolver resolver = tableResolver({{"cdn.example", "151.101.1.1 2a04:4e42::1"},
                                                     {"router.example", "192.168.1.1"},
                                                     {"mixed.example", "151.101.1.1 169.254.169.254"},
                                                     {"lan-app.example", "192.168.1.5"},
                                                     {"app.example", "93.184.216.34"},
                                                     {"loopback.example", "::1"}},
                                                    &asked);
        // The values are passed as parameters of a non-capturing lambda, so they are copied into
        // the coroutine frame and outlive the temporary lambda object while the coroutine is
        // suspended.
        RUN_CORO([](QString application, QString url, bool allowed, QString line,
                    HostResolver resolver) -> QCoro::Task<CoroResult> {
            // The policy has to be decided before the check, because checkDownloadHost takes it as
            // an input.
            auto deciding = DownloadHostPolicy::forApplication(QUrl(application), resolver);
            const DownloadHostPolicy policy = co_await std::move(deciding);
            auto checking = checkDownloadHost(policy, QUrl(url), resolver);
            const DownloadHostVerdict verdict = co_await std::move(checking);
            CO_COMPARE(verdict.allowed, allowed);
            // The refusal line is compared only for refused rows; allowed rows give an empty
            // expected line.
            if (!allowed)
                CO_COMPARE(verdict.refusalLine(), line);
            co_return std::nullopt;
        }(application, url, allowed, line, resolver));
        // Checked after RUN_CORO returns, so every lookup from both steps has been counted.
        QCOMPARE(asked, lookups);
    }

    // The system's resolver: "localhost" is this machine, so a public
    // application may not download from it and the loopback demo may.
    void systemResolverSeesLocalhost() {
        // Uses the system resolver, so this test relies on the machine resolving localhost to a
        // loopback address.
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            // Without a resolver argument the system one is used; an application at localhost gets
            // the loopback policy, which reaches loopback but not 10/8.
            auto deciding = DownloadHostPolicy::forApplication(QUrl(QStringLiteral("http://localhost:8917/app")));
            const DownloadHostPolicy demo = co_await std::move(deciding);
            CO_VERIFY(demo.mayReach(QHostAddress::LocalHost));
            CO_VERIFY(!demo.mayReach(QHostAddress(QStringLiteral("10.0.0.1"))));

            // A default-constructed policy acts as a public application; the non-empty address
            // list shows localhost did resolve, and the refusal comes from its loopback kind, not
            // from a failed lookup.
            auto checking = checkDownloadHost(DownloadHostPolicy(), QUrl(QStringLiteral("http://localhost:8917/x")));
            const DownloadHostVerdict fromPublic = co_await std::move(checking);
            CO_VERIFY(!fromPublic.addresses.isEmpty());
            CO_VERIFY(!fromPublic.allowed);
            CO_VERIFY(fromPublic.refusedKind == AddressKind::Loopback);

            // The same URL passes under the loopback application's policy.
            auto again = checkDownloadHost(demo, QUrl(QStringLiteral("http://localhost:8917/x")));
            const DownloadHostVerdict fromDemo = co_await std::move(again);
            CO_VERIFY(fromDemo.allowed);
            co_return std::nullopt;
        }());
    }
};

// A QCoreApplication is enough: the coroutines are driven by the event loop and nothing needs a
// GUI.
QTEST_GUILESS_MAIN(DownloadHostPolicyTest)
#include "download_host_policy_test.moc"
