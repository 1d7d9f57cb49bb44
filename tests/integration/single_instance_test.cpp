// The single-instance hand-over over a real local socket: links reach the
// running instance, a stale socket is replaced, a live one is not taken over,
// and bad messages are refused without harm.

#include "app/common/startup_diagnostics.h"
#include "host/single_instance.h"
#include "pexal/build_config.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <future>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pexal;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(pexal::SingleInstance::HandOver)

namespace {

constexpr auto limit = 1500ms;
// A launch's limit for the whole answer where the test is about that answer.
constexpr auto answerLimit = 600ms;

// A launch's durations with `handOverLimit` for each step of its hand-over.
Timing launchTiming(std::chrono::milliseconds handOverLimit = limit) {
    Timing timing;
    timing.instanceHandOverLimit = handOverLimit;
    return timing;
}

// Runs `work` on another thread (the hand-over blocks) while this thread's
// event loop serves the running instance.
template<typename Work>
auto whileServing(Work work) {
    auto future = std::async(std::launch::async, work);
    while (future.wait_for(0ms) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return future.get();
}

// What the running instance answers to raw bytes from a client.
QByteArray rawExchange(const QString &path, QByteArray bytes) {
    return whileServing([path, bytes] {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(1000))
            return QByteArray("<no connection>");
        socket.write(bytes);
        socket.waitForBytesWritten(1000);
        QByteArray reply;
        while (socket.waitForReadyRead(1000))
            reply += socket.readAll();
        return reply;
    });
}

const QFile::Permissions othersMayUse = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::WriteOther | QFile::ExeOther;

// Puts the named environment variables back as they were when it goes.
class EnvironmentScope final {
public:
    explicit EnvironmentScope(std::initializer_list<const char *> names) {
        for (const char *name : names)
            m_saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    }
    ~EnvironmentScope() {
        for (const auto &variable : m_saved) {
            if (variable.set)
                qputenv(variable.name, variable.value);
            else
                qunsetenv(variable.name);
        }
    }

private:
    struct Saved {
        const char *name;
        bool set;
        QByteArray value;
    };
    QList<Saved> m_saved;
};

// A socket file left behind by a process that ended without removing it.
bool leaveStaleSocket(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

} // namespace

class SingleInstanceTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { m_path = m_dir.filePath(QStringLiteral("pexal-%1.instance").arg(++m_count)); }

    void handsLinksToTheRunningInstance_data() {
        QTest::addColumn<std::optional<QString>>("link");
        QTest::newRow("deep link") << std::optional<QString>(QStringLiteral("pexal://app/?url=https%3A%2F%2Fa.test%2F"));
        QTest::newRow("Persian path") << std::optional<QString>(QStringLiteral("pexal://app/درس/۷"));
        QTest::newRow("plain launch") << std::optional<QString>();
    }
    void handsLinksToTheRunningInstance() {
        QFETCH(std::optional<QString>, link);
        SingleInstance running(limit);
        QVERIFY2(running.listen(m_path), qPrintable(running.errorString()));
        QSignalSpy activated(&running, &SingleInstance::activated);
        const auto outcome =
            whileServing([&] { return SingleInstance::handOver(m_path, link, launchTiming()); });
        QCOMPARE(outcome, SingleInstance::HandOver::Delivered);
        QTRY_COMPARE(activated.size(), 1);
        QCOMPARE(activated.first().first().value<std::optional<QString>>(), link);
    }

    // The desktop entry's downloads action: the running instance opens its
    // downloads window and takes no link.
    void handsTheDownloadsRequestToTheRunningInstance() {
        SingleInstance running(limit);
        QVERIFY2(running.listen(m_path), qPrintable(running.errorString()));
        QSignalSpy activated(&running, &SingleInstance::activated);
        QSignalSpy downloads(&running, &SingleInstance::downloadsRequested);
        const std::optional<QString> message = QString(SingleInstance::downloadsMessage);
        const auto outcome = whileServing([&] { return SingleInstance::handOver(m_path, message, launchTiming()); });
        QCOMPARE(outcome, SingleInstance::HandOver::Delivered);
        QTRY_COMPARE(downloads.size(), 1);
        QCOMPARE(activated.size(), 0);
    }

    void socketIsPrivateToTheUser() {
        SingleInstance running(limit);
        QVERIFY(running.listen(m_path));
        QCOMPARE(QFileInfo(m_path).permissions() & othersMayUse, QFile::Permissions());
    }

    void nobodyListening() {
        QCOMPARE(SingleInstance::handOver(m_path, std::nullopt, launchTiming()),
                 SingleInstance::HandOver::NoInstance);
        QVERIFY(leaveStaleSocket(m_path));
        QCOMPARE(SingleInstance::handOver(m_path, std::nullopt, launchTiming()),
                 SingleInstance::HandOver::NoInstance);
    }

    void staleSocketIsReplaced() {
        QVERIFY(leaveStaleSocket(m_path));
        SingleInstance running(limit);
        QVERIFY2(running.listen(m_path), qPrintable(running.errorString()));
        QSignalSpy activated(&running, &SingleInstance::activated);
        const auto outcome = whileServing([&] {
            return SingleInstance::handOver(m_path, QStringLiteral("pexal://app/x"), launchTiming());
        });
        QCOMPARE(outcome, SingleInstance::HandOver::Delivered);
        QTRY_COMPARE(activated.size(), 1);
    }

    void liveSocketIsNotTakenOver() {
        SingleInstance first(limit);
        QVERIFY(first.listen(m_path));
        SingleInstance second(limit);
        QVERIFY(!second.listen(m_path));
        QSignalSpy activated(&first, &SingleInstance::activated);
        const auto outcome =
            whileServing([&] { return SingleInstance::handOver(m_path, std::nullopt, launchTiming()); });
        QCOMPARE(outcome, SingleInstance::HandOver::Delivered);
        QTRY_COMPARE(activated.size(), 1);
    }

    // Something holds the socket but never answers: the launch gives up
    // after its limit instead of hanging, and starts on its own. The holder
    // never answers however long the launch waits, so the shortest limit
    // gives the same verdict without the test waiting for it.
    void silentHolderIsUnreachable() {
        QLocalServer silent;
        QVERIFY(silent.listen(m_path));
        const auto outcome =
            whileServing([&] { return SingleInstance::handOver(m_path, std::nullopt, launchTiming(1ms)); });
        QCOMPARE(outcome, SingleInstance::HandOver::Unreachable);
    }

    // The holder's answer is read under one limit and up to a few bytes: a
    // holder that never stops sending, or sends its answer too slowly, gets
    // the same verdict as a silent one. Each row is what the holder sends
    // after the launch's line: pieces, one every `gap`, the last repeated
    // for ever when `endless`.
    void answerIsReadBounded_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<bool>("endless");
        QTest::addColumn<SingleInstance::HandOver>("outcome");
        QTest::newRow("answer in two pieces, in time")
            << QList<QByteArray>{"o", "k\n"} << 20 << false << SingleInstance::HandOver::Delivered;
        QTest::newRow("endless bytes without a line end")
            << QList<QByteArray>{QByteArray(4096, 'x')} << 5 << true << SingleInstance::HandOver::Unreachable;
        QTest::newRow("answer dribbled past the limit")
            << QList<QByteArray>{"o", "k", "\n"} << int(answerLimit.count() * 2 / 3) << false
            << SingleInstance::HandOver::Unreachable;
    }
    void answerIsReadBounded() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, gapMs);
        QFETCH(bool, endless);
        QFETCH(SingleInstance::HandOver, outcome);
        QLocalServer holder;
        QVERIFY(holder.listen(m_path));
        QPointer<QLocalSocket> peer;
        QTimer sender;
        qsizetype next = 0;
        connect(&holder, &QLocalServer::newConnection, [&] {
            peer = holder.nextPendingConnection();
            connect(peer, &QLocalSocket::readyRead, [&] {
                if (!peer->readAll().contains('\n') || sender.isActive())
                    return;
                sender.start(gapMs);
            });
        });
        connect(&sender, &QTimer::timeout, [&] {
            if (!peer || next >= pieces.size()) {
                sender.stop();
                return;
            }
            peer->write(pieces.at(next));
            if (!endless || next + 1 < pieces.size())
                ++next;
        });
        // Before the answer was bounded, an endless holder kept the launch
        // for ever: cut the holder off so the test ends and says so.
        QElapsedTimer waited;
        waited.start();
        auto future = std::async(std::launch::async, [this] {
            return SingleInstance::handOver(m_path, std::nullopt, launchTiming(answerLimit));
        });
        bool cutOff = false;
        while (future.wait_for(0ms) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!cutOff && waited.elapsed() > 20000) {
                cutOff = true;
                sender.stop();
                if (peer)
                    peer->abort();
            }
        }
        const SingleInstance::HandOver got = future.get();
        QVERIFY2(!cutOff, "the launch was still reading the answer after 20 s");
        QCOMPARE(got, outcome);
    }

    void badMessagesAreRefused_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("oversized, no line end") << QByteArray(SingleInstance::maxMessageBytes + 100, 'a');
        QTest::newRow("oversized line") << QByteArray(SingleInstance::maxMessageBytes + 1, 'a') + '\n';
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe\x01pexal\n", 11);
        QTest::newRow("not UTF-8") << QByteArray("pexal://app/\xc3\x28\n");
        QTest::newRow("control character") << QByteArray("pexal://app/\x1b[2J\n");
        QTest::newRow("no scheme") << QByteArray("just some words\n");
    }
    void badMessagesAreRefused() {
        QFETCH(QByteArray, message);
        SingleInstance running(limit);
        QVERIFY(running.listen(m_path));
        QSignalSpy activated(&running, &SingleInstance::activated);
        test::LogCapture log;
        QCOMPARE(rawExchange(m_path, message), QByteArray("refused\n"));
        QCOMPARE(log.lines().size(), 1);
        QVERIFY(activated.isEmpty());
        // The instance keeps serving.
        const auto outcome =
            whileServing([&] { return SingleInstance::handOver(m_path, std::nullopt, launchTiming()); });
        QCOMPARE(outcome, SingleInstance::HandOver::Delivered);
    }

    // A launch that connects and never ends its line is dropped at the idle
    // limit, unanswered.
    void silentClientIsDropped() {
        test::ManualScheduler clock;
        SingleInstance running(200ms, nullptr, clock);
        QVERIFY(running.listen(m_path));
        QLocalSocket client;
        client.connectToServer(m_path);
        QVERIFY(client.waitForConnected(1000));
        client.write(QByteArray("pexal://app/no-line-end"));
        client.flush();
        QTRY_COMPARE(clock.pending(), 1); // accepted, waiting for the rest of the line
        clock.advance(199ms);
        QCoreApplication::processEvents();
        QCOMPARE(client.state(), QLocalSocket::ConnectedState);
        clock.advance(1ms);
        QTRY_COMPARE(client.state(), QLocalSocket::UnconnectedState);
        const QByteArray reply = client.readAll();
        QVERIFY(reply.isEmpty());
    }

    // The socket's directory is one only this user can enter: the runtime
    // directory when it is such, else the application's own folder in the
    // cache directory, never the shared temporary directory. Without any
    // such directory no socket is used at all.
    void socketDirectoryIsPrivate_data() {
        QTest::addColumn<QString>("runtime");   // "private", "open", "other user" or "unset"
        QTest::addColumn<QString>("ownFolder"); // "missing", "open", "link" or "other user"
        QTest::addColumn<QString>("expected");  // "runtime", "own folder" or "none"
        QTest::newRow("private runtime directory") << "private" << "missing" << "runtime";
        QTest::newRow("no runtime directory") << "unset" << "missing" << "own folder";
        QTest::newRow("runtime directory open to others") << "open" << "missing" << "own folder";
        QTest::newRow("runtime directory of another user") << "other user" << "missing" << "own folder";
        QTest::newRow("own folder left open") << "unset" << "open" << "own folder";
        QTest::newRow("own folder is a link") << "unset" << "link" << "none";
        QTest::newRow("own folder of another user") << "unset" << "other user" << "none";
    }
    void socketDirectoryIsPrivate() {
        QFETCH(QString, runtime);
        QFETCH(QString, ownFolder);
        QFETCH(QString, expected);
        if ((runtime == "other user" || ownFolder == "other user") && ::getuid() != 0)
            QSKIP("Making a directory of another user needs root");
        QTemporaryDir base;
        const QString runtimeDir = base.filePath("runtime");
        const QString cache = base.filePath("cache");
        const QString own = cache + '/' + QString::fromUtf8(build::applicationId);
        // Where the shared temporary directory's runtime folder for this user
        // would be: taken by someone else, or at least not closed.
        const QString shared = base.filePath("tmp");
        const QString taken = "runtime-" + QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
        QVERIFY(QDir().mkpath(shared + '/' + taken));
        QVERIFY(::chmod(QFile::encodeName(shared + '/' + taken).constData(), 0755) == 0);
        if (::getuid() == 0)
            QVERIFY(::chown(QFile::encodeName(shared + '/' + taken).constData(), 65534, 65534) == 0);
        const EnvironmentScope environment({"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "TMPDIR"});
        qputenv("TMPDIR", shared.toLocal8Bit());
        qputenv("XDG_CACHE_HOME", cache.toLocal8Bit());
        if (runtime == "unset") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            QVERIFY(QDir().mkpath(runtimeDir));
            QVERIFY(::chmod(QFile::encodeName(runtimeDir).constData(), runtime == "open" ? 0755 : 0700) == 0);
            if (runtime == "other user")
                QVERIFY(::chown(QFile::encodeName(runtimeDir).constData(), 65534, 65534) == 0);
            qputenv("XDG_RUNTIME_DIR", runtimeDir.toLocal8Bit());
        }
        QVERIFY(QDir().mkpath(cache));
        if (ownFolder == "open" || ownFolder == "other user") {
            QVERIFY(QDir().mkpath(own));
            QVERIFY(::chmod(QFile::encodeName(own).constData(), 0755) == 0);
            if (ownFolder == "other user")
                QVERIFY(::chown(QFile::encodeName(own).constData(), 65534, 65534) == 0);
        } else if (ownFolder == "link") {
            QVERIFY(QDir().mkpath(base.filePath("elsewhere")));
            QVERIFY(QFile::link(base.filePath("elsewhere"), own));
        }

        const QString path = SingleInstance::defaultSocketPath();
        const QString name = '/' + QString::fromUtf8(build::applicationId) + ".instance";
        if (expected == "runtime") {
            QCOMPARE(path, runtimeDir + name);
        } else if (expected == "own folder") {
            QCOMPARE(path, own + name);
            QCOMPARE(QFileInfo(own).permissions() & othersMayUse, QFile::Permissions());
        } else {
            QCOMPARE(path, QString());
            QCOMPARE(SingleInstance::handOver(path, QStringLiteral("pexal://app/x"), launchTiming()),
                     SingleInstance::HandOver::NoInstance);
            SingleInstance running(limit);
            QVERIFY(!running.listen(path));
            QVERIFY(!running.errorString().isEmpty());
        }
        // Nothing was put into the shared temporary directory.
        QCOMPARE(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{taken});
    }

    // The launch tells its link only to an instance of its own user: a
    // process of another user listening on the path hears nothing.
    void launchTellsNothingToAnotherUser() {
        if (::getuid() != 0)
            QSKIP("Running a listener as another user needs root");
        // Under /tmp itself: the other user must be able to reach the folder.
        QTemporaryDir base(QStringLiteral("/tmp/pexal-instance-XXXXXX"));
        QVERIFY(base.isValid());
        QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0711) == 0);
        const QString dir = base.filePath("shared");
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0777) == 0);
        const QByteArray path = QFile::encodeName(dir + "/taken.instance");
        int ready[2];
        int heard[2];
        QVERIFY(::pipe(ready) == 0 && ::pipe(heard) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Another user's listener: it reports how many bytes a launch sent it.
            ::close(ready[0]);
            ::close(heard[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            if (::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(server, 1) != 0)
                ::_exit(3);
            ::write(ready[1], "r", 1);
            const int connection = ::accept(server, nullptr, nullptr);
            pollfd wait{connection, POLLIN, 0};
            char buffer[256];
            ssize_t got = 0;
            if (::poll(&wait, 1, 3000) > 0)
                got = ::read(connection, buffer, sizeof buffer);
            ::send(connection, "ok\n", 3, MSG_NOSIGNAL); // the launch may have hung up already
            const char count = char(got < 0 ? 0 : std::min<ssize_t>(got, 100));
            ::write(heard[1], &count, 1);
            ::_exit(0);
        }
        // Only the child holds the write ends: if it fails, the reads end.
        ::close(ready[1]);
        ::close(heard[1]);
        char byte = 0;
        QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
        test::LogCapture log;
        const auto outcome = SingleInstance::handOver(QFile::decodeName(path), QStringLiteral("pexal://app/secret"),
                                                      launchTiming());
        QCOMPARE(outcome, SingleInstance::HandOver::OtherUser);
        char count = -1;
        QCOMPARE(::read(heard[0], &count, 1), ssize_t(1));
        QCOMPARE(int(count), 0);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QCOMPARE(WEXITSTATUS(status), 0);
        for (int fd : {ready[0], heard[0]})
            ::close(fd);
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    int m_count = 0;
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
