#include "demo/server/push_stand_in.h"

#include "demo/server/push_message_sealer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrlQuery>

namespace pexal {

using namespace push;

// State for one TLS client. socket is a QPointer so it reads null once the socket object is
// deleted; receivedFrames counts every frame, the login included, and is echoed in heartbeat acks.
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
    // Stored for the URL getters and for the per-installation routes added later, so those getters
    // are only usable after start().
    m_http = http;
    http->route("/checkin", [this](const LoopbackRequest &request) { return handleCheckin(request); });
    http->route(installationsPath(), [this](const LoopbackRequest &request) { return handleCreateInstallation(request); });
    http->route("/c2dm/register3", [this](const LoopbackRequest &request) { return handleRegistration(request); });
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // the client shows no certificate
    m_server.setSslConfiguration(tls);
    connect(&m_server, &QSslServer::pendingConnectionAvailable, this, &PushStandIn::accept);
    // The HTTP routes above stay registered even when this listen fails and false is returned.
    return m_server.listen(QHostAddress::LocalHost, port);
}

QUrl PushStandIn::checkinUrl() const { return m_http->url(QStringLiteral("/checkin")); }
QUrl PushStandIn::registrationUrl() const { return m_http->url(QStringLiteral("/c2dm/register3")); }
QUrl PushStandIn::installationsUrl() const { return m_http->url(QStringLiteral("/")); }
quint16 PushStandIn::connectionPort() const { return m_server.serverPort(); }

// Built from project.projectId on every call: start() registers the creation route with the id as
// it was then, while later auth-token routes and installation names use the current id.
QByteArray PushStandIn::installationsPath() const {
    return "/v1/projects/" + project.projectId.toUtf8() + "/installations";
}

void PushStandIn::answerWith(Endpoint endpoint, std::optional<LoopbackResponse> response) {
    if (response)
        m_answers.insert(endpoint, *response);
    else
        m_answers.remove(endpoint);
}

// Only the accepted-token map is cleared; installations keep their refresh tokens, so an
// auth-token refresh still succeeds and makes a new token current.
void PushStandIn::expireAuthTokens() { m_currentAuthTokens.clear(); }

// The forgotten ids make handleAuthToken answer 404 before it looks anything up, while the
// installations list is kept as a record; clearing the tokens also makes registration fail with
// PHONE_REGISTRATION_ERROR.
void PushStandIn::forgetInstallations() {
    for (const Installation &installation : installations)
        m_forgottenFids.append(installation.fid);
    m_currentAuthTokens.clear();
}

// Revocation wins: a pair present in both lists is unknown. Both the id and the security token
// must match.
bool PushStandIn::knownDevice(const DeviceCredentials &device) const {
    for (const DeviceCredentials &revoked : revokedDevices)
        if (revoked.androidId == device.androidId && revoked.securityToken == device.securityToken)
            return false;
    for (const DeviceCredentials &issued : issuedDevices)
        if (issued.androidId == device.androidId && issued.securityToken == device.securityToken)
            return true;
    return false;
}

// A canned answer is returned before the body is decoded, so such requests are not added to
// checkins; a decoded request is recorded even when it is refused as revoked below.
LoopbackResponse PushStandIn::handleCheckin(const LoopbackRequest &request) {
    if (m_answers.contains(Endpoint::Checkin))
        return m_answers.value(Endpoint::Checkin);
    const Expected<CheckinRequest> checkin = decodeCheckinRequest(request.body);
    if (!checkin)
        return LoopbackResponse::status(400, "Bad Request");
    checkins.append(checkin.value());
    for (const DeviceCredentials &revoked : revokedDevices)
        if (revoked.androidId == checkin->previous.androidId && revoked.securityToken == checkin->previous.securityToken)
            return LoopbackResponse::status(401, "Unauthorized");
    DeviceCredentials device;
    // A valid, known previous identity is handed back unchanged (and appended to issuedDevices
    // again); otherwise a new id is taken from m_nextId and the token gets its low bit set, so it
    // is never zero. With checkinWithoutCredentials the answer carries default credentials and
    // nothing is recorded as issued.
    if (!checkinWithoutCredentials) {
        device = checkin->previous.isValid() && knownDevice(checkin->previous)
                     ? checkin->previous
                     : DeviceCredentials{m_nextId++, QRandomGenerator::global()->generate64() | 1};
        issuedDevices.append(device);
    }
    return LoopbackResponse::ok(encodeCheckinResponse({device, checkinIntervalSeconds}), "application/x-protobuf");
}

namespace {

// The installations service's error answer.
LoopbackResponse serviceError(int code, const char *status, const char *message) {
    QJsonObject error{{QStringLiteral("code"), code},
                      {QStringLiteral("message"), QString::fromLatin1(message)},
                      {QStringLiteral("status"), QString::fromLatin1(status)}};
    LoopbackResponse response = LoopbackResponse::status(code, LoopbackResponse::standardReason(code),
                                                         QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson());
    response.contentType = "application/json; charset=UTF-8";
    return response;
}

LoopbackResponse json(const QJsonObject &object) {
    return LoopbackResponse::ok(QJsonDocument(object).toJson(), "application/json; charset=UTF-8");
}

// Base64url without padding: 32 random bytes give 43 characters and 48 give 64.
QString randomText(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::global()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// Checks run in order (canned answer, method, API key, package and certificate headers, body), so
// the first failing one decides the error returned.
LoopbackResponse PushStandIn::handleCreateInstallation(const LoopbackRequest &request) {
    if (m_answers.contains(Endpoint::Installations))
        return m_answers.value(Endpoint::Installations);
    if (request.method != "POST")
        return serviceError(405, "METHOD_NOT_ALLOWED", "POST only");
    if (QString::fromUtf8(request.header("x-goog-api-key")) != project.apiKey)
        return serviceError(403, "PERMISSION_DENIED", "The API key is not valid for this project.");
    if (!project.androidPackage.isEmpty() &&
        (QString::fromUtf8(request.header("X-Android-Package")) != project.androidPackage ||
         QString::fromUtf8(request.header("X-Android-Cert")) != project.androidCertificate))
        return serviceError(403, "PERMISSION_DENIED", "Requests from this Android client application are blocked.");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // A fid is 22 characters: one of c, d, e or f followed by 21 URL-safe base64 characters.
    // Static, so the pattern is compiled once.
    static const QRegularExpression fidPattern(QStringLiteral("^[cdef][A-Za-z0-9_-]{21}$"));
    const QString fid = body.value(QStringLiteral("fid")).toString();
    if (!fidPattern.match(fid).hasMatch() || body.value(QStringLiteral("appId")).toString() != project.appId ||
        body.value(QStringLiteral("authVersion")).toString() != QLatin1String("FIS_v2") ||
        body.value(QStringLiteral("sdkVersion")).toString().isEmpty())
        return serviceError(400, "INVALID_ARGUMENT", "Request contains an invalid argument.");

    // The refresh token is "2_" plus 43 characters and the auth token "eyJ." plus 64; the new auth
    // token becomes the current one for this fid below.
    Installation installation{fid, QStringLiteral("2_") + randomText(32), QStringLiteral("eyJ.") + randomText(48), {}};
    // Names are lower-cased so the recorded headers can be looked up without regard to the case
    // the client used.
    for (const auto &[name, value] : request.headers)
        installation.headers.insert(name.toLower(), value);
    installations.append(installation);
    m_currentAuthTokens.insert(fid, installation.authToken);
    // fid is captured by value, so each route keeps answering for its own installation.
    m_http->route(installationsPath() + '/' + fid.toUtf8() + "/authTokens:generate",
                  [this, fid](const LoopbackRequest &refresh) { return handleAuthToken(fid, refresh); });
    // With the default lifetime of 7 days this is "604800s".
    const QString lifetime = QString::number(authTokenLifetime.count()) + u's';
    // mid(4) drops the leading "/v1/", giving for example
    // "projects/pexal-demo/installations/<fid>".
    return json({{QStringLiteral("name"), QString::fromUtf8(installationsPath().mid(4)) + u'/' + fid},
                 {QStringLiteral("fid"), fid},
                 {QStringLiteral("refreshToken"), installation.refreshToken},
                 {QStringLiteral("authToken"),
                  QJsonObject{{QStringLiteral("token"), installation.authToken}, {QStringLiteral("expiresIn"), lifetime}}}});
}

// Shares the Installations canned answer with creation. authTokenRefreshes counts only successful
// refreshes, and the Authorization header must be exactly "FIS_v2 " followed by the installation's
// refresh token.
LoopbackResponse PushStandIn::handleAuthToken(const QString &fid, const LoopbackRequest &request) {
    if (m_answers.contains(Endpoint::Installations))
        return m_answers.value(Endpoint::Installations);
    if (QString::fromUtf8(request.header("x-goog-api-key")) != project.apiKey)
        return serviceError(403, "PERMISSION_DENIED", "The API key is not valid for this project.");
    if (m_forgottenFids.contains(fid))
        return serviceError(404, "NOT_FOUND", "Installation not found.");
    for (Installation &installation : installations) {
        if (installation.fid != fid)
            continue;
        if (refuseRefreshTokens || request.header("Authorization") != "FIS_v2 " + installation.refreshToken.toUtf8())
            return serviceError(401, "UNAUTHENTICATED", "Request is missing required authentication credential.");
        ++authTokenRefreshes;
        installation.authToken = QStringLiteral("eyJ.") + randomText(48);
        m_currentAuthTokens.insert(fid, installation.authToken);
        return json({{QStringLiteral("token"), installation.authToken},
                     {QStringLiteral("expiresIn"), QString::number(authTokenLifetime.count()) + u's'}});
    }
    return serviceError(404, "NOT_FOUND", "Installation not found.");
}

// The non-empty check on auth matters: an unknown fid yields an empty value from
// m_currentAuthTokens, which would otherwise match an empty token. Token problems are reported
// before missing form fields.
QString PushStandIn::installationProblem(const QMap<QString, QString> &form) const {
    const QString fid = form.value(QStringLiteral("X-appid"));
    const QString auth = form.value(QStringLiteral("X-Goog-Firebase-Installations-Auth"));
    if (fid.isEmpty() || auth.isEmpty() || m_currentAuthTokens.value(fid) != auth)
        return QStringLiteral("PHONE_REGISTRATION_ERROR");
    if (form.value(QStringLiteral("X-gmp_app_id")) != project.appId || form.value(QStringLiteral("app")).isEmpty() ||
        form.value(QStringLiteral("X-cliv")).isEmpty() || form.value(QStringLiteral("X-osv")).isEmpty() ||
        form.value(QStringLiteral("app_ver")).isEmpty())
        return QStringLiteral("INVALID_PARAMETERS");
    if (!project.androidPackage.isEmpty() && (form.value(QStringLiteral("app")) != project.androidPackage ||
                                              form.value(QStringLiteral("cert")) != project.androidCertificate))
        return QStringLiteral("INVALID_PARAMETERS");
    return {};
}

// The counter goes up before the canned answer, so every request is counted. Authentication
// failures are HTTP 401, whereas parameter and service errors are HTTP 200 with an "Error=" body.
LoopbackResponse PushStandIn::handleRegistration(const LoopbackRequest &request) {
    ++registrationRequests;
    if (m_answers.contains(Endpoint::Registration))
        return m_answers.value(Endpoint::Registration);
    const std::optional<DeviceCredentials> device = parseAuthorizationHeader(request.header("Authorization"));
    // Each pending rejection is used up before the credentials are even parsed for validity, so
    // unknown devices consume them too.
    if (registrationRejections > 0) {
        --registrationRejections;
        return LoopbackResponse::status(401, "Unauthorized", "Error=AUTHENTICATION_FAILED");
    }
    if (!device || !knownDevice(*device))
        return LoopbackResponse::status(401, "Unauthorized", "Error=AUTHENTICATION_FAILED");
    QMap<QString, QString> form;
    for (const auto &[name, value] : decodeForm(request.body))
        form.insert(name, value);
    // The form's device field must be the decimal form of the authorizing android id.
    if (form.value(QStringLiteral("device")) != QString::number(device->androidId))
        return LoopbackResponse::ok("Error=INVALID_PARAMETERS", "text/plain");
    if (const QString problem = installationProblem(form); !problem.isEmpty())
        return LoopbackResponse::ok("Error=" + problem.toUtf8(), "text/plain");
    // registrationError only surfaces for requests that passed the installation checks above.
    if (!registrationError.isEmpty())
        return LoopbackResponse::ok("Error=" + registrationError.toUtf8(), "text/plain");
    const QString sender = form.value(QStringLiteral("sender"));
    if (form.value(QStringLiteral("X-subtype")) != sender)
        return LoopbackResponse::ok("Error=INVALID_PARAMETERS", "text/plain");
    // A topic operation names an earlier issued token as its sender; it is recorded in
    // topicRequests but not in registrationForms, and the answer echoes that token back.
    if (form.contains(QStringLiteral("X-gcm.topic"))) {
        const QString scope = form.value(QStringLiteral("X-gcm.topic"));
        if (!issuedTokens.contains(sender) || form.value(QStringLiteral("X-scope")) != scope ||
            !scope.startsWith(QLatin1String("/topics/")))
            return LoopbackResponse::ok("Error=INVALID_PARAMETERS", "text/plain");
        topicRequests.append({scope, form.value(QStringLiteral("delete")) == QLatin1String("true"), sender});
        return LoopbackResponse::ok("token=" + sender.toUtf8(), "text/plain");
    }
    if (sender != project.senderId)
        return LoopbackResponse::ok("Error=INVALID_SENDER", "text/plain");
    if (form.value(QStringLiteral("X-scope")) != QLatin1String("*"))
        return LoopbackResponse::ok("Error=INVALID_PARAMETERS", "text/plain");
    // The token joins the android id and a random 64-bit value, both in hexadecimal.
    const QString token = QStringLiteral("standin:%1-%2")
                              .arg(device->androidId, 0, 16)
                              .arg(QRandomGenerator::global()->generate64(), 0, 16);
    registrationForms.append(form);
    registeredDevices.append(*device);
    issuedTokens.append(token);
    return LoopbackResponse::ok("token=" + token.toUtf8(), "text/plain");
}

// Drains every pending connection. The shared_ptr in m_connections owns each Connection; the
// lambdas capture only the raw pointer.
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
        // The pointer is looked up rather than trusted, so a connection already removed from the
        // list is left alone.
        connect(socket, &QSslSocket::disconnected, this, [this, raw] {
            for (qsizetype i = 0; i < m_connections.size(); ++i)
                if (m_connections[i].get() == raw) {
                    if (raw->socket)
                        raw->socket->deleteLater();
                    m_connections.removeAt(i);
                    return;
                }
        });
        // Bytes that arrived before readyRead was connected would otherwise wait until more data
        // came.
        if (socket->bytesAvailable())
            onReadyRead(raw);
    }
}

// Handles every complete frame in the buffer before returning; a partial frame waits for the next
// readyRead.
void PushStandIn::onReadyRead(Connection *connection) {
    QSslSocket *socket = connection->socket;
    if (!socket)
        return;
    connection->reader.append(socket->readAll());
    for (;;) {
        const McsFrameReader::Result result = connection->reader.next();
        if (result.status == McsFrameReader::Status::Error) {
            // Returns at once after aborting, without touching the connection again.
            socket->abort();
            return;
        }
        if (result.status == McsFrameReader::Status::NeedMore)
            return;
        ++connection->receivedFrames;
        const McsFrame &frame = result.frame;
        // The first frame must be a login from a known device. The version byte is sent only ahead
        // of the login response; after a refusal the rest of the buffer is not processed.
        if (!connection->loggedIn) {
            const Expected<LoginRequest> login = frame.tag == quint8(McsTag::LoginRequest)
                                                     ? decodeLoginRequest(frame.body)
                                                     : Expected<LoginRequest>(fail(QStringLiteral("no login")));
            if (!login || !knownDevice(login->device)) {
                socket->write(QByteArray(1, char(connectionVersion)) +
                              encodeFrame(McsTag::LoginResponse, encodeLoginResponse({QStringLiteral("login"), 401, QStringLiteral("refused"), {}})));
                socket->disconnectFromHost();
                return;
            }
            logins.append(login.value());
            connection->loggedIn = true;
            socket->write(QByteArray(1, char(connectionVersion)) +
                          encodeFrame(McsTag::LoginResponse, encodeLoginResponse({QStringLiteral("login"), 0, {}, {}})));
            Q_EMIT loggedIn();
            continue;
        }
        switch (McsTag(frame.tag)) {
        case McsTag::HeartbeatPing:
            ++clientPings;
            // The ack carries the count of frames received on this connection, the login included.
            if (answerHeartbeats)
                socket->write(encodeFrame(McsTag::HeartbeatAck, encodeHeartbeat(connection->receivedFrames)));
            Q_EMIT clientPinged();
            break;
        case McsTag::IqStanza: {
            const Expected<QStringList> ids = decodeSelectiveAck(frame.body);
            // acknowledgements counts stanzas that carried at least one id, while every id is
            // recorded and signalled one by one.
            if (ids && !ids->isEmpty())
                ++acknowledgements;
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

// The frame is written to each logged-in connection; the result reports whether there was any.
bool PushStandIn::sendMessage(const DataMessage &message) {
    sendRaw(encodeFrame(McsTag::DataMessageStanza, encodeDataMessage(message)));
    return loggedInConnections() > 0;
}

// message is a copy, so adding the content-encoding entry does not change the caller's message.
// Default options mean a fresh sender key pair, a random salt and 4096-byte records.
bool PushStandIn::sendEncryptedMessage(DataMessage message, const QByteArray &payload, const QByteArray &publicKey,
                                       const QByteArray &authSecret) {
    const Expected<QByteArray> body = encryptAes128gcm(publicKey, authSecret, payload);
    if (!body)
        return false;
    message.rawData = body.value();
    message.appData.append({QStringLiteral("content-encoding"), QStringLiteral("aes128gcm")});
    return sendMessage(message);
}

// Written without the version byte, and only to connections that have logged in and still have a
// socket.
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

// The list is copied and cleared first, and each socket is disconnected from this object before
// abort, so the disconnected lambda never runs for these connections; deleteLater frees each
// socket.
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
