// The single-instance hand-over over a real local socket: links reach the
// running instance, a stale socket is replaced, a live one is not taken over,
// and bad messages are refused without harm.

#include "app/common/startup_diagnostics.h"
#include "host/single_instance.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pexal;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

constexpr auto limit = 1500ms;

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
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(m_path).permissions() & others, QFile::Permissions());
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

private:
    QTemporaryDir m_dir;
    QString m_path;
    int m_count = 0;
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
