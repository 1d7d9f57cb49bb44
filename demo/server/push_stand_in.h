#pragma once

#include "demo/server/loopback_http_server.h"
#include "plugins/push_messaging/push_protocol.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QStringList>
#include <QUrl>

#include <memory>

class QSslSocket;

namespace pexal {

// A loopback stand-in for the push service, for tests and the demo: device
// check-in and registration (with topics) over HTTP, and the persistent
// connection over TLS with the certificate it is given. It records what
// clients send and lets the caller send messages, drop connections and
// misbehave.
class PushStandIn final : public QObject {
    Q_OBJECT
public:
    struct TopicRequest {
        QString scope; // "/topics/<name>"
        bool unsubscribe = false;
        QString token;
    };

    explicit PushStandIn(QObject *parent = nullptr);
    ~PushStandIn() override;

    // Serves check-in and registration under `http` (at "/checkin" and
    // "/c2dm/register3") and listens for connections on 127.0.0.1.
    bool start(LoopbackHttpServer *http, const QSslCertificate &certificate, const QSslKey &key, quint16 port = 0);
    QUrl checkinUrl() const;
    QUrl registrationUrl() const;
    quint16 connectionPort() const;

    // ---- Behaviour ----
    // Check-in answers without credentials.
    bool checkinWithoutCredentials = false;
    // Registration answers "Error=<this>" when set.
    QString registrationError;
    // Check-ins and registrations with these credentials are refused with
    // HTTP 401, as the service does with an identity it no longer accepts.
    QList<push::DeviceCredentials> revokedDevices;
    // The next this many registrations are refused with HTTP 401.
    int registrationRejections = 0;
    // Whether client pings are answered.
    bool answerHeartbeats = true;

    // ---- Actions ----
    // Sends a data message to every logged-in connection; false when none.
    bool sendMessage(const push::DataMessage &message);
    // Encrypts `payload` to the keys of the last registration, the way the
    // service passes on an encrypted message ("aes128gcm" in the raw data),
    // and sends it; false when no keys were registered or nobody is logged in.
    bool sendEncryptedMessage(push::DataMessage message, const QByteArray &payload);
    // Sends raw bytes on every logged-in connection (broken frames).
    void sendRaw(const QByteArray &bytes);
    // Ends every connection abruptly.
    void dropConnections();
    int loggedInConnections() const;

    // ---- Records ----
    QList<push::CheckinRequest> checkins;
    QList<push::DeviceCredentials> issuedDevices;
    int registrationRequests = 0;
    QList<push::DeviceCredentials> registeredDevices;
    QStringList issuedTokens;
    // The public key and auth secret of the last registration.
    QByteArray registeredPublicKey;
    QByteArray registeredAuthSecret;
    QList<TopicRequest> topicRequests;
    QList<push::LoginRequest> logins;
    QStringList acknowledgedIds;
    int clientPings = 0;

Q_SIGNALS:
    void loggedIn();
    void acknowledged(const QString &persistentId);
    void clientPinged();

private:
    struct Connection;
    void accept();
    void onReadyRead(Connection *connection);
    LoopbackResponse handleCheckin(const LoopbackRequest &request);
    LoopbackResponse handleRegistration(const LoopbackRequest &request);
    bool knownDevice(const push::DeviceCredentials &device) const;

    LoopbackHttpServer *m_http = nullptr;
    QSslServer m_server;
    QList<std::shared_ptr<Connection>> m_connections;
    quint64 m_nextId = 0x1000000000000001ULL;
};

} // namespace pexal
