#pragma once

// One run of the built Pexal for the system tests, with its own home and its
// log as it arrives.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

namespace pexal::test {

// One Pexal process with its own home, and its log as it arrives.
class PexalRun final {
public:
    explicit PexalRun(const QString &libraryDir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryDir);
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path() + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.path() + QStringLiteral("/.cache"));
        // Its own runtime directory, so no other Pexal takes its launch over.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.path());
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] {
            m_log += QString::fromUtf8(m_process.readAllStandardError());
        });
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_log += QString::fromUtf8(m_process.readAllStandardOutput());
        });
        m_process.start(QStringLiteral(PEXAL_BINARY), {});
    }
    ~PexalRun() {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    QProcess &process() { return m_process; }
    // Log messages without their time stamps.
    QStringList messages() const {
        static const QRegularExpression stamp(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? )"));
        QStringList out;
        for (QString line : m_log.split(u'\n')) {
            if (stamp.match(line).hasMatch())
                out.append(line.remove(stamp));
        }
        return out;
    }
    bool waitForLine(const QString &fragment, int ms) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            if (m_log.contains(fragment))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return m_log.contains(fragment);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return false;
    }
    // Everything the process wrote to standard output and standard error.
    const QString &log() const { return m_log; }
    QString home() const { return m_home.path(); }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QString m_log;
};

} // namespace pexal::test
