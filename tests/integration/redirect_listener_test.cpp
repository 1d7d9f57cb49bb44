// The sign-in's loopback redirect listener over real TCP connections: only the
// flow's own redirect ends the sign-in; anything else that reaches the port
// (another path or state, a web page probing it, bytes that are no request)
// is answered 400 and the listener keeps waiting; idle connections are
// dropped and open ones are capped. Time runs on a manual clock.

#include "app/common/debug_console.h"
#include "plugins/account_sign_in/loopback_redirect_listener.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace pexal;
using namespace pexal::test;
using namespace std::chrono_literals;

namespace {

constexpr auto idleLimit = 10s;

// Serves the event loop (the listener runs on it) until `done` or 5 s.
template<typename Done>
bool serveUntil(Done done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 5000)
        QTest::qWait(5);
    return done();
}

// A client connection to the listener.
struct Client {
    explicit Client(quint16 port) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        connected = serveUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    // Sends `bytes` and gives what came back until the listener closed.
    QByteArray exchange(const QByteArray &bytes) {
        socket.write(bytes);
        QByteArray reply;
        serveUntil([this, &reply] {
            reply += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        return reply + socket.readAll();
    }
    // True once the listener has closed this connection.
    bool closedByListener() {
        return serveUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }
    QTcpSocket socket;
    bool connected = false;
};

QByteArray get(const QByteArray &target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Lets the listener read what the clients sent.
void settle() {
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

class RedirectListenerTest final : public QObject {
    Q_OBJECT

    ManualScheduler m_clock;
    std::unique_ptr<LoopbackRedirectListener> m_listener;
    QtMessageHandler m_previousHandler = nullptr;

    quint16 port() const { return QUrl(m_listener->redirectUri()).port(); }

private Q_SLOTS:
    // The listener reports through Qt's messages, which reach the log here.
    void initTestCase() { m_previousHandler = installQtMessageRouting(); }
    void cleanupTestCase() { qInstallMessageHandler(m_previousHandler); }
    void init() {
        m_listener = std::make_unique<LoopbackRedirectListener>("/callback", "S1", idleLimit, nullptr, m_clock);
        QVERIFY(m_listener->listen());
        m_listener->start(300s);
    }
    void cleanup() { m_listener.reset(); }

    // Whatever is not the flow's redirect gets 400, ends nothing and leaves
    // only a line without its bytes; the redirect that follows still works.
    void strayRequestsAreAnsweredAndIgnored_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("another path") << get("/favicon.ico");
        QTest::newRow("wrong state") << get("/callback?state=S2&code=stolen");
        QTest::newRow("no state") << get("/callback?code=abc");
        QTest::newRow("cancellation for another flow") << get("/callback?error=access_denied&state=S2");
        QTest::newRow("a page's POST") << QByteArray("POST /callback?state=S1&code=abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("bytes that are no request")
            << QByteArray("\x16\x03\x01\x00\x05hello\x00\x07\x1b[2J\r\n\r\n", 21);
    }
    void strayRequestsAreAnsweredAndIgnored() {
        QFETCH(QByteArray, request);
        LogCapture log;
        Client stray(port());
        QVERIFY(stray.connected);
        const QByteArray reply = stray.exchange(request);
        QVERIFY2(reply.startsWith("HTTP/1.1 400 "), reply.constData());
        QVERIFY(!m_listener->result());
        QVERIFY(m_listener->isListening());
        QCOMPARE(log.count(QStringLiteral("not the sign-in redirect")), 1);
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains(QLatin1String("stolen")) && !line.contains(QLatin1String("hello")) &&
                         !line.contains(QChar(0x1b)) && !line.contains(QChar(0)),
                     qPrintable(line));

        QSignalSpy finished(m_listener.get(), &LoopbackRedirectListener::finished);
        Client browser(port());
        QVERIFY(browser.exchange(get("/callback?state=S1&code=4%2F0Ab")).startsWith("HTTP/1.1 200 "));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(int(m_listener->result()->kind), int(oauth::Redirect::Kind::Code));
        QCOMPARE(m_listener->result()->code, QStringLiteral("4/0Ab"));
        QVERIFY(!m_listener->isListening());
    }

    // The flow's own redirect ends the sign-in even when it reports failure.
    void providerErrorsEndTheFlow() {
        Client browser(port());
        QVERIFY(browser.exchange(get("/callback?state=S1&error=server_error")).startsWith("HTTP/1.1 400 "));
        QVERIFY(m_listener->result());
        QCOMPARE(int(m_listener->result()->kind), int(oauth::Redirect::Kind::Failed));
    }

    // A connection that has not sent its whole request within the idle limit
    // is dropped; a partial request does not keep it open.
    void idleConnectionsAreDropped() {
        Client silent(port());
        Client partial(port());
        QVERIFY(silent.connected && partial.connected);
        partial.socket.write("GET /callback?state=S1");
        partial.socket.flush();
        settle();
        m_clock.advance(idleLimit - 1ms);
        settle();
        QCOMPARE(silent.socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(partial.socket.state(), QAbstractSocket::ConnectedState);
        m_clock.advance(1ms);
        QVERIFY(silent.closedByListener());
        QVERIFY(partial.closedByListener());
        QVERIFY(!m_listener->result());
        Client browser(port());
        QVERIFY(browser.exchange(get("/callback?state=S1&code=c")).startsWith("HTTP/1.1 200 "));
    }

    // At most eight connections are held open: a ninth makes the oldest go,
    // and the browser's redirect still gets through.
    void openConnectionsAreCapped() {
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < LoopbackRedirectListener::maxOpenConnections; ++i) {
            idle.push_back(std::make_unique<Client>(port()));
            QVERIFY(idle.back()->connected);
        }
        settle();
        for (const auto &client : idle)
            QCOMPARE(client->socket.state(), QAbstractSocket::ConnectedState);
        Client browser(port());
        QVERIFY(browser.connected);
        settle();
        QVERIFY(idle.front()->closedByListener());
        for (size_t i = 1; i < idle.size(); ++i)
            QCOMPARE(idle[i]->socket.state(), QAbstractSocket::ConnectedState);
        QVERIFY(browser.exchange(get("/callback?state=S1&code=c")).startsWith("HTTP/1.1 200 "));
        QCOMPARE(int(m_listener->result()->kind), int(oauth::Redirect::Kind::Code));
        // The flow has its answer: the others are closed with it.
        for (size_t i = 1; i < idle.size(); ++i)
            QVERIFY(idle[i]->closedByListener());
    }

    // With no redirect, the flow ends at its limit as abandoned.
    void noRedirectEndsAtTheLimit() {
        Client stray(port());
        QVERIFY(stray.exchange(get("/")).startsWith("HTTP/1.1 400 "));
        m_clock.advance(300s - 1ms);
        QVERIFY(!m_listener->result());
        m_clock.advance(1ms);
        QVERIFY(m_listener->timedOut());
        QCOMPARE(int(m_listener->result()->kind), int(oauth::Redirect::Kind::Cancelled));
    }
};

QTEST_GUILESS_MAIN(RedirectListenerTest)
#include "redirect_listener_test.moc"
