#pragma once

#include "plugins/push_messaging/push_protocol.h"
#include "runtime/scheduler.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QSslSocket;

namespace pexal::push {

struct ConnectionTiming {
    // From starting to connect until the login answer.
    std::chrono::milliseconds loginLimit{30000};
    // Quiet time after which the client pings the server.
    std::chrono::milliseconds heartbeatInterval{15 * 60 * 1000};
    // How long the server may take to show any sign of life after a ping.
    std::chrono::milliseconds heartbeatAckLimit{60000};
    // How long a started frame may wait for its remaining bytes.
    std::chrono::milliseconds readStallLimit{30000};
    // Reconnect back-off: doubles from the first value up to the second.
    std::chrono::milliseconds reconnectBase{5000};
    std::chrono::milliseconds reconnectMax{10 * 60 * 1000};
};

struct ConnectionEndpoint {
    QString host;
    quint16 port = 0;
    // Authorities the server's certificate must chain to; empty means the
    // system's. Verification is never turned off.
    QList<QSslCertificate> caCertificates;
};

// The persistent TLS connection to the push service: login, heartbeats both
// ways, data messages and their acknowledgement, and reconnecting with
// exponential back-off and jitter after any failure. Incoming frames are read
// in bounded batches, one batch per event-loop turn, so a flood of messages
// never holds up the window.
class McsConnection final : public QObject {
    Q_OBJECT
public:
    // Gives the login to send at each attempt (credentials and the persistent
    // ids received so far); nullopt stops trying.
    using LoginSource = std::function<std::optional<LoginRequest>()>;

    McsConnection(ConnectionEndpoint endpoint, ConnectionTiming timing, Scheduler &scheduler, LoginSource login,
                  QObject *parent = nullptr);
    ~McsConnection() override;

    // Connects now unless connected or connecting; stays connected until stop().
    void start();
    void stop();
    // After a network change: try at once instead of waiting out the back-off.
    void reconnectNow();
    bool isLoggedIn() const { return m_loggedIn; }
    // Tells the server these messages arrived, so they are not delivered
    // again; one acknowledgement for all of them.
    void acknowledge(const QStringList &persistentIds);
    // Frames handled per event-loop turn at most.
    static constexpr int framesPerTurn = 64;
    // Failed attempts since the last successful login.
    int failures() const { return m_failures; }
    // The delay before the next attempt after `failures` failures, jitter
    // drawn from `random` in [0, 1).
    static std::chrono::milliseconds backoffDelay(const ConnectionTiming &timing, int failures, double random);

Q_SIGNALS:
    // `reportedIds` are the persistent ids this login reported as received.
    void loggedIn(QStringList reportedIds);
    // The data messages of one batch, in arrival order.
    void messagesReceived(QList<pexal::push::DataMessage> messages);
    void connectionLost(QString reason);

private:
    void connectNow();
    void onEncrypted();
    void onReadyRead();
    void drain();
    void handleFrame(const McsFrame &frame, QList<DataMessage> &batch);
    void drop(const QString &reason);
    void send(McsTag tag, const QByteArray &body);
    void armHeartbeat();

    ConnectionEndpoint m_endpoint;
    ConnectionTiming m_timing;
    Scheduler &m_scheduler;
    LoginSource m_loginSource;
    QPointer<QSslSocket> m_socket;
    std::optional<McsFrameReader> m_reader;
    QStringList m_reportedIds;
    bool m_running = false;
    bool m_drainQueued = false;
    bool m_loggedIn = false;
    int m_failures = 0;
    int m_receivedFrames = 0;
    ScheduledTask m_reconnect;
    ScheduledTask m_loginWait;
    ScheduledTask m_heartbeat;
    ScheduledTask m_heartbeatAnswer;
    ScheduledTask m_stall;
};

} // namespace pexal::push
