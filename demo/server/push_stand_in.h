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

#include <chrono>
#include <memory>
#include <optional>

class QSslSocket;

namespace pexal {

// A loopback stand-in for the push service, for tests and the demo: device
// check-in, installations and registration (with topics) over HTTP, and the
// persistent connection over TLS with the certificate it is given. It asks
// for what the service asks for: a registration without a current
// installation auth token is refused as the service refuses it. It records
// what clients send and lets the caller send messages, drop connections and
// misbehave.
class PushStandIn final : public QObject {
    Q_OBJECT
public:
    // The project the stand-in serves; requests naming another are refused.
    struct Project {
        QString projectId = QStringLiteral("pexal-demo");
        QString apiKey = QStringLiteral("pexal-demo-key");
        QString appId = QStringLiteral("1:4242:android:pexal-demo");
        QString senderId = QStringLiteral("4242");
        // When set, the key is restricted to this Android application:
        // installations requests must name it and registrations carry its
        // certificate.
        QString androidPackage;
        QString androidCertificate;
    };

    struct TopicRequest {
        QString scope; // "/topics/<name>"
        bool unsubscribe = false;
        QString token;
    };

    struct Installation {
        QString fid;
        QString refreshToken;
        QString authToken;
        QMap<QByteArray, QByteArray> headers; // of the create request, names lower-case
    };

    enum class Endpoint { Checkin, Installations, Registration };

    explicit PushStandIn(QObject *parent = nullptr);
    ~PushStandIn() override;

    // Serves check-in, installations and registration under `http` (at
    // "/checkin", "/v1/projects/<project>/installations..." and
    // "/c2dm/register3") and listens for connections on 127.0.0.1.
    bool start(LoopbackHttpServer *http, const QSslCertificate &certificate, const QSslKey &key, quint16 port = 0);
    QUrl checkinUrl() const;
    QUrl registrationUrl() const;
    // The installations service's root address.
    QUrl installationsUrl() const;
    quint16 connectionPort() const;

    // ---- Behaviour ----
    Project project;
    // Check-in answers without credentials.
    bool checkinWithoutCredentials = false;
    // The "checkin_interval" setting sent with each check-in answer, if any.
    std::optional<qint64> checkinIntervalSeconds;
    // Registration answers "Error=<this>" when set.
    QString registrationError;
    // Check-ins and registrations with these credentials are refused with
    // HTTP 401, as the service does with an identity it no longer accepts.
    QList<push::DeviceCredentials> revokedDevices;
    // The next this many registrations are refused with HTTP 401.
    int registrationRejections = 0;
    // Whether client pings are answered.
    bool answerHeartbeats = true;
    // Refreshing an auth token is refused with 401, as for a refresh token
    // the service no longer accepts.
    bool refuseRefreshTokens = false;
    // The lifetime auth tokens are issued with.
    std::chrono::seconds authTokenLifetime{7 * 24 * 3600};
    // Answers every request to the endpoint with `response` instead (after
    // recording it), until cleared with std::nullopt.
    void answerWith(Endpoint endpoint, std::optional<LoopbackResponse> response);

    // ---- Actions ----
    // Sends a data message to every logged-in connection; false when none.
    bool sendMessage(const push::DataMessage &message);
    // Encrypts `payload` to the given receiver keys the way an application
    // server does ("aes128gcm" in the raw data) and sends it; false when
    // the keys are unusable or nobody is logged in.
    bool sendEncryptedMessage(push::DataMessage message, const QByteArray &payload, const QByteArray &publicKey,
                              const QByteArray &authSecret);
    // Sends raw bytes on every logged-in connection (broken frames).
    void sendRaw(const QByteArray &bytes);
    // Ends every connection abruptly.
    void dropConnections();
    int loggedInConnections() const;
    // Every auth token issued so far stops being accepted.
    void expireAuthTokens();
    // The service forgets every installation: refreshing one answers 404.
    void forgetInstallations();
    // The protocol version byte the connection answers with.
    quint8 connectionVersion = push::mcsVersion;

    // ---- Records ----
    QList<push::CheckinRequest> checkins;
    QList<push::DeviceCredentials> issuedDevices;
    QList<Installation> installations;
    int authTokenRefreshes = 0;
    int registrationRequests = 0;
    // The form of each registration request that was not a topic operation.
    QList<QMap<QString, QString>> registrationForms;
    QList<push::DeviceCredentials> registeredDevices;
    QStringList issuedTokens;
    QList<TopicRequest> topicRequests;
    QList<push::LoginRequest> logins;
    QStringList acknowledgedIds;
    // How many selective acknowledgements carried them.
    int acknowledgements = 0;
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
    LoopbackResponse handleCreateInstallation(const LoopbackRequest &request);
    LoopbackResponse handleAuthToken(const QString &fid, const LoopbackRequest &request);
    LoopbackResponse handleRegistration(const LoopbackRequest &request);
    // Why the request's installation fields are not acceptable; empty when they are.
    QString installationProblem(const QMap<QString, QString> &form) const;
    bool knownDevice(const push::DeviceCredentials &device) const;
    QByteArray installationsPath() const;

    LoopbackHttpServer *m_http = nullptr;
    QSslServer m_server;
    QList<std::shared_ptr<Connection>> m_connections;
    QMap<Endpoint, LoopbackResponse> m_answers;
    // Auth tokens that are accepted, by installation id.
    QMap<QString, QString> m_currentAuthTokens;
    QStringList m_forgottenFids;
    quint64 m_nextId = 0x1000000000000001ULL;
};

} // namespace pexal
