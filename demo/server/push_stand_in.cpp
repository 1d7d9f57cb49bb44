#include "demo/server/push_stand_in.h"

#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrlQuery>

namespace pexal {

using namespace push;

struct PushStandIn::Connection {
    QPointer<QSslSocket> socket;
    McsFrameReader reader{true, 1024 * 1024};
    bool loggedIn = false;
    int receivedFrames = 0;
};

PushStandIn::PushStandIn(QObject *parent) : QObject(parent) {}

PushStandIn::~PushStandIn() { dropConnections(); }

bool PushStandIn::start(LoopbackHttpServer *http, const QSslCertificate &certificate, const QSslKey &key,
                        quint16 port) {
    m_http = http;
    http->route("/checkin", [this](const LoopbackRequest &request) { return handleCheckin(request); });
    http->route("/c2dm/register3", [this](const LoopbackRequest &request) { return handleRegistration(request); });
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // the client shows no certificate
    m_server.setSslConfiguration(tls);
    connect(&m_server, &QSslServer::pendingConnectionAvailable, this, &PushStandIn::accept);
    return m_server.listen(QHostAddress::LocalHost, port);
}

QUrl PushStandIn::checkinUrl() const { return m_http->url(QStringLiteral("/checkin")); }
QUrl PushStandIn::registrationUrl() const { return m_http->url(QStringLiteral("/c2dm/register3")); }
quint16 PushStandIn::connectionPort() const { return m_server.serverPort(); }

bool PushStandIn::knownDevice(const DeviceCredentials &device) const {
    for (const DeviceCredentials &revoked : revokedDevices)
        if (revoked.androidId == device.androidId && revoked.securityToken == device.securityToken)
            return false;
    for (const DeviceCredentials &issued : issuedDevices)
        if (issued.androidId == device.androidId && issued.securityToken == device.securityToken)
            return true;
    return false;
}

LoopbackResponse PushStandIn::handleCheckin(const LoopbackRequest &request) {
    const Expected<CheckinRequest> checkin = decodeCheckinRequest(request.body);
    if (!checkin)
        return LoopbackResponse::status(400, "Bad Request");
    checkins.append(checkin.value());
    for (const DeviceCredentials &revoked : revokedDevices)
        if (revoked.androidId == checkin->previous.androidId && revoked.securityToken == checkin->previous.securityToken)
            return LoopbackResponse::status(401, "Unauthorized");
    DeviceCredentials device;
    if (!checkinWithoutCredentials) {
        device = checkin->previous.isValid() && knownDevice(checkin->previous)
                     ? checkin->previous
                     : DeviceCredentials{m_nextId++, QRandomGenerator::global()->generate64() | 1};
        issuedDevices.append(device);
    }
    return LoopbackResponse::ok(encodeCheckinResponse(device), "application/x-protobuf");
}

LoopbackResponse PushStandIn::handleRegistration(const LoopbackRequest &request) {
    ++registrationRequests;
    const std::optional<DeviceCredentials> device = parseAuthorizationHeader(request.header("Authorization"));
    if (registrationRejections > 0) {
        --registrationRejections;
        return LoopbackResponse::status(401, "Unauthorized", "Error=AUTHENTICATION_FAILED");
    }
    if (!device || !knownDevice(*device))
        return LoopbackResponse::status(401, "Unauthorized", "Error=AUTHENTICATION_FAILED");
    QMap<QString, QString> form;
    for (const auto &[name, value] : decodeForm(request.body))
        form.insert(name, value);
    if (form.value(QStringLiteral("device")) != QString::number(device->androidId))
        return LoopbackResponse::ok("Error=INVALID_PARAMETERS", "text/plain");
    if (!registrationError.isEmpty())
        return LoopbackResponse::ok("Error=" + registrationError.toUtf8(), "text/plain");
    if (form.contains(QStringLiteral("X-gcm.topic"))) {
        topicRequests.append({form.value(QStringLiteral("X-scope")), form.value(QStringLiteral("delete")) == "true",
                              form.value(QStringLiteral("sender"))});
        return LoopbackResponse::ok("token=" + form.value(QStringLiteral("sender")).toUtf8(), "text/plain");
    }
    if (form.value(QStringLiteral("sender")).isEmpty())
        return LoopbackResponse::ok("Error=INVALID_SENDER", "text/plain");
    const QString token = QStringLiteral("standin:%1-%2")
                              .arg(device->androidId, 0, 16)
                              .arg(QRandomGenerator::global()->generate64(), 0, 16);
    registeredDevices.append(*device);
    issuedTokens.append(token);
    registeredPublicKey = fromBase64Url(form.value(QStringLiteral("encryption_key")).toLatin1()).value_or(QByteArray());
    registeredAuthSecret = fromBase64Url(form.value(QStringLiteral("encryption_auth")).toLatin1()).value_or(QByteArray());
    return LoopbackResponse::ok("token=" + token.toUtf8(), "text/plain");
}

void PushStandIn::accept() {
    while (m_server.hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection());
        if (!socket)
            break;
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        m_connections.append(connection);
        Connection *raw = connection.get();
        connect(socket, &QSslSocket::readyRead, this, [this, raw] { onReadyRead(raw); });
        connect(socket, &QSslSocket::disconnected, this, [this, raw] {
            for (qsizetype i = 0; i < m_connections.size(); ++i)
                if (m_connections[i].get() == raw) {
                    if (raw->socket)
                        raw->socket->deleteLater();
                    m_connections.removeAt(i);
                    return;
                }
        });
        if (socket->bytesAvailable())
            onReadyRead(raw);
    }
}

void PushStandIn::onReadyRead(Connection *connection) {
    QSslSocket *socket = connection->socket;
    if (!socket)
        return;
    connection->reader.append(socket->readAll());
    for (;;) {
        const McsFrameReader::Result result = connection->reader.next();
        if (result.status == McsFrameReader::Status::Error) {
            socket->abort();
            return;
        }
        if (result.status == McsFrameReader::Status::NeedMore)
            return;
        ++connection->receivedFrames;
        const McsFrame &frame = result.frame;
        if (!connection->loggedIn) {
            const Expected<LoginRequest> login = frame.tag == quint8(McsTag::LoginRequest)
                                                     ? decodeLoginRequest(frame.body)
                                                     : Expected<LoginRequest>(fail(QStringLiteral("no login")));
            if (!login || !knownDevice(login->device)) {
                socket->write(QByteArray(1, char(mcsVersion)) +
                              encodeFrame(McsTag::LoginResponse, encodeLoginResponse({QStringLiteral("login"), 401, QStringLiteral("refused"), {}})));
                socket->disconnectFromHost();
                return;
            }
            logins.append(login.value());
            connection->loggedIn = true;
            socket->write(QByteArray(1, char(mcsVersion)) +
                          encodeFrame(McsTag::LoginResponse, encodeLoginResponse({QStringLiteral("login"), 0, {}, {}})));
            Q_EMIT loggedIn();
            continue;
        }
        switch (McsTag(frame.tag)) {
        case McsTag::HeartbeatPing:
            ++clientPings;
            if (answerHeartbeats)
                socket->write(encodeFrame(McsTag::HeartbeatAck, encodeHeartbeat(connection->receivedFrames)));
            Q_EMIT clientPinged();
            break;
        case McsTag::IqStanza: {
            const Expected<QStringList> ids = decodeSelectiveAck(frame.body);
            if (ids)
                for (const QString &id : ids.value()) {
                    acknowledgedIds.append(id);
                    Q_EMIT acknowledged(id);
                }
            break;
        }
        default:
            break;
        }
    }
}

bool PushStandIn::sendMessage(const DataMessage &message) {
    sendRaw(encodeFrame(McsTag::DataMessageStanza, encodeDataMessage(message)));
    return loggedInConnections() > 0;
}

bool PushStandIn::sendEncryptedMessage(DataMessage message, const QByteArray &payload) {
    const Expected<QByteArray> body = encryptAes128gcm(registeredPublicKey, registeredAuthSecret, payload);
    if (!body)
        return false;
    message.rawData = body.value();
    message.appData.append({QStringLiteral("content-encoding"), QStringLiteral("aes128gcm")});
    return sendMessage(message);
}

void PushStandIn::sendRaw(const QByteArray &bytes) {
    for (const auto &connection : m_connections)
        if (connection->loggedIn && connection->socket)
            connection->socket->write(bytes);
}

int PushStandIn::loggedInConnections() const {
    int count = 0;
    for (const auto &connection : m_connections)
        count += connection->loggedIn && connection->socket ? 1 : 0;
    return count;
}

void PushStandIn::dropConnections() {
    const auto connections = m_connections;
    m_connections.clear();
    for (const auto &connection : connections)
        if (connection->socket) {
            connection->socket->disconnect(this);
            connection->socket->abort();
            connection->socket->deleteLater();
        }
}

} // namespace pexal
