#pragma once

// A D-Bus session bus of one test or benchmark process, so the players and
// names of processes running alongside stay out of sight. Start it before
// QApplication and point DBUS_SESSION_BUS_ADDRESS at it: Qt, the web engine
// and child processes (playerctl) then all use it.

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace pexal::test {

class PrivateSessionBus final {
public:
    ~PrivateSessionBus() { stop(); }

    bool start() {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000))
            return false;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        if (m_address.isEmpty())
            return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
        return true;
    }
    void stop() {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
    const QString &address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

} // namespace pexal::test
