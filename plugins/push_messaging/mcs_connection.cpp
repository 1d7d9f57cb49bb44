/*
 * Keeps one TLS connection to the message server. It connects, sends a login frame, reads frames,
 * answers heartbeats and reconnects with growing delays after failures. connectNow builds a socket
 * and frame reader per attempt. drain pulls bytes into the reader in bounded turns and passes each
 * frame to handleFrame. handleFrame accepts only a login answer first, then collects data messages
 * into a batch emitted as messagesReceived. drop tears down the socket and its timers and, while
 * running, schedules connectNow again through the scheduler.
 */
#include "plugins/push_messaging/mcs_connection.h"

#include "runtime/log_categories.h"

#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>

namespace pexal::push {

namespace {
// Frames are small (a data message carries at most a few KiB); anything far
// larger is a broken or hostile stream.
constexpr qsizetype maxFrameBody = qsizetype{256} * 1024;
// Bytes taken from the socket per event-loop turn at most.
constexpr qint64 bytesPerTurn = qint64{64} * 1024;
// The service's own control messages travel as data messages of this category.
constexpr char controlCategory[] = "com.google.android.gsf.gtalkservice";
// Jitter takes up to this share off each back-off delay.
constexpr double jitterShare = 0.33;

void logLine(const QString &line) { qCInfo(lcPush).noquote() << line; }
} // namespace

McsConnection::McsConnection(ConnectionEndpoint endpoint, ConnectionTiming timing, Scheduler &scheduler,
                             LoginSource login, QObject *parent)
    : QObject(parent), m_endpoint(std::move(endpoint)), m_timing(timing), m_scheduler(scheduler),
      m_loginSource(std::move(login)) {}

McsConnection::~McsConnection() { stop(); }

// Worked example with base 1000 ms and max 60000 ms: failures 3 doubles twice to 4000 ms, and
// random 0.5 takes off 4000 × 0.33 × 0.5 = 660, giving 3340 ms. Failures 0 or 1 give the base, and
// random is clamped to 0–1.
std::chrono::milliseconds McsConnection::backoffDelay(const ConnectionTiming &timing, int failures, double random) {
    double delay = double(timing.reconnectBase.count());
    for (int i = 1; i < failures && delay < double(timing.reconnectMax.count()); ++i)
        delay *= 2;
    delay = std::min(delay, double(timing.reconnectMax.count()));
    delay -= delay * jitterShare * std::clamp(random, 0.0, 1.0);
    return std::chrono::milliseconds(qint64(delay));
}

void McsConnection::start() {
    // Called while connected or waiting to reconnect, it only keeps m_running set and never opens
    // a second socket.
    m_running = true;
    if (m_socket || m_reconnect.isActive())
        return;
    connectNow();
}

void McsConnection::stop() {
    m_running = false;
    m_reconnect.cancel();
    m_loginWait.cancel();
    m_heartbeat.cancel();
    m_heartbeatAnswer.cancel();
    m_stall.cancel();
    m_loggedIn = false;
    // Signals are cut from this object before abort, so the abort's own disconnected or error
    // signals cannot reach drop and schedule a reconnect.
    if (QSslSocket *socket = m_socket.data()) {
        m_socket.clear();
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void McsConnection::reconnectNow() {
    // Only between connections while running: it skips the back-off wait and connects at once.
    if (!m_running || m_socket)
        return;
    m_reconnect.cancel();
    connectNow();
}

void McsConnection::connectNow() {
    // Login data is taken fresh for each attempt; with no source or no request, reconnecting stops
    // until start is called again.
    const std::optional<LoginRequest> login = m_loginSource ? m_loginSource() : std::nullopt;
    if (!login) {
        m_running = false;
        return;
    }
    auto *socket = new QSslSocket(this);
    m_socket = socket;
    m_reader.emplace(true, maxFrameBody);
    m_loggedIn = false;
    m_receivedFrames = 0;
    m_reportedIds = login->receivedPersistentIds;
    const QByteArray loginBody = encodeLoginRequest(*login);

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Given CA certificates replace the default set; peer verification is on either way.
    if (!m_endpoint.caCertificates.isEmpty())
        tls.setCaCertificates(m_endpoint.caCertificates);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);

    connect(socket, &QSslSocket::encrypted, this, [this, socket, loginBody] {
        if (socket != m_socket)
            return;
        // The first write, made only after the TLS handshake, is the version byte followed by the
        // login frame.
        QByteArray hello(1, char(mcsVersion));
        hello.append(encodeFrame(McsTag::LoginRequest, loginBody));
        socket->write(hello);
    });
    connect(socket, &QSslSocket::readyRead, this, [this, socket] {
        if (socket == m_socket)
            onReadyRead();
    });
    connect(socket, &QSslSocket::sslErrors, this, [this, socket](const QList<QSslError> &errors) {
        if (socket != m_socket)
            return;
        QStringList texts;
        for (const QSslError &error : errors)
            texts.append(error.errorString());
        drop(QStringLiteral("The server's certificate did not verify: ") + texts.join(QStringLiteral("; ")));
    });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        if (socket == m_socket)
            drop(QStringLiteral("Connection error: ") + socket->errorString());
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        if (socket == m_socket)
            drop(QStringLiteral("The server ended the connection"));
    });

    // The login timer runs from the start of connecting, so slow TCP or TLS setup also counts
    // against loginLimit.
    m_loginWait = m_scheduler.callAfter(m_timing.loginLimit, this, [this] {
        drop(QStringLiteral("No login answer within %1 ms").arg(m_timing.loginLimit.count()));
    });
    socket->connectToHostEncrypted(m_endpoint.host, m_endpoint.port);
}

void McsConnection::onReadyRead() {
    // A batch already waiting for its turn takes these bytes too.
    if (!m_drainQueued)
        drain();
}

void McsConnection::drain() {
    m_drainQueued = false;
    // Hold on: a frame handler may drop the connection.
    QPointer<QSslSocket> socket = m_socket;
    if (!socket || !m_reader)
        return;
    QList<DataMessage> batch;
    qint64 bytesRead = 0;
    int frames = 0;
    bool more = false;
    for (;;) {
        // Every socket callback and each loop pass compare against m_socket, so a socket already
        // dropped is ignored.
        if (socket != m_socket || !m_reader)
            return;
        const McsFrameReader::Result result = m_reader->next();
        if (result.status == McsFrameReader::Status::Error) {
            drop((m_loggedIn ? QStringLiteral("Unreadable data from the server: ")
                             : QStringLiteral("The server was refused: ")) +
                 result.error);
            return;
        }
        if (result.status == McsFrameReader::Status::NeedMore) {
            // At most 64 KiB is read per turn: with 100 KiB waiting, the first turn reads 64 KiB
            // and sets more, so one busy socket cannot hold the event loop.
            if (bytesRead < bytesPerTurn && socket->bytesAvailable() > 0) {
                const QByteArray chunk = socket->read(bytesPerTurn - bytesRead);
                bytesRead += chunk.size();
                m_reader->append(chunk);
                continue;
            }
            more = socket->bytesAvailable() > 0;
            break;
        }
        handleFrame(result.frame, batch);
        if (++frames == framesPerTurn) {
            more = true;
            break;
        }
    }
    if (socket != m_socket)
        return;
    // Any frame after login re-arms the heartbeat.
    if (m_loggedIn && frames > 0)
        armHeartbeat();
    if (!batch.isEmpty()) {
        Q_EMIT messagesReceived(batch);
        // Handlers of messagesReceived may drop the connection, so the socket is checked again
        // before m_reader is touched.
        if (socket != m_socket)
            return;
    }
    if (more) {
        // The rest waits for the next turn, after whatever else is due.
        m_drainQueued = true;
        QMetaObject::invokeMethod(this, &McsConnection::drain, Qt::QueuedConnection);
    } else if (m_reader->midFrame()) {
        if (!m_stall.isActive())
            m_stall = m_scheduler.callAfter(m_timing.readStallLimit, this, [this] {
                drop(QStringLiteral("The connection stalled in the middle of a frame for %1 ms")
                         .arg(m_timing.readStallLimit.count()));
            });
    } else {
        m_stall.cancel();
    }
}

void McsConnection::handleFrame(const McsFrame &frame, QList<DataMessage> &batch) {
    ++m_receivedFrames;
    // Any frame from the server shows the connection is alive.
    m_heartbeatAnswer.cancel();

    if (!m_loggedIn) {
        // Before login only the login answer is accepted; any other frame, an undecodable answer
        // or a non-zero error code drops the connection.
        if (frame.tag != quint8(McsTag::LoginResponse)) {
            drop(QStringLiteral("The server sent frame type %1 before the login answer").arg(frame.tag));
            return;
        }
        const Expected<LoginResponse> response = decodeLoginResponse(frame.body);
        if (!response) {
            drop(response.error());
            return;
        }
        if (response->errorCode != 0) {
            drop(QStringLiteral("Login refused with code %1").arg(response->errorCode));
            return;
        }
        m_loginWait.cancel();
        m_loggedIn = true;
        // Resetting the failure count makes the next drop's back-off start again from
        // reconnectBase.
        m_failures = 0;
        armHeartbeat();
        logLine(QStringLiteral("Connected to %1:%2.").arg(m_endpoint.host).arg(m_endpoint.port));
        Q_EMIT loggedIn(m_reportedIds);
        return;
    }

    switch (McsTag(frame.tag)) {
    case McsTag::HeartbeatPing:
        // The ack carries m_receivedFrames, which counts every frame of this connection, the ping
        // included.
        send(McsTag::HeartbeatAck, encodeHeartbeat(m_receivedFrames));
        break;
    case McsTag::HeartbeatAck:
    case McsTag::IqStanza:
    case McsTag::LoginResponse:
        break;
    case McsTag::Close:
        drop(QStringLiteral("The server closed the connection"));
        break;
    case McsTag::StreamErrorStanza:
        drop(QStringLiteral("The server reported a stream error"));
        break;
    case McsTag::DataMessageStanza: {
        Expected<DataMessage> message = decodeDataMessage(frame.body);
        if (!message) {
            // The framing is intact, so the connection stays; the message
            // cannot be read or acknowledged.
            logLine(message.error() + QStringLiteral("; message ignored."));
            break;
        }
        // Messages in the service's control category are consumed here and never reach the batch.
        if (message->category == QLatin1String(controlCategory))
            break;
        batch.append(std::move(message).value());
        break;
    }
    default:
        break;
    }
}

void McsConnection::acknowledge(const QStringList &persistentIds) {
    // Nothing is written before login or for an empty list.
    if (m_loggedIn && !persistentIds.isEmpty())
        send(McsTag::IqStanza, encodeSelectiveAck(persistentIds, m_receivedFrames));
}

void McsConnection::send(McsTag tag, const QByteArray &body) {
    if (m_socket)
        m_socket->write(encodeFrame(tag, body));
}

void McsConnection::armHeartbeat() {
    // The ping fires heartbeatInterval after the latest arming. Its answer timer drops the
    // connection unless some frame arrives first, since handleFrame cancels it.
    m_heartbeat = m_scheduler.callAfter(m_timing.heartbeatInterval, this, [this] {
        send(McsTag::HeartbeatPing, encodeHeartbeat(m_receivedFrames));
        m_heartbeatAnswer = m_scheduler.callAfter(m_timing.heartbeatAckLimit, this, [this] {
            drop(QStringLiteral("The server did not answer a heartbeat within %1 ms")
                     .arg(m_timing.heartbeatAckLimit.count()));
        });
    });
}

void McsConnection::drop(const QString &reason) {
    QSslSocket *socket = m_socket.data();
    if (!socket)
        return;
    // State is cleared before the abort, so a second drop from the abort or a pending callback
    // finds no socket and returns at once.
    m_socket.clear();
    m_reader.reset();
    m_loggedIn = false;
    m_loginWait.cancel();
    m_heartbeat.cancel();
    m_heartbeatAnswer.cancel();
    m_stall.cancel();
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    // Clearing the flag keeps a drain queued for the dropped socket from stopping the next
    // connection's readyRead from draining.
    m_drainQueued = false;
    if (m_running) {
        // m_failures counts drops since the last successful login and sets the back-off.
        ++m_failures;
        const std::chrono::milliseconds delay =
            backoffDelay(m_timing, m_failures, QRandomGenerator::global()->generateDouble());
        logLine(reason + QStringLiteral("; reconnecting in %1 ms.").arg(delay.count()));
        m_reconnect = m_scheduler.callAfter(delay, this, [this] { connectNow(); });
    } else {
        logLine(reason + u'.');
    }
    // Emitted whether or not a reconnect was scheduled.
    Q_EMIT connectionLost(reason);
}

} // namespace pexal::push
