// Deep links end to end with the built Pexal: a link that starts the program
// opens in it, a link opened while it runs goes to the running instance
// (which loads it with the device parameters) and the second launch exits at
// once; a socket left by a crashed instance does not get in the way.

#include "demo/server/loopback_http_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pexal;

namespace {

const QByteArray page = QByteArrayLiteral("<!doctype html><html dir=rtl><meta charset=utf-8><body>"
                                          "<div id=root><h1>درس</h1></div></body></html>");

QString appUrl() { return QStringLiteral("http://127.0.0.1:%1").arg(PEXAL_TEST_PORT); }

// pexal://app/ followed by the percent-encoded application URL of `path`.
QString deepLink(const QString &path) {
    return QStringLiteral("pexal://app/") + QString::fromLatin1(QUrl::toPercentEncoding(appUrl() + path));
}

// The home, runtime directory and environment every Pexal of one test shares.
class Session final {
public:
    Session() {
        QDir(m_home.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(LOOPBACK_ENV_LIB_DIR));
        m_env.insert(QStringLiteral("HOME"), m_home.path());
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + QStringLiteral("/.config"));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path() + QStringLiteral("/.local/share"));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.path() + QStringLiteral("/.cache"));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    }
    QString runtimeDir() const { return m_home.path() + QStringLiteral("/runtime"); }
    QString socketPath() const { return runtimeDir() + QStringLiteral("/ir.pexal.desktop.instance"); }
    void start(QProcess &process, const QStringList &arguments) {
        process.setProcessEnvironment(m_env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(PEXAL_BINARY), arguments);
    }

private:
    QTemporaryDir m_home;
    QProcessEnvironment m_env;
};

bool leaveStaleSocket(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.toLocal8Bit().constData(), sizeof address.sun_path);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

std::optional<LoopbackRequest> requestFor(const LoopbackHttpServer &server, const QByteArray &path) {
    for (const LoopbackRequest &request : server.requests())
        if (request.path() == path)
            return request;
    return std::nullopt;
}

void stop(QProcess &process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(5000);
}

} // namespace

class DeepLinkSystemTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void linksReachTheRunningInstance() {
        LoopbackHttpServer server;
        QVERIFY2(server.listen(PEXAL_TEST_PORT), qPrintable(server.errorString()));
        for (const QByteArray &path : {QByteArray("/"), QByteArray("/courses/9"), QByteArray("/courses/7")})
            server.route(path, LoopbackResponse::ok(page));

        Session session;
        QVERIFY(leaveStaleSocket(session.socketPath()));

        // Started by a link, over a socket a crashed instance left behind.
        QProcess first;
        QString firstLog;
        connect(&first, &QProcess::readyReadStandardError, this,
                [&] { firstLog += QString::fromUtf8(first.readAllStandardError()); });
        session.start(first, {deepLink(QStringLiteral("/courses/9"))});
        QTRY_VERIFY2_WITH_TIMEOUT(requestFor(server, "/courses/9").has_value(), qPrintable(firstLog), 60000);

        // A link opened while it runs: the second launch hands it over and ends.
        QProcess second;
        session.start(second, {deepLink(QStringLiteral("/courses/7"))});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(requestFor(server, "/courses/7").has_value(), qPrintable(firstLog), 30000);
        const QUrlQuery query(QString::fromUtf8(requestFor(server, "/courses/7")->query()));
        QVERIFY(query.queryItemValue(QStringLiteral("device_id")).startsWith(QStringLiteral("v2_")));
        QCOMPARE(query.queryItemValue(QStringLiteral("platform")), QStringLiteral("linux"));
        QVERIFY(query.hasQueryItem(QStringLiteral("app_version")));

        // A plain second launch only raises the window.
        QProcess third;
        session.start(third, {});
        QVERIFY(third.waitForFinished(10000));
        QCOMPARE(third.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);

        stop(first);
        QVERIFY(!firstLog.contains(QLatin1String("v2_")));
    }
};

QTEST_GUILESS_MAIN(DeepLinkSystemTest)
#include "deep_link_system_test.moc"
