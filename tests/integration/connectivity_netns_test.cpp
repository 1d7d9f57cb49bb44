// The Linux connectivity monitor against real kernel interfaces: a network
// namespace of our own, changed step by step with `ip`, while a probe process
// inside it runs the real monitor and prints every report. NetworkManager
// does not run in the namespace, so this exercises the rtnetlink backend.
// Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN); skipped with the reason
// otherwise. Every address used lives only inside the namespace.

#include <QProcess>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kReportWaitMs = 5000;
constexpr int kCommandWaitMs = 10000;

// Runs `ip` with the arguments; the error text, or empty on success.
QString ip(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(kCommandWaitMs)) {
        process.kill();
        process.waitForFinished(kCommandWaitMs);
        return QStringLiteral("ip %1: did not finish").arg(arguments.join(QLatin1Char(' ')));
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("ip %1: %2")
            .arg(arguments.join(QLatin1Char(' ')),
                 QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return {};
}

QString errnoText(const char *what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Creates a tun device inside the namespace and keeps it attached, the way a
// VPN client holds its device: the carrier is on while the descriptor is open,
// and closing it removes the device. The calling thread enters the namespace
// only for the ioctl and always returns to its own.
int openTunInNamespace(const QString &ns, const QByteArray &name, QString &error) {
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) {
        error = errnoText("own namespace");
        return -1;
    }
    const int target = ::open(QByteArray("/run/netns/" + ns.toUtf8()).constData(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        error = errnoText("test namespace");
        ::close(own);
        return -1;
    }
    int fd = -1;
    if (::setns(target, CLONE_NEWNET) != 0) {
        error = errnoText("entering the namespace");
    } else {
        fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            error = errnoText("/dev/net/tun");
        } else {
            ifreq request{};
            std::strncpy(request.ifr_name, name.constData(), IFNAMSIZ - 1);
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            if (::ioctl(fd, TUNSETIFF, &request) != 0) {
                error = errnoText("TUNSETIFF");
                ::close(fd);
                fd = -1;
            }
        }
        if (::setns(own, CLONE_NEWNET) != 0)
            qFatal("could not return to the test's own network namespace: %s", std::strerror(errno));
    }
    ::close(target);
    ::close(own);
    return fd;
}

} // namespace

class ConnectivityNetnsTest final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        m_namespace = QStringLiteral("pexal-test-%1").arg(QCoreApplication::applicationPid());
        const QString error = ip({QStringLiteral("netns"), QStringLiteral("add"), m_namespace});
        if (!error.isEmpty())
            QSKIP(qPrintable(QStringLiteral("cannot create a network namespace (needs root): ") + error));
        m_created = true;
    }

    void cleanupTestCase() {
        if (m_probe.state() != QProcess::NotRunning) {
            m_probe.closeWriteChannel(); // the probe ends when its input closes
            if (!m_probe.waitForFinished(kCommandWaitMs)) {
                m_probe.kill();
                m_probe.waitForFinished(kCommandWaitMs);
            }
        }
        if (m_tun >= 0)
            ::close(m_tun);
        // Deleting the namespace deletes every interface created inside it.
        if (m_created)
            QCOMPARE(ip({QStringLiteral("netns"), QStringLiteral("delete"), m_namespace}), QString());
    }

    // Each step compares the whole list of reports so far: a report sent
    // without a change of kinds shows up as an extra entry.
    void reportsEveryChangeOfKinds() {
        const QStringList inside{QStringLiteral("-n"), m_namespace};
        connect(&m_probe, &QProcess::readyReadStandardOutput, this, [this] {
            while (m_probe.canReadLine()) {
                const QString line = QString::fromUtf8(m_probe.readLine()).trimmed();
                m_reports.append(line.startsWith(QLatin1String("kinds: ")) ? line.mid(7) : line);
            }
        });
        m_probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_probe.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_namespace,
                                             QStringLiteral(CONNECTIVITY_PROBE)});
        QVERIFY2(m_probe.waitForStarted(kCommandWaitMs), qPrintable(m_probe.errorString()));

        // A fresh namespace: only lo, and even that is down.
        QTRY_COMPARE_WITH_TIMEOUT(m_reports, QStringList{QStringLiteral("none")}, kReportWaitMs);

        // Loopback up: still offline, and not worth a report.
        QCOMPARE(ip(inside + QStringList{"link", "set", "lo", "up"}), QString());

        // A veth pair; only veth0 gets an address. veth1 is up and running
        // with nothing but its IPv6 link-local address, so it must not count.
        QCOMPARE(ip(inside + QStringList{"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}),
                 QString());
        QCOMPARE(ip(inside + QStringList{"link", "set", "veth1", "up"}), QString());
        QCOMPARE(ip(inside + QStringList{"addr", "add", "10.213.0.2/24", "dev", "veth0"}), QString());
        QCOMPARE(ip(inside + QStringList{"link", "set", "veth0", "up"}), QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_reports, (QStringList{"none", "ethernet"}), kReportWaitMs);

        QString error;
        m_tun = openTunInNamespace(m_namespace, "tun0", error);
        QVERIFY2(m_tun >= 0, qPrintable(error));
        QCOMPARE(ip(inside + QStringList{"addr", "add", "10.214.0.1/24", "dev", "tun0"}), QString());
        QCOMPARE(ip(inside + QStringList{"link", "set", "tun0", "up"}), QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_reports, (QStringList{"none", "ethernet", "ethernet,vpn"}),
                                  kReportWaitMs);

        QCOMPARE(ip(inside + QStringList{"link", "set", "veth0", "down"}), QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_reports, (QStringList{"none", "ethernet", "ethernet,vpn", "vpn"}),
                                  kReportWaitMs);

        // The VPN client goes away: its device with it.
        ::close(m_tun);
        m_tun = -1;
        QTRY_COMPARE_WITH_TIMEOUT(m_reports, (QStringList{"none", "ethernet", "ethernet,vpn", "vpn", "none"}),
                                  kReportWaitMs);
    }

private:
    QString m_namespace;
    bool m_created = false;
    QProcess m_probe;
    QStringList m_reports;
    int m_tun = -1;
};

QTEST_GUILESS_MAIN(ConnectivityNetnsTest)
#include "connectivity_netns_test.moc"
