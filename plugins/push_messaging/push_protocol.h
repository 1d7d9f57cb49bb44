#pragma once

// The push service's device protocol, without any I/O: the check-in request
// and answer, the registration form and answer, and the persistent
// connection's frames and messages. Both the client and the tests' stand-in
// server use these, so each message can be written and read.

#include "plugins/push_messaging/protobuf_wire.h"
#include "runtime/expected.h"
#include "runtime/form_encoding.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace pexal::push {

// ---- Device check-in (protobuf over HTTPS) ----

// The device's identity at the push service. Both values are secrets of the
// device and never leave it except to the service.
struct DeviceCredentials {
    quint64 androidId = 0;
    quint64 securityToken = 0;
    bool isValid() const { return androidId != 0 && securityToken != 0; }
};

struct CheckinRequest {
    // Zero on the first check-in; afterwards the stored identity.
    DeviceCredentials previous;
    QString chromeVersion;
};

struct CheckinAnswer {
    DeviceCredentials device;
    // The service's "checkin_interval" setting in seconds, when it sent one.
    std::optional<qint64> intervalSeconds;
};

QByteArray encodeCheckinRequest(const CheckinRequest &request);
Expected<CheckinRequest> decodeCheckinRequest(const QByteArray &body);
QByteArray encodeCheckinResponse(const CheckinAnswer &answer);
// Fails on malformed protobuf and on an answer without both credentials.
Expected<CheckinAnswer> decodeCheckinResponse(const QByteArray &body);
// How long until the device checks in again: the service's interval, never
// under twelve hours, two days when it named none.
std::chrono::seconds checkinInterval(const CheckinAnswer &answer);

// ---- Registration (form over HTTPS) ----

struct RegistrationSettings {
    QString application; // the package name the registration is for
    QString senderId;
    QString appId;
    // The SHA-1 of the signing certificate, sent where the project's key is
    // restricted to an Android application; empty otherwise.
    QString certificate;
    QString appVersionCode = QStringLiteral("1");
};

// The installation a registration belongs to: its id and a current auth token.
struct InstallationIdentity {
    QString fid;
    QString authToken;
};

// The client version and system level reported with every registration, in
// the form the Android client library gives them.
inline constexpr char registrationClientVersion[] = "fiid-21.1.1";
inline constexpr char registrationSystemLevel[] = "29";

QByteArray authorizationHeader(const DeviceCredentials &credentials);
std::optional<DeviceCredentials> parseAuthorizationHeader(const QByteArray &value);

QList<QPair<QString, QString>> registrationForm(const RegistrationSettings &settings, const DeviceCredentials &device,
                                                const InstallationIdentity &installation);
// Topic operations go through the same endpoint with the topic as scope, the
// registration token as sender, and the same identity.
QList<QPair<QString, QString>> topicForm(const RegistrationSettings &settings, const DeviceCredentials &device,
                                         const InstallationIdentity &installation, const QString &token,
                                         const QString &topic, bool unsubscribe);
// The answer text: "token=..." on success, "Error=..." (even with HTTP 200)
// on failure. Fails with the service's error code or a description.
Expected<QString> parseRegistrationAnswer(int httpStatus, const QByteArray &body);
// A topic operation succeeds with HTTP 200 and no "Error=" in the answer.
Expected<void> parseTopicAnswer(int httpStatus, const QByteArray &body);

// ---- Persistent connection (MCS) ----

// The protocol version this client speaks; a server answering with any
// other is refused.
inline constexpr quint8 mcsVersion = 41;

enum class McsTag : quint8 {
    HeartbeatPing = 0,
    HeartbeatAck = 1,
    LoginRequest = 2,
    LoginResponse = 3,
    Close = 4,
    IqStanza = 7,
    DataMessageStanza = 8,
    StreamErrorStanza = 10,
};

struct McsFrame {
    quint8 tag = 0;
    QByteArray body;
};

// tag | varint32 length | body
QByteArray encodeFrame(McsTag tag, const QByteArray &body);

// Splits the incoming byte stream into frames. The first byte of a stream is
// the peer's protocol version when `expectVersion` is set.
class McsFrameReader final {
public:
    enum class Status { NeedMore, Frame, Error };
    struct Result {
        Status status = Status::NeedMore;
        McsFrame frame;
        QString error;
    };

    McsFrameReader(bool expectVersion, qsizetype maxBodySize) : m_expectVersion(expectVersion), m_maxBody(maxBodySize) {}

    void append(const QByteArray &bytes) { m_buffer.append(bytes); }
    // The next complete frame, NeedMore, or an error after which the stream
    // is unusable.
    Result next();
    // True while part of a frame has arrived and the rest has not.
    bool midFrame() const { return !m_buffer.isEmpty(); }

private:
    bool m_expectVersion;
    qsizetype m_maxBody;
    QByteArray m_buffer;
    bool m_failed = false;
};

struct LoginRequest {
    DeviceCredentials device;
    QString clientId; // "chrome-<version>"
    QStringList receivedPersistentIds;
    // The interval the server should ping at; absent leaves it to the server.
    std::optional<int> heartbeatIntervalMs;
};
QByteArray encodeLoginRequest(const LoginRequest &request);
Expected<LoginRequest> decodeLoginRequest(const QByteArray &body);

struct LoginResponse {
    QString id;
    int errorCode = 0; // non-zero: the login was refused
    QString errorMessage;
    std::optional<int> heartbeatIntervalMs;
};
QByteArray encodeLoginResponse(const LoginResponse &response);
Expected<LoginResponse> decodeLoginResponse(const QByteArray &body);

// HeartbeatPing and HeartbeatAck share their layout.
QByteArray encodeHeartbeat(int lastStreamIdReceived);

struct DataMessage {
    QString id;
    QString from;
    QString category;
    QString persistentId;
    QList<QPair<QString, QString>> appData;
    QByteArray rawData;
    bool immediateAck = false;
};
QByteArray encodeDataMessage(const DataMessage &message);
Expected<DataMessage> decodeDataMessage(const QByteArray &body);

// An IQ stanza acknowledging the given persistent ids (selective ack).
QByteArray encodeSelectiveAck(const QStringList &persistentIds, int lastStreamIdReceived);
// The ids of a selective ack; empty for other IQ stanzas.
Expected<QStringList> decodeSelectiveAck(const QByteArray &body);

} // namespace pexal::push
