/*
 * Builds and reads the push service's messages: the HTTPS check-in and registration bodies, and
 * the MCS stream frames with their login, heartbeat, data and selective-ack stanzas. Each encoder
 * writes fields with ProtoWriter under the field numbers defined at the top, and each decoder
 * parses with ProtoMessage, descending into a nested message by parsing a field's bytes again.
 * Most encoders have a matching decoder, so either side of a conversation can be built from this
 * file. McsFrameReader keeps a byte buffer, a version flag and a failed flag between calls to
 * next(), splitting the stream into tagged frames after one leading version byte.
 */
#include "plugins/push_messaging/push_protocol.h"


#include <algorithm>

namespace pexal::push {

namespace {

// Check-in
constexpr int checkinIdField = 2;
// checkinSecurityTokenField and checkinChromeBuildField share 13 because they are numbered in
// different messages: the outer request and the nested device description.
constexpr int checkinProtoField = 4;
constexpr int checkinSecurityTokenField = 13;
constexpr int checkinVersionField = 14;
constexpr int checkinUserSerialField = 22;
constexpr int checkinTypeField = 12;
constexpr int checkinChromeBuildField = 13;
constexpr int chromeBuildPlatformField = 1;
constexpr int chromeBuildVersionField = 2;
constexpr int chromeBuildChannelField = 3;
// These values are written as plain varints; only their names say what they select.
constexpr quint64 deviceChromeBrowser = 3;
constexpr quint64 platformLinux = 3;
constexpr quint64 channelStable = 1;
constexpr int checkinAnswerStatsOkField = 1;
constexpr int checkinAnswerSettingField = 5;
constexpr int settingNameField = 1;
constexpr int settingValueField = 2;
// The only check-in setting that is read; other setting names are skipped.
constexpr char checkinIntervalSetting[] = "checkin_interval";
// The service's own defaults for a device that is told no interval, and the
// shortest it accepts.
constexpr std::chrono::seconds defaultCheckinInterval{2 * 24 * 60 * 60};
// checkinInterval() raises any shorter interval the answer gives to this one.
constexpr std::chrono::seconds minimumCheckinInterval{12 * 60 * 60};
constexpr int checkinAnswerAndroidIdField = 7;
constexpr int checkinAnswerSecurityTokenField = 8;

// Login
constexpr int loginIdField = 1;
constexpr int loginDomainField = 2;
constexpr int loginUserField = 3;
constexpr int loginResourceField = 4;
constexpr int loginAuthTokenField = 5;
constexpr int loginDeviceIdField = 6;
constexpr int loginLastRmqIdField = 7;
constexpr int loginSettingField = 8;
constexpr int loginReceivedIdField = 10;
constexpr int loginAdaptiveHeartbeatField = 12;
constexpr int loginHeartbeatStatField = 13;
constexpr int loginUseRmq2Field = 14;
constexpr int loginAuthServiceField = 16;
constexpr int loginNetworkTypeField = 17;
constexpr quint64 authServiceAndroidId = 2;
constexpr int loginResponseIdField = 1;
constexpr int loginResponseErrorField = 3;
constexpr int loginResponseHeartbeatConfigField = 7;
constexpr int errorCodeField = 1;
constexpr int errorMessageField = 2;
constexpr int heartbeatIntervalField = 3; // in HeartbeatStat and HeartbeatConfig

// Heartbeats
constexpr int heartbeatLastStreamIdField = 2;

// Data messages
constexpr int dataIdField = 2;
constexpr int dataFromField = 3;
constexpr int dataCategoryField = 5;
constexpr int dataAppDataField = 7;
constexpr int dataPersistentIdField = 9;
constexpr int dataRawDataField = 21;
constexpr int dataImmediateAckField = 24;
constexpr int appDataKeyField = 1;
constexpr int appDataValueField = 2;

// IQ stanzas
constexpr int iqTypeField = 2;
constexpr int iqIdField = 3;
constexpr int iqExtensionField = 7;
constexpr int iqLastStreamIdField = 10;
constexpr quint64 iqTypeSet = 1;
constexpr int extensionIdField = 1;
constexpr int extensionDataField = 2;
constexpr quint64 selectiveAckExtension = 12;
constexpr int selectiveAckIdField = 1;

// Sent as the login domain in every login request.
constexpr char mcsDomain[] = "mcs.android.com";

std::optional<quint64> parseDecimal(const QString &text) {
    bool ok = false;
    // toULongLong fails on empty text, so a missing string field reads as nullopt rather than as
    // zero.
    const quint64 value = text.toULongLong(&ok);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

} // namespace

// ---- Check-in ----

QByteArray encodeCheckinRequest(const CheckinRequest &request) {
    // Built inside out: the build description nests inside the device description, which nests
    // inside the request.
    ProtoWriter chromeBuild;
    chromeBuild.varint(chromeBuildPlatformField, platformLinux);
    chromeBuild.text(chromeBuildVersionField, request.chromeVersion);
    chromeBuild.varint(chromeBuildChannelField, channelStable);
    ProtoWriter checkin;
    checkin.varint(checkinTypeField, deviceChromeBrowser);
    checkin.message(checkinChromeBuildField, chromeBuild);

    ProtoWriter out;
    // Previous credentials go out only when valid, so a first check-in carries neither id nor
    // token.
    if (request.previous.isValid())
        out.varint(checkinIdField, request.previous.androidId);
    out.message(checkinProtoField, checkin);
    if (request.previous.isValid())
        out.fixed64(checkinSecurityTokenField, request.previous.securityToken);
    // The version 3 and the user serial 0 are written on every request and do not come from the
    // input.
    out.varint(checkinVersionField, 3);
    out.varint(checkinUserSerialField, 0);
    return out.data();
}

// Reads what encodeCheckinRequest writes. Missing credentials come back as zero, and a malformed
// build description leaves chromeVersion empty without failing.
Expected<CheckinRequest> decodeCheckinRequest(const QByteArray &body) {
    const Expected<ProtoMessage> message = ProtoMessage::parse(body);
    if (!message)
        return fail(QStringLiteral("Malformed check-in request: ") + message.error());
    const ProtoField *checkinField = message->first(checkinProtoField);
    // A varint in this field has no bytes to parse, hence the wire-type check.
    if (!checkinField || checkinField->type != WireType::LengthDelimited)
        return fail(QStringLiteral("Check-in request without device description"));
    const Expected<ProtoMessage> checkin = ProtoMessage::parse(checkinField->bytes);
    if (!checkin)
        return fail(QStringLiteral("Malformed device description: ") + checkin.error());
    CheckinRequest request;
    request.previous.androidId = message->integer(checkinIdField);
    request.previous.securityToken = message->integer(checkinSecurityTokenField);
    if (const ProtoField *build = checkin->first(checkinChromeBuildField)) {
        const Expected<ProtoMessage> chrome = ProtoMessage::parse(build->bytes);
        if (chrome)
            request.chromeVersion = chrome->text(chromeBuildVersionField);
    }
    return request;
}

QByteArray encodeCheckinResponse(const CheckinAnswer &answer) {
    ProtoWriter out;
    out.boolean(checkinAnswerStatsOkField, true);
    // The interval goes out as decimal text in a name/value entry, for example "checkin_interval"
    // and "86400".
    if (answer.intervalSeconds) {
        ProtoWriter setting;
        setting.text(settingNameField, QString::fromLatin1(checkinIntervalSetting));
        setting.text(settingValueField, QString::number(*answer.intervalSeconds));
        out.message(checkinAnswerSettingField, setting);
    }
    // Zero credentials are left out, and decodeCheckinResponse then reads them as zero.
    if (answer.device.androidId)
        out.fixed64(checkinAnswerAndroidIdField, answer.device.androidId);
    if (answer.device.securityToken)
        out.fixed64(checkinAnswerSecurityTokenField, answer.device.securityToken);
    return out.data();
}

Expected<CheckinAnswer> decodeCheckinResponse(const QByteArray &body) {
    const Expected<ProtoMessage> message = ProtoMessage::parse(body);
    if (!message)
        return fail(QStringLiteral("Malformed check-in answer: ") + message.error());
    CheckinAnswer answer;
    // integer() reads these fixed64 fields; missing ones read as 0 and then fall to the isValid
    // check below.
    answer.device.androidId = message->integer(checkinAnswerAndroidIdField);
    answer.device.securityToken = message->integer(checkinAnswerSecurityTokenField);
    if (!answer.device.isValid())
        return fail(QStringLiteral("Check-in answer carries no device credentials"));
    // Every setting entry is scanned, so a later checkin_interval overrides an earlier one.
    // Malformed entries, other names, non-numeric and non-positive values are skipped rather than
    // failing the answer.
    for (const ProtoField *field : message->all(checkinAnswerSettingField)) {
        const Expected<ProtoMessage> setting = ProtoMessage::parse(field->bytes);
        if (!setting || setting->text(settingNameField) != QLatin1String(checkinIntervalSetting))
            continue;
        bool ok = false;
        const qint64 seconds = setting->text(settingValueField).toLongLong(&ok);
        if (ok && seconds > 0)
            answer.intervalSeconds = seconds;
    }
    return answer;
}

// Example: no interval gives 2 days (172800 s); 3600 is raised to 12 hours (43200 s); 259200 stays
// as it is.
std::chrono::seconds checkinInterval(const CheckinAnswer &answer) {
    if (!answer.intervalSeconds)
        return defaultCheckinInterval;
    return std::max(std::chrono::seconds(*answer.intervalSeconds), minimumCheckinInterval);
}

// ---- Registration ----

QByteArray authorizationHeader(const DeviceCredentials &credentials) {
    // Credentials with id 42 and token 7 give "AidLogin 42:7".
    return "AidLogin " + QByteArray::number(credentials.androidId) + ':' +
           QByteArray::number(credentials.securityToken);
}

std::optional<DeviceCredentials> parseAuthorizationHeader(const QByteArray &value) {
    if (!value.startsWith("AidLogin "))
        return std::nullopt;
    // 9 is the length of "AidLogin ". A second colon makes three parts and is refused, as is any
    // part that is not decimal.
    const QList<QByteArray> parts = value.mid(9).split(':');
    if (parts.size() != 2)
        return std::nullopt;
    bool idOk = false, tokenOk = false;
    DeviceCredentials credentials{parts[0].toULongLong(&idOk), parts[1].toULongLong(&tokenOk)};
    // Values that parse but fail isValid are refused too.
    if (!idOk || !tokenOk || !credentials.isValid())
        return std::nullopt;
    return credentials;
}

namespace {

// What every registration request says about the application and its
// installation; the service refuses one without a current installation.
QList<QPair<QString, QString>> identityFields(const RegistrationSettings &settings, const DeviceCredentials &device,
                                              const InstallationIdentity &installation) {
    // "app" comes first and "cert" only when set; the rest follow in a fixed order, with the
    // installation id and token in every request.
    QList<QPair<QString, QString>> form = {{QStringLiteral("app"), settings.application}};
    if (!settings.certificate.isEmpty())
        form.append({QStringLiteral("cert"), settings.certificate});
    form += {
        {QStringLiteral("device"), QString::number(device.androidId)},
        {QStringLiteral("app_ver"), settings.appVersionCode},
        {QStringLiteral("X-gmp_app_id"), settings.appId},
        {QStringLiteral("X-appid"), installation.fid},
        {QStringLiteral("X-Goog-Firebase-Installations-Auth"), installation.authToken},
        {QStringLiteral("X-cliv"), QString::fromLatin1(registrationClientVersion)},
        {QStringLiteral("X-osv"), QString::fromLatin1(registrationSystemLevel)},
    };
    return form;
}

} // namespace

QList<QPair<QString, QString>> registrationForm(const RegistrationSettings &settings, const DeviceCredentials &device,
                                                const InstallationIdentity &installation) {
    QList<QPair<QString, QString>> form = identityFields(settings, device, installation);
    // In a registration the sender id fills both "sender" and "X-subtype", and the scope is "*".
    form += {
        {QStringLiteral("sender"), settings.senderId},
        {QStringLiteral("X-subtype"), settings.senderId},
        {QStringLiteral("X-scope"), QStringLiteral("*")},
    };
    return form;
}

QList<QPair<QString, QString>> topicForm(const RegistrationSettings &settings, const DeviceCredentials &device,
                                         const InstallationIdentity &installation, const QString &token,
                                         const QString &topic, bool unsubscribe) {
    // A topic "news" gives "/topics/news", used for both X-gcm.topic and X-scope.
    const QString scope = QStringLiteral("/topics/") + topic;
    QList<QPair<QString, QString>> form = identityFields(settings, device, installation);
    form += {
        {QStringLiteral("sender"), token},
        {QStringLiteral("X-subtype"), token},
        {QStringLiteral("X-gcm.topic"), scope},
        {QStringLiteral("X-scope"), scope},
    };
    // Subscribe and unsubscribe send the same form; only delete=true tells them apart.
    if (unsubscribe)
        form.append({QStringLiteral("delete"), QStringLiteral("true")});
    return form;
}

Expected<QString> parseRegistrationAnswer(int httpStatus, const QByteArray &body) {
    const QByteArray text = body.trimmed();
    // The error code is a short word of the service; the rest of the body is
    // not repeated, since a success answer carries the token.
    if (text.startsWith("Error=")) {
        // The code is cut to 64 bytes and must be letters, digits or underscores:
        // "Error=INVALID_SENDER" is quoted, while "Error=" alone or "Error=a b" reads as
        // unreadable.
        const QByteArray code = text.mid(6).left(64);
        bool plain = !code.isEmpty();
        for (const char c : code)
            plain = plain && (QChar::fromLatin1(c).isLetterOrNumber() || c == '_');
        return fail(QStringLiteral("Registration refused: ") +
                    (plain ? QString::fromLatin1(code) : QStringLiteral("(unreadable error code)")));
    }
    // Error= is checked first, so a refusal with a non-200 status still names its code.
    if (httpStatus != 200)
        return fail(QStringLiteral("Registration failed with HTTP status %1").arg(httpStatus));
    // "token=" with nothing after it counts as no token.
    if (text.startsWith("token=") && text.size() > 6)
        return QString::fromUtf8(text.mid(6));
    return fail(QStringLiteral("Registration answer carries no token"));
}

Expected<void> parseTopicAnswer(int httpStatus, const QByteArray &body) {
    const Expected<QString> answer = parseRegistrationAnswer(httpStatus, body);
    // A 200 answer without Error= counts as success even when it carries no token=.
    if (answer || (httpStatus == 200 && !body.trimmed().startsWith("Error=")))
        return {};
    // The registration text is reused with its prefix swapped: "Registration refused: X" becomes
    // "Topic operation refused: X".
    return fail(answer.error().replace(QStringLiteral("Registration"), QStringLiteral("Topic operation")));
}

// ---- MCS ----

QByteArray encodeFrame(McsTag tag, const QByteArray &body) {
    QByteArray out;
    // A frame is one tag byte, a varint body length and the body; a 300-byte body goes out as the
    // tag, 0xAC, 0x02 and then the body.
    out.append(char(tag));
    ProtoWriter::appendVarint(out, quint64(body.size()));
    out.append(body);
    return out;
}

McsFrameReader::Result McsFrameReader::next() {
    Result result;
    // Once failed, the reader stays failed and does not look at its buffer again.
    if (m_failed) {
        result.status = Status::Error;
        result.error = QStringLiteral("stream already failed");
        return result;
    }
    auto failWith = [&](QString error) {
        m_failed = true;
        result.status = Status::Error;
        result.error = std::move(error);
        return result;
    };
    // The version byte is consumed once per stream, before the first frame; an empty buffer
    // returns with no frame.
    if (m_expectVersion) {
        if (m_buffer.isEmpty())
            return result;
        const quint8 version = quint8(m_buffer[0]);
        if (version != mcsVersion)
            return failWith(QStringLiteral("the server speaks protocol version %1, not %2").arg(version).arg(mcsVersion));
        m_buffer.remove(0, 1);
        m_expectVersion = false;
    }
    if (m_buffer.isEmpty())
        return result;
    // `at` starts past the tag byte, and the length may use at most five bytes.
    qsizetype at = 1;
    const std::optional<quint64> length = readVarint(m_buffer, at, 5);
    if (!length) {
        // A length is at most five bytes; five bytes that do not end one are garbage.
        if (m_buffer.size() - 1 >= 5)
            return failWith(QStringLiteral("malformed frame length"));
        // Fewer than five length bytes without an end yet: wait for more input.
        return result;
    }
    // Checked before the body has arrived, so an oversized frame fails at once instead of being
    // buffered.
    if (*length > quint64(m_maxBody))
        return failWith(QStringLiteral("frame of %1 bytes exceeds the limit of %2").arg(*length).arg(m_maxBody));
    // Body incomplete: the buffer is kept whole for the next call.
    if (quint64(m_buffer.size() - at) < *length)
        return result;
    result.status = Status::Frame;
    result.frame.tag = quint8(m_buffer[0]);
    result.frame.body = m_buffer.mid(at, qsizetype(*length));
    // Example: a buffer of tag, 0x03, a, b, c and then more gives at = 2 and body "abc", and
    // removes five bytes, leaving the next frame at the front.
    m_buffer.remove(0, at + qsizetype(*length));
    return result;
}

QByteArray encodeLoginRequest(const LoginRequest &request) {
    // The decimal id fills both the user and the resource fields.
    const QString id = QString::number(request.device.androidId);
    ProtoWriter out;
    out.text(loginIdField, request.clientId);
    out.text(loginDomainField, QString::fromLatin1(mcsDomain));
    out.text(loginUserField, id);
    out.text(loginResourceField, id);
    out.text(loginAuthTokenField, QString::number(request.device.securityToken));
    // The device id uses the id in hex: id 255 gives "android-ff".
    out.text(loginDeviceIdField, QStringLiteral("android-") + QString::number(request.device.androidId, 16));
    out.varint(loginLastRmqIdField, 1);
    ProtoWriter setting;
    // A fixed name/value setting, new_vc = 1, sent on every login.
    setting.text(1, QStringLiteral("new_vc"));
    setting.text(2, QStringLiteral("1"));
    out.message(loginSettingField, setting);
    // Each persistent id goes out as its own repeated field, in list order.
    for (const QString &persistentId : request.receivedPersistentIds)
        out.text(loginReceivedIdField, persistentId);
    out.boolean(loginAdaptiveHeartbeatField, false);
    // The heartbeat stat is sent only with an interval, its first two fields being empty text and
    // true.
    if (request.heartbeatIntervalMs) {
        ProtoWriter stat;
        stat.text(1, QString());
        stat.boolean(2, true);
        stat.varint(heartbeatIntervalField, quint64(*request.heartbeatIntervalMs));
        out.message(loginHeartbeatStatField, stat);
    }
    out.boolean(loginUseRmq2Field, true);
    out.varint(loginAuthServiceField, authServiceAndroidId);
    out.varint(loginNetworkTypeField, 1);
    return out.data();
}

Expected<LoginRequest> decodeLoginRequest(const QByteArray &body) {
    const Expected<ProtoMessage> message = ProtoMessage::parse(body);
    if (!message)
        return fail(QStringLiteral("Malformed login request: ") + message.error());
    // Credentials are read back from the decimal user and auth-token texts; the hex device id is
    // not read.
    const std::optional<quint64> user = parseDecimal(message->text(loginUserField));
    const std::optional<quint64> token = parseDecimal(message->text(loginAuthTokenField));
    if (!user || !token)
        return fail(QStringLiteral("Login request without device credentials"));
    LoginRequest request;
    request.device = {*user, *token};
    request.clientId = message->text(loginIdField);
    for (const ProtoField *field : message->all(loginReceivedIdField))
        request.receivedPersistentIds.append(field->text());
    if (const ProtoField *stat = message->first(loginHeartbeatStatField)) {
        const Expected<ProtoMessage> parsed = ProtoMessage::parse(stat->bytes);
        // A malformed or empty heartbeat stat is ignored and leaves the interval unset.
        if (parsed && parsed->has(heartbeatIntervalField))
            request.heartbeatIntervalMs = int(parsed->integer(heartbeatIntervalField));
    }
    return request;
}

QByteArray encodeLoginResponse(const LoginResponse &response) {
    ProtoWriter out;
    out.text(loginResponseIdField, response.id);
    // The error is written only for a non-zero code, so code 0 means no error on both sides.
    if (response.errorCode) {
        ProtoWriter error;
        error.varint(errorCodeField, quint64(response.errorCode));
        error.text(errorMessageField, response.errorMessage);
        out.message(loginResponseErrorField, error);
    }
    if (response.heartbeatIntervalMs) {
        ProtoWriter config;
        config.varint(heartbeatIntervalField, quint64(*response.heartbeatIntervalMs));
        out.message(loginResponseHeartbeatConfigField, config);
    }
    return out.data();
}

Expected<LoginResponse> decodeLoginResponse(const QByteArray &body) {
    const Expected<ProtoMessage> message = ProtoMessage::parse(body);
    if (!message)
        return fail(QStringLiteral("Malformed login answer: ") + message.error());
    LoginResponse response;
    response.id = message->text(loginResponseIdField);
    if (const ProtoField *error = message->first(loginResponseErrorField)) {
        const Expected<ProtoMessage> parsed = ProtoMessage::parse(error->bytes);
        // A malformed error fails the whole answer, while a malformed heartbeat config below is
        // just ignored.
        if (!parsed)
            return fail(QStringLiteral("Malformed login error: ") + parsed.error());
        response.errorCode = int(parsed->integer(errorCodeField));
        response.errorMessage = parsed->text(errorMessageField);
    }
    if (const ProtoField *config = message->first(loginResponseHeartbeatConfigField)) {
        const Expected<ProtoMessage> parsed = ProtoMessage::parse(config->bytes);
        if (parsed && parsed->has(heartbeatIntervalField))
            response.heartbeatIntervalMs = int(parsed->integer(heartbeatIntervalField));
    }
    return response;
}

QByteArray encodeHeartbeat(int lastStreamIdReceived) {
    ProtoWriter out;
    // A heartbeat carries only the id of the last stream message received.
    out.varint(heartbeatLastStreamIdField, quint64(lastStreamIdReceived));
    return out.data();
}

QByteArray encodeDataMessage(const DataMessage &message) {
    ProtoWriter out;
    // Id, persistent id, raw data and immediate ack are left out when empty or false; from and
    // category are always written, even empty.
    if (!message.id.isEmpty())
        out.text(dataIdField, message.id);
    out.text(dataFromField, message.from);
    out.text(dataCategoryField, message.category);
    // Each pair becomes its own nested entry, in list order, with duplicate keys kept.
    for (const auto &[key, value] : message.appData) {
        ProtoWriter entry;
        entry.text(appDataKeyField, key);
        entry.text(appDataValueField, value);
        out.message(dataAppDataField, entry);
    }
    if (!message.persistentId.isEmpty())
        out.text(dataPersistentIdField, message.persistentId);
    if (!message.rawData.isEmpty())
        out.bytes(dataRawDataField, message.rawData);
    if (message.immediateAck)
        out.boolean(dataImmediateAckField, true);
    return out.data();
}

Expected<DataMessage> decodeDataMessage(const QByteArray &body) {
    const Expected<ProtoMessage> parsed = ProtoMessage::parse(body);
    if (!parsed)
        return fail(QStringLiteral("Malformed data message: ") + parsed.error());
    DataMessage message;
    message.id = parsed->text(dataIdField);
    message.from = parsed->text(dataFromField);
    message.category = parsed->text(dataCategoryField);
    message.persistentId = parsed->text(dataPersistentIdField);
    // The raw bytes come from the first such field; a field of another wire type gives empty
    // bytes.
    if (const ProtoField *raw = parsed->first(dataRawDataField))
        message.rawData = raw->bytes;
    message.immediateAck = parsed->integer(dataImmediateAckField) != 0;
    // One malformed entry fails the whole message.
    for (const ProtoField *field : parsed->all(dataAppDataField)) {
        const Expected<ProtoMessage> entry = ProtoMessage::parse(field->bytes);
        if (!entry)
            return fail(QStringLiteral("Malformed data entry: ") + entry.error());
        message.appData.append({entry->text(appDataKeyField), entry->text(appDataValueField)});
    }
    return message;
}

QByteArray encodeSelectiveAck(const QStringList &persistentIds, int lastStreamIdReceived) {
    // Wraps the ids as an IQ of type set with an empty id, an extension naming the selective ack,
    // and the last stream id received.
    ProtoWriter ack;
    for (const QString &id : persistentIds)
        ack.text(selectiveAckIdField, id);
    ProtoWriter extension;
    extension.varint(extensionIdField, selectiveAckExtension);
    extension.message(extensionDataField, ack);
    ProtoWriter out;
    out.varint(iqTypeField, iqTypeSet);
    out.text(iqIdField, QString());
    out.message(iqExtensionField, extension);
    out.varint(iqLastStreamIdField, quint64(lastStreamIdReceived));
    return out.data();
}

Expected<QStringList> decodeSelectiveAck(const QByteArray &body) {
    const Expected<ProtoMessage> iq = ProtoMessage::parse(body);
    if (!iq)
        return fail(QStringLiteral("Malformed IQ stanza: ") + iq.error());
    QStringList ids;
    const ProtoField *extensionField = iq->first(iqExtensionField);
    // An IQ without an extension, with another extension id or without data gives an empty list;
    // only malformed nesting fails.
    if (!extensionField)
        return ids;
    const Expected<ProtoMessage> extension = ProtoMessage::parse(extensionField->bytes);
    if (!extension)
        return fail(QStringLiteral("Malformed IQ extension: ") + extension.error());
    if (extension->integer(extensionIdField) != selectiveAckExtension)
        return ids;
    const ProtoField *data = extension->first(extensionDataField);
    if (!data)
        return ids;
    const Expected<ProtoMessage> ack = ProtoMessage::parse(data->bytes);
    if (!ack)
        return fail(QStringLiteral("Malformed selective ack: ") + ack.error());
    for (const ProtoField *field : ack->all(selectiveAckIdField))
        ids.append(field->text());
    return ids;
}

} // namespace pexal::push
