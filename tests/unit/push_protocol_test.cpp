// The push service's device protocol without sockets: the wire format, the
// connection's framing and each message the client writes or reads,
// including malformed, truncated and oversized input.

#include "plugins/push_messaging/firebase_installations.h"
#include "plugins/push_messaging/push_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <QtTest>

using namespace pexal;
using namespace pexal::push;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the byte tables below can be
// spaced out by field.
QByteArray h(const char *hex) { return QByteArray::fromHex(hex); }

// A device whose id needs nine varint bytes and whose token has the top bit
// set, so no value fits in a narrower or signed type by accident.
DeviceCredentials device() { return {4627183045118532671ULL, 0x8000000000000001ULL}; }

// Expected bytes of encodeCheckinRequest for device(). Each key byte is (field << 3) | wire type.
// chrome_build is field 13, length-delimited: 13*8+2 = 106 = 0x6a. user_serial_number is field 22:
// 22*8 = 176, which needs the two varint bytes b0 01.
QByteArray checkinRequestWire() {
    return h("10 bf b8 80 98 eb ce c3 9b 40")          // id (2, varint)
           + h("22 11")                                // checkin (4), 17 bytes
           + h("60 03")                                //   type (12) = DEVICE_CHROME_BROWSER
           + h("6a 0d")                                //   chrome_build (13), 13 bytes
           + h("08 03")                                //     platform (1) = PLATFORM_LINUX
           + h("12 07") + "1.2.3.4"                    //     chrome_version (2)
           + h("18 01")                                //     channel (3) = CHANNEL_STABLE
           + h("69 01 00 00 00 00 00 00 80")           // security_token (13, fixed64, little-endian)
           + h("70 03")                                // version (14) = 3
           + h("b0 01 00");                            // user_serial_number (22) = 0
}

// Expected check-in answer for device() with an interval of 86400 seconds. The setting's length
// 0x19 = 25 covers its two nested strings with their keys and lengths: 2+16 for the name plus 2+5
// for the value.
QByteArray checkinAnswerWire() {
    return h("08 01")                                               // stats_ok (1)
           + h("2a 19 0a 10") + "checkin_interval" + h("12 05") + "86400" // setting (5) { name (1), value (2) }
           + h("39 3f 1c 00 b3 76 0e 37 40")                        // android_id (7, fixed64)
           + h("41 01 00 00 00 00 00 00 80");                       // security_token (8, fixed64)
}

// Expected login request for android id 1234 and security token 5678. user and resource carry the
// id, auth_token carries the token, and device_id is "android-" plus 1234 in hex (0x4d2). The
// 60000 ms interval becomes e0 d4 03: 60000 = 3*16384 + 84*128 + 96.
QByteArray loginRequestWire() {
    return h("0a 0a") + "chrome-1.2"                     // id (1)
           + h("12 0f") + "mcs.android.com"              // domain (2)
           + h("1a 04") + "1234"                         // user (3)
           + h("22 04") + "1234"                         // resource (4)
           + h("2a 04") + "5678"                         // auth_token (5)
           + h("32 0b") + "android-4d2"                  // device_id (6)
           + h("38 01")                                  // last_rmq_id (7)
           + h("42 0b 0a 06") + "new_vc" + h("12 01") + "1" // setting (8) { name (1), value (2) }
           + h("52 02") + "p1"                           // received_persistent_id (10)
           + h("60 00")                                  // adaptive_heartbeat (12)
           + h("6a 08 0a 00 10 01 18 e0 d4 03")          // heartbeat_stat (13) { ip (1), timeout (2), interval_ms (3) }
           + h("70 01")                                  // use_rmq2 (14)
           + h("80 01 02")                               // auth_service (16) = ANDROID_ID
           + h("88 01 01");                              // network_type (17)
}

// A data message that sets each field the client reads, immediate_ack included. Both the encoder
// row and the decoder test cover them all.
DataMessage dataMessage() {
    DataMessage message;
    message.id = QStringLiteral("m1");
    message.from = QStringLiteral("4242");
    message.category = QStringLiteral("ir.pexal.desktop");
    message.appData = {{QStringLiteral("url"), QStringLiteral("https://x.ir/a")}};
    message.persistentId = QStringLiteral("0:1%a");
    message.rawData = QByteArray::fromHex("010203");
    message.immediateAck = true;
    return message;
}

// raw_data is field 21, key 21*8+2 = 170, which is the two varint bytes aa 01. immediate_ack is
// field 24, key 192, written as c0 01.
QByteArray dataMessageWire() {
    return h("12 02") + "m1"                                       // id (2)
           + h("1a 04") + "4242"                                   // from (3)
           + h("2a 10") + "ir.pexal.desktop"                       // category (5)
           + h("3a 15 0a 03") + "url" + h("12 0e") + "https://x.ir/a" // app_data (7) { key (1), value (2) }
           + h("4a 05") + "0:1%a"                                  // persistent_id (9)
           + h("aa 01 03 01 02 03")                                // raw_data (21)
           + h("c0 01 01");                                        // immediate_ack (24)
}

// Expected selective ack for last stream id 9: type SET with an empty id. Its extension 12 holds
// the acknowledged persistent ids as a nested message of repeated field 1.
QByteArray selectiveAckWire() {
    return h("10 01")                            // type (2) = SET
           + h("1a 00")                          // id (3), empty
           + h("3a 0c 08 0c 12 08")              // extension (7) { id (1) = 12, data (2) = SelectiveAck:
           + h("0a 02") + "p1" + h("0a 02") + "p2" //   id (1), repeated }
           + h("50 09");                         // last_stream_id_received (10)
}

} // namespace

class PushProtocolTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // 127 is the largest one-byte varint. 300 = 2*128 + 44, so it is 0xac (44 with the
    // continuation bit) then 0x02. 2^64-1 needs ten bytes: nine 0xff carry 63 bits and a final
    // 0x01 carries the last one.
    void varintsRoundTrip_data() {
        QTest::addColumn<quint64>("value");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("zero") << quint64(0) << QByteArray::fromHex("00");
        QTest::newRow("one byte max") << quint64(127) << QByteArray::fromHex("7f");
        QTest::newRow("two bytes") << quint64(300) << QByteArray::fromHex("ac02");
        QTest::newRow("64-bit max") << std::numeric_limits<quint64>::max()
                                    << QByteArray::fromHex("ffffffffffffffffff01");
    }
    void varintsRoundTrip() {
        QFETCH(quint64, value);
        QFETCH(QByteArray, wire);
        QByteArray out;
        ProtoWriter::appendVarint(out, value);
        QCOMPARE(out.toHex(), wire.toHex());
        // readVarint advances at past the bytes it consumed. Ending at wire.size() shows no byte
        // is left over.
        qsizetype at = 0;
        QCOMPARE(readVarint(wire, at), std::optional<quint64>(value));
        QCOMPARE(at, wire.size());
    }

    // In each row the first key byte leads into the fault. 0x08 is field 1 varint, whose value
    // byte 0x80 promises more. The ten-byte value ends in 0x02, bits past the 64th. 0x12 is field
    // 2 with length 5 but three bytes follow. 0x39 is field 7 fixed64 with only four bytes. 0x0b
    // is wire type 3. 0x00 names field 0.
    void malformedMessagesAreRefused_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("error");
        QTest::newRow("truncated varint value") << QByteArray::fromHex("0880") << "truncated varint in field 1";
        QTest::newRow("varint beyond 64 bits") << QByteArray::fromHex("08ffffffffffffffffff02") << "truncated varint";
        QTest::newRow("length past the end") << QByteArray::fromHex("1205616263") << "length of field 2 runs past the end";
        QTest::newRow("truncated fixed64") << QByteArray::fromHex("3901020304") << "truncated 64-bit value in field 7";
        QTest::newRow("group wire type") << QByteArray::fromHex("0b") << "unsupported wire type 3 in field 1";
        QTest::newRow("field number zero") << QByteArray::fromHex("0001") << "invalid field number";
    }
    void malformedMessagesAreRefused() {
        QFETCH(QByteArray, wire);
        QFETCH(QString, error);
        // ProtoMessage::parse must fail with a text that names the fault and, where there is one,
        // the field number.
        const Expected<ProtoMessage> parsed = ProtoMessage::parse(wire);
        QVERIFY(!parsed);
        QVERIFY2(parsed.error().contains(error), qPrintable(parsed.error()));
        // Every message decoder reports it instead of reading garbage.
        QVERIFY(!decodeDataMessage(wire));
        QVERIFY(!decodeLoginResponse(wire));
        QVERIFY(!decodeCheckinResponse(wire));
    }

    // The reader hands out whole frames however the bytes arrive, and only
    // after the peer's version byte.
    void framesSurviveAnySplit_data() {
        // Chunk sizes fed to the reader. One and three bytes split the version byte, tags and
        // lengths across calls; 100000 exceeds the whole stream, so everything arrives in one
        // append.
        QTest::addColumn<int>("chunk");
        QTest::newRow("byte by byte") << 1;
        QTest::newRow("three bytes") << 3;
        QTest::newRow("all at once") << 100000;
    }
    void framesSurviveAnySplit() {
        QFETCH(int, chunk);
        // 300 bytes need a two-byte length (ac 02), so small chunks can end inside the length.
        const QByteArray big(300, 'x'); // a two-byte length
        QByteArray stream;
        // The stream opens with the version byte. The reader is told to expect it and does not
        // hand it out as a frame, since exactly three frames must come out.
        stream.append(char(mcsVersion));
        stream.append(encodeFrame(McsTag::LoginResponse, encodeLoginResponse({QStringLiteral("r1"), 0, {}, 900000})));
        stream.append(encodeFrame(McsTag::HeartbeatPing, {}));
        stream.append(encodeFrame(McsTag::DataMessageStanza, big));
        // true makes the reader expect the version byte first. 4096 is the frame size limit, well
        // above the 300-byte body.
        McsFrameReader reader(true, 4096);
        QList<McsFrame> frames;
        for (qsizetype at = 0; at < stream.size(); at += chunk) {
            reader.append(stream.mid(at, chunk));
            // After each append, every complete frame is drained until NeedMore. Any Error status
            // fails the test at once.
            for (;;) {
                const McsFrameReader::Result result = reader.next();
                QVERIFY2(result.status != McsFrameReader::Status::Error, qPrintable(result.error));
                if (result.status == McsFrameReader::Status::NeedMore)
                    break;
                frames.append(result.frame);
            }
        }
        QCOMPARE(frames.size(), 3);
        // Once the last frame is out, no partial frame may remain pending.
        QVERIFY(!reader.midFrame());
        QCOMPARE(frames[0].tag, quint8(McsTag::LoginResponse));
        const Expected<LoginResponse> login = decodeLoginResponse(frames[0].body);
        QVERIFY(login);
        QCOMPARE(login->id, QStringLiteral("r1"));
        QCOMPARE(login->heartbeatIntervalMs, std::optional<int>(900000));
        QCOMPARE(frames[1].tag, quint8(McsTag::HeartbeatPing));
        QVERIFY(frames[1].body.isEmpty());
        QCOMPARE(frames[2].body, big);
    }

    // The version rows expect the version byte first: 0x2a is 42 and 0x26 is 38, both refused
    // against 41. The other rows start at a frame with tag 0x08. Length 81 10 is 1 + 16*128 =
    // 2049, one over the 2048 limit. ff ff ff ff 0f is 2^32-1. Five bytes with the continuation
    // bit set leave the length unfinished.
    void badStreamsStopTheReader_data() {
        QTest::addColumn<bool>("expectVersion");
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("error");
        QTest::newRow("newer version") << true << QByteArray::fromHex("2a0300") << "the server speaks protocol version 42, not 41";
        QTest::newRow("older version") << true << QByteArray::fromHex("260300") << "the server speaks protocol version 38, not 41";
        QTest::newRow("oversized frame") << false << QByteArray::fromHex("08811001") << "frame of 2049 bytes exceeds the limit of 2048";
        QTest::newRow("huge length") << false << QByteArray::fromHex("08ffffffff0f") << "exceeds the limit";
        QTest::newRow("length never ends") << false << QByteArray::fromHex("08ffffffffff") << "malformed frame length";
    }
    void badStreamsStopTheReader() {
        QFETCH(bool, expectVersion);
        QFETCH(QByteArray, stream);
        QFETCH(QString, error);
        // The limit here is 2048 bytes, so the oversized row misses by one byte.
        McsFrameReader reader(expectVersion, 2048);
        reader.append(stream);
        McsFrameReader::Result result = reader.next();
        QCOMPARE(result.status, McsFrameReader::Status::Error);
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
        // Nothing more comes out of a failed stream, whatever follows.
        reader.append(encodeFrame(McsTag::HeartbeatPing, {}));
        QCOMPARE(reader.next().status, McsFrameReader::Status::Error);
    }

    // Each row leaves at least one of android id and security token at zero. Every such answer is
    // refused with the same fixed message.
    void checkinAnswerWithoutCredentialsFails_data() {
        QTest::addColumn<quint64>("androidId");
        QTest::addColumn<quint64>("securityToken");
        QTest::newRow("neither") << quint64(0) << quint64(0);
        QTest::newRow("no token") << quint64(5) << quint64(0);
        QTest::newRow("no id") << quint64(0) << quint64(5);
    }
    void checkinAnswerWithoutCredentialsFails() {
        QFETCH(quint64, androidId);
        QFETCH(quint64, securityToken);
        // The answer is encoded with this pair and no interval, then decoded, so the refusal comes
        // from decodeCheckinResponse.
        const Expected<CheckinAnswer> answer = decodeCheckinResponse(encodeCheckinResponse({{androidId, securityToken}, {}}));
        QVERIFY(!answer);
        QCOMPARE(answer.error(), QStringLiteral("Check-in answer carries no device credentials"));
    }

    // Each row holds the HTTP status, the body, the token expected on success and the exact error
    // text otherwise. An Error= line is a refusal even with status 200. A body without a non-empty
    // token= value is refused.
    void registrationAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        // The trailing newline is not part of the token.
        QTest::newRow("token") << 200 << QByteArray("token=abc:DEF-123\n") << "abc:DEF-123" << "";
        QTest::newRow("error with 200") << 200 << QByteArray("Error=PHONE_REGISTRATION_ERROR") << ""
                                        << "Registration refused: PHONE_REGISTRATION_ERROR";
        QTest::newRow("error with 401") << 401 << QByteArray("Error=AUTHENTICATION_FAILED") << ""
                                        << "Registration refused: AUTHENTICATION_FAILED";
        // An error code with markup is replaced by a fixed phrase, and the token= inside it is not
        // taken as a token.
        QTest::newRow("odd error text") << 200 << QByteArray("Error=<script>token=x") << ""
                                        << "Registration refused: (unreadable error code)";
        // A 503 without an Error= line is reported by its status alone.
        QTest::newRow("server error") << 503 << QByteArray("busy") << "" << "Registration failed with HTTP status 503";
        QTest::newRow("empty token") << 200 << QByteArray("token=") << "" << "Registration answer carries no token";
        QTest::newRow("other text") << 200 << QByteArray("{}") << "" << "Registration answer carries no token";
    }
    void registrationAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, token);
        QFETCH(QString, error);
        const Expected<QString> answer = parseRegistrationAnswer(status, body);
        QCOMPARE(answer.ok(), error.isEmpty());
        if (answer)
            QCOMPARE(answer.value(), token);
        else
            QCOMPARE(answer.error(), error);
    }

    // With status 200, both a JSON body and a token= line count as success. An Error= line is
    // refused with its code, and 500 fails even with an empty body.
    void topicAnswers() {
        QVERIFY(parseTopicAnswer(200, "{}"));
        QVERIFY(parseTopicAnswer(200, "token=abc"));
        QCOMPARE(parseTopicAnswer(200, "Error=INVALID_PARAMETERS").error(),
                 QStringLiteral("Topic operation refused: INVALID_PARAMETERS"));
        QVERIFY(!parseTopicAnswer(500, ""));
    }

    // A topic name cannot add or change form fields.
    // A registration carries the installation (its id and a current auth
    // token) and the application's ids as the service's own Android client
    // sends them; the certificate goes along only where the key asks for it.
    void registrationFields_data() {
        // Each row holds the certificate given in RegistrationSettings and the form fields
        // expected, in order, as name=value.
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QStringList>("expected");
        // These are the fields for device {7, 9} and installation fid1/auth1. device is the
        // android id 7; the security token 9 appears nowhere in the form. sender and X-subtype
        // both carry the sender id 123.
        const QStringList common = {
            "app=ir.pexal.app", "device=7", "app_ver=12", "X-gmp_app_id=1:123:android:ab", "X-appid=fid1",
            "X-Goog-Firebase-Installations-Auth=auth1", "X-cliv=fiid-21.1.1", "X-osv=29",
            "sender=123", "X-subtype=123", "X-scope=*"};
        QTest::newRow("unrestricted key") << QString() << common;
        QStringList withCertificate = common;
        // The cert field follows app=, so inserting at index 1 keeps the expected order.
        withCertificate.insert(1, QStringLiteral("cert=0a1b"));
        QTest::newRow("key restricted to the package") << QStringLiteral("0a1b") << withCertificate;
    }
    void registrationFields() {
        QFETCH(QString, certificate);
        QFETCH(QStringList, expected);
        // The settings are the package, sender id, application id, certificate and application
        // version, as the expected fields show.
        const RegistrationSettings settings{QStringLiteral("ir.pexal.app"), QStringLiteral("123"),
                                            QStringLiteral("1:123:android:ab"), certificate, QStringLiteral("12")};
        QStringList fields;
        // The list comparison below also fails when a field only changes place.
        for (const auto &[name, value] : registrationForm(settings, {7, 9}, {QStringLiteral("fid1"), QStringLiteral("auth1")}))
            fields.append(name + u'=' + value);
        QCOMPARE(fields, expected);
    }

    // A topic operation carries the same identity, the token as sender, and
    // the topic as scope; no topic name can add or change a field.
    void topicNamesStayOneValue() {
        const RegistrationSettings settings{QStringLiteral("ir.pexal.app"), QStringLiteral("123"),
                                            QStringLiteral("1:123:android:ab"), {}, QStringLiteral("12")};
        const InstallationIdentity installation{QStringLiteral("fid1"), QStringLiteral("auth1")};
        // The topic name holds &, =, + and an encoded %26. After encodeForm and decodeForm it must
        // still be one value, and no field named delete may appear.
        const QString hostile = QStringLiteral("tag_a&delete=true+x%26");
        const QList<QPair<QString, QString>> fields =
            decodeForm(encodeForm(topicForm(settings, {7, 9}, installation, QStringLiteral("TOKEN"), hostile, false)));
        QStringList names;
        for (const auto &field : fields)
            names.append(field.first);
        QVERIFY(!names.contains(QStringLiteral("delete")));
        // Every registration field must appear unchanged in the topic form, except sender and the
        // names starting with X-s (X-scope, X-subtype). Those three carry the token or the topic
        // instead.
        for (const auto &[name, value] : registrationForm(settings, {7, 9}, installation))
            if (!name.startsWith(QLatin1String("X-s")) && name != QLatin1String("sender"))
                QVERIFY2(fields.contains({name, value}), qPrintable(name));
        // The topic goes into X-scope and X-gcm.topic with the /topics/ prefix. The token replaces
        // the sender id in sender and X-subtype.
        QVERIFY(fields.contains(QPair<QString, QString>(QStringLiteral("X-scope"), QStringLiteral("/topics/") + hostile)));
        QVERIFY(fields.contains(QPair<QString, QString>(QStringLiteral("X-gcm.topic"), QStringLiteral("/topics/") + hostile)));
        QVERIFY(fields.contains(QPair<QString, QString>(QStringLiteral("sender"), QStringLiteral("TOKEN"))));
        QVERIFY(fields.contains(QPair<QString, QString>(QStringLiteral("X-subtype"), QStringLiteral("TOKEN"))));
        // true as the last argument marks a removal, which adds delete=true.
        const auto removal = topicForm(settings, {7, 9}, installation, QStringLiteral("TOKEN"), QStringLiteral("tag_x"), true);
        QVERIFY(removal.contains(QPair<QString, QString>(QStringLiteral("delete"), QStringLiteral("true"))));
        // The header is AidLogin, a space, then android id and security token joined by a colon.
        // Parsing refuses a missing token or another scheme.
        QCOMPARE(authorizationHeader({7, 9}), QByteArray("AidLogin 7:9"));
        QVERIFY(parseAuthorizationHeader("AidLogin 7:9"));
        QVERIFY(!parseAuthorizationHeader("AidLogin 7"));
        QVERIFY(!parseAuthorizationHeader("Bearer 7:9"));
    }


    // ---- Installations ----

    // A new installation id: 22 base64url characters of 17 random bytes
    // whose first four bits are 0111, so the first character is c to f.
    void installationIdsHaveTheirForm() {
        // 200 generated ids must all be distinct, 22 characters long and accepted by isValidFid.
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString fid = generateFid();
            QCOMPARE(fid.size(), 22);
            QVERIFY2(isValidFid(fid), qPrintable(fid));
            // 22 characters hold 132 bits. Appending "AA" makes 24 characters, a whole number of
            // base64 groups, so the first decoded byte's top four bits can be read.
            const QByteArray bytes = QByteArray::fromBase64(fid.toLatin1() + "AA", QByteArray::Base64UrlEncoding);
            QCOMPARE(quint8(bytes.at(0)) >> 4, 0x7);
            seen.insert(fid);
        }
        QCOMPARE(seen.size(), 200);
        // 'a' is base64 index 26, binary 011010, whose top four bits are 0110, so this id is
        // refused. The next id has a valid first character but only 21 characters.
        QVERIFY(!isValidFid(QStringLiteral("aAAAAAAAAAAAAAAAAAAAAA")));
        QVERIFY(!isValidFid(QStringLiteral("cAAAAAAAAAAAAAAAAAAAA")));
    }

    // The creation body carries fid, appId, authVersion FIS_v2 and sdkVersion a:17.0.0. The token
    // renewal body nests the same sdkVersion under installation.
    void installationRequests() {
        const QJsonObject created = QJsonDocument::fromJson(createInstallationBody(QStringLiteral("cX"), QStringLiteral("1:2:android:3"))).object();
        QCOMPARE(created.value(QStringLiteral("fid")).toString(), QStringLiteral("cX"));
        QCOMPARE(created.value(QStringLiteral("appId")).toString(), QStringLiteral("1:2:android:3"));
        QCOMPARE(created.value(QStringLiteral("authVersion")).toString(), QStringLiteral("FIS_v2"));
        QCOMPARE(created.value(QStringLiteral("sdkVersion")).toString(), QStringLiteral("a:17.0.0"));
        const QJsonObject renewal = QJsonDocument::fromJson(generateAuthTokenBody(QStringLiteral("1:2:android:3"))).object();
        QCOMPARE(renewal.value(QStringLiteral("installation")).toObject().value(QStringLiteral("sdkVersion")).toString(),
                 QStringLiteral("a:17.0.0"));
    }

    // Each row holds a creation answer and its exact error, empty for success. An answer is
    // refused when the refresh token is missing, when expiresIn lacks its trailing s, or when fid
    // fails isValidFid. A body that is not JSON gets its own message.
    void installationAnswers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("created") << QByteArray(R"({"name":"projects/p/installations/dAAAAAAAAAAAAAAAAAAAAA","fid":"dAAAAAAAAAAAAAAAAAAAAA","refreshToken":"2_r","authToken":{"token":"eyJ.a","expiresIn":"604800s"}})")
                                 << QString();
        QTest::newRow("no refresh token") << QByteArray(R"({"fid":"dAAAAAAAAAAAAAAAAAAAAA","authToken":{"token":"t","expiresIn":"60s"}})")
                                          << "the answer lacks the installation's id or tokens";
        QTest::newRow("lifetime without unit") << QByteArray(R"({"fid":"dAAAAAAAAAAAAAAAAAAAAA","refreshToken":"r","authToken":{"token":"t","expiresIn":"60"}})")
                                               << "the answer lacks the installation's id or tokens";
        QTest::newRow("not an id") << QByteArray(R"({"fid":"<b>","refreshToken":"r","authToken":{"token":"t","expiresIn":"60s"}})")
                                   << "the answer lacks the installation's id or tokens";
        QTest::newRow("HTML") << QByteArray("<html><body>Error 502</body></html>") << "the answer is not the service's JSON";
    }
    void installationAnswers() {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        const Expected<CreatedInstallation> created = parseCreatedInstallation(body);
        QCOMPARE(created.ok(), error.isEmpty());
        // Only the success row goes on to check the parsed fields and the related parsers.
        if (!created) {
            QCOMPARE(created.error(), error);
            return;
        }
        QCOMPARE(created->fid, QStringLiteral("dAAAAAAAAAAAAAAAAAAAAA"));
        QCOMPARE(created->refreshToken, QStringLiteral("2_r"));
        QCOMPARE(created->auth.token, QStringLiteral("eyJ.a"));
        // "604800s" parses to 604800 seconds.
        QCOMPARE(created->auth.lifetime, std::chrono::seconds(604800));
        const Expected<IssuedAuthToken> renewed = parseGeneratedAuthToken(R"({"token":"eyJ.b","expiresIn":"3600s"})");
        QVERIFY(renewed);
        QCOMPARE(renewed->lifetime, std::chrono::seconds(3600));
        // serviceErrorStatus returns the error's status field. A status holding markup yields an
        // empty string instead of the text.
        QCOMPARE(serviceErrorStatus(R"({"error":{"code":403,"message":"key AIza...","status":"PERMISSION_DENIED"}})"),
                 QStringLiteral("PERMISSION_DENIED"));
        QCOMPARE(serviceErrorStatus(R"({"error":{"status":"<script>"}})"), QString());
    }

    // ---- Wire form ----
    // Each message against bytes typed from the public protocol definition
    // (the check-in and connection .proto files of the push service's
    // device protocol): a field's key byte is its number shifted left by
    // three, or'ed with its wire type (0 varint, 1 fixed 64-bit, 2
    // length-delimited). A wrong field number or wire type in either the
    // encoder or the decoder fails here, even when both share the mistake.

    void encodersWriteTheWireForm_data() {
        // Each row pairs an encoder's output with the bytes typed by hand above.
        QTest::addColumn<QByteArray>("encoded");
        QTest::addColumn<QByteArray>("expected");

        // device() gives a nine-byte varint id, and a token with the top bit set that goes
        // little-endian into the fixed64 field.
        QTest::newRow("check-in request, returning device")
            << encodeCheckinRequest({device(), QStringLiteral("1.2.3.4")}) << checkinRequestWire();
        // With empty credentials the id and security_token fields are left out, so the message
        // begins with the checkin field.
        QTest::newRow("check-in request, first")
            << encodeCheckinRequest({{}, QStringLiteral("1.2.3.4")})
            << h("22 11  60 03  6a 0d 08 03 12 07") + "1.2.3.4" + h("18 01") // checkin (4)
                   + h("70 03")                                              // version (14) = 3
                   + h("b0 01 00");                                          // user_serial_number (22)
        QTest::newRow("check-in answer")
            << encodeCheckinResponse({device(), 86400}) << checkinAnswerWire();
        QTest::newRow("login request")
            << encodeLoginRequest({{1234, 5678}, QStringLiteral("chrome-1.2"), {QStringLiteral("p1")}, 60000})
            << loginRequestWire();
        // 900000 ms = 54*16384 + 119*128 + 32, which gives a0 f7 36, with the continuation bit on
        // the first two bytes.
        QTest::newRow("login answer")
            << encodeLoginResponse({QStringLiteral("r1"), 0, {}, 900000})
            << h("0a 02") + "r1"          // id (1)
                   + h("3a 04 18 a0 f7 36"); // heartbeat_config (7) { interval_ms (3) = 900000 }
        // 401 = 3*128 + 17, so its varint is 91 03. With no interval given, heartbeat_config is
        // left out.
        QTest::newRow("login refused")
            << encodeLoginResponse({QStringLiteral("r1"), 401, QStringLiteral("bad"), {}})
            << h("0a 02") + "r1"                       // id (1)
                   + h("1a 08 08 91 03 12 03") + "bad"; // error (3) { code (1) = 401, message (2) }
        QTest::newRow("data message") << encodeDataMessage(dataMessage()) << dataMessageWire();
        QTest::newRow("heartbeat") << encodeHeartbeat(5) << h("10 05"); // last_stream_id_received (2)
        QTest::newRow("selective ack")
            << encodeSelectiveAck({QStringLiteral("p1"), QStringLiteral("p2")}, 9) << selectiveAckWire();
    }
    void encodersWriteTheWireForm() {
        QFETCH(QByteArray, encoded);
        QFETCH(QByteArray, expected);
        // Both sides are compared as hex with spaces, so a failure shows the differing byte.
        QCOMPARE(encoded.toHex(' '), expected.toHex(' '));
    }

    // Both sides' decoders read the typed bytes, with the fields a peer may
    // add and this client does not use skipped.
    void checkinMessagesDecode() {
        // The request decoder must restore the credentials and version written by hand. Encoder
        // and decoder are thus each tied to the typed bytes, not to each other.
        const Expected<CheckinRequest> request = decodeCheckinRequest(checkinRequestWire());
        QVERIFY2(request, qPrintable(request.error()));
        QCOMPARE(request->previous.androidId, device().androidId);
        QCOMPARE(request->previous.securityToken, device().securityToken);
        QCOMPARE(request->chromeVersion, QStringLiteral("1.2.3.4"));

        const Expected<CheckinAnswer> plain = decodeCheckinResponse(checkinAnswerWire());
        QVERIFY2(plain, qPrintable(plain.error()));
        QCOMPARE(plain->device.androidId, device().androidId);
        QCOMPARE(plain->device.securityToken, device().securityToken);
        QCOMPARE(plain->intervalSeconds, std::optional<qint64>(86400));

        // A fuller answer adds fields the client does not use and puts a setting of another name
        // before checkin_interval. Only android_id, security_token and that setting's value must
        // be read.
        const QByteArray full = h("08 01")                                   // stats_ok (1)
                                + h("18 e8 07")                              // time_msec (3)
                                + h("22 05") + "1-abc"                       // digest (4)
                                + h("2a 12 0a 0c") + "gcm_hostname" + h("12 02") + "mt" // setting (5), another name
                                + h("2a 19 0a 10") + "checkin_interval" + h("12 05") + "90000"
                                + h("30 01")                                 // market_ok (6)
                                + h("39 3f 1c 00 b3 76 0e 37 40")            // android_id (7)
                                + h("41 01 00 00 00 00 00 00 80")            // security_token (8)
                                + h("48 01")                                 // settings_diff (9)
                                + h("52 03") + "a_b"                         // delete_setting (10)
                                + h("5a 03") + "x.y";                        // version_info (11)
        const Expected<CheckinAnswer> answer = decodeCheckinResponse(full);
        QVERIFY2(answer, qPrintable(answer.error()));
        QCOMPARE(answer->device.androidId, device().androidId);
        QCOMPARE(answer->device.securityToken, device().securityToken);
        QCOMPARE(answer->intervalSeconds, std::optional<qint64>(90000));
        // 90000 seconds is above the floor, so checkinInterval returns it unchanged.
        QCOMPARE(checkinInterval(answer.value()), std::chrono::seconds(90000));
    }

    // The interval the service asks for, with its floor and its default.
    void checkinIntervals_data() {
        // Each row holds the interval in the answer (-1 for none) and what checkinInterval
        // returns. 172800 seconds is the value when none is given. Below 43200 seconds an interval
        // is raised to it, so 3600 becomes 43200.
        QTest::addColumn<qint64>("given");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("none given: two days") << qint64(-1) << qint64(172800);
        QTest::newRow("one day") << qint64(86400) << qint64(86400);
        QTest::newRow("an hour: raised to twelve") << qint64(3600) << qint64(43200);
    }
    void checkinIntervals() {
        QFETCH(qint64, given);
        QFETCH(qint64, seconds);
        CheckinAnswer answer{device(), {}};
        // Only positive values are stored; the -1 row leaves intervalSeconds empty.
        if (given > 0)
            answer.intervalSeconds = given;
        QCOMPARE(checkinInterval(answer).count(), seconds);
    }

    void connectionMessagesDecode() {
        // The login request decoder must give back each value the login request row was encoded
        // from.
        const Expected<LoginRequest> login = decodeLoginRequest(loginRequestWire());
        QVERIFY2(login, qPrintable(login.error()));
        QCOMPARE(login->device.androidId, quint64(1234));
        QCOMPARE(login->device.securityToken, quint64(5678));
        QCOMPARE(login->clientId, QStringLiteral("chrome-1.2"));
        QCOMPARE(login->receivedPersistentIds, QStringList{QStringLiteral("p1")});
        QCOMPARE(login->heartbeatIntervalMs, std::optional<int>(60000));

        // This answer adds jid, a setting, stream ids and a server timestamp, which the decoder
        // passes over. Its heartbeat_config also holds field 1, and only interval_ms is read.
        const QByteArray answerWire = h("0a 02") + "r1"                          // id (1)
                                      + h("12 00")                               // jid (2)
                                      + h("22 0f 0a 06") + "hbping" + h("12 05") + "60000" // setting (4)
                                      + h("28 01 30 01")                         // stream_id (5), last_stream_id_received (6)
                                      + h("3a 06 08 01 18 a0 f7 36")             // heartbeat_config (7)
                                      + h("40 e8 07");                           // server_timestamp (8)
        const Expected<LoginResponse> answer = decodeLoginResponse(answerWire);
        QVERIFY2(answer, qPrintable(answer.error()));
        QCOMPARE(answer->id, QStringLiteral("r1"));
        QCOMPARE(answer->errorCode, 0);
        QCOMPARE(answer->heartbeatIntervalMs, std::optional<int>(900000));
        // A login answer with an error field still decodes: the refusal arrives as errorCode and
        // errorMessage, not as a failed Expected.
        const Expected<LoginResponse> refused = decodeLoginResponse(h("0a 02") + "r1" + h("1a 08 08 91 03 12 03") + "bad");
        QVERIFY(refused);
        QCOMPARE(refused->errorCode, 401);
        QCOMPARE(refused->errorMessage, QStringLiteral("bad"));

        // The typed data message is followed by fields the client does not use. Every field of
        // dataMessage() must still decode to the same value.
        const QByteArray full = dataMessageWire() + h("22 02") + "to"  // to (4)
                                + h("32 03") + "ck1"                   // token (6), the collapse key
                                + h("40 00")                           // from_trusted_server (8)
                                + h("50 07 58 03")                     // stream_id (10), last_stream_id_received (11)
                                + h("6a 02") + "rg"                    // reg_id (13)
                                + h("80 01 00 88 01 3c 90 01 e8 07")   // device_user_id (16), ttl (17), sent (18)
                                + h("98 01 00 a0 01 00");              // queued (19), status (20)
        const Expected<DataMessage> message = decodeDataMessage(full);
        QVERIFY2(message, qPrintable(message.error()));
        const DataMessage expected = dataMessage();
        QCOMPARE(message->id, expected.id);
        QCOMPARE(message->from, expected.from);
        QCOMPARE(message->category, expected.category);
        QCOMPARE(message->persistentId, expected.persistentId);
        QCOMPARE(message->appData, expected.appData);
        QCOMPARE(message->rawData, expected.rawData);
        QVERIFY(message->immediateAck);

        // The selective ack decoder returns the ids nested in extension 12, in their order on the
        // wire.
        const Expected<QStringList> acked = decodeSelectiveAck(selectiveAckWire());
        QVERIFY2(acked, qPrintable(acked.error()));
        QCOMPARE(acked.value(), QStringList({QStringLiteral("p1"), QStringLiteral("p2")}));
        // A stream ack (extension 13) carries no ids.
        const Expected<QStringList> streamAck = decodeSelectiveAck(h("08 05 10 01 1a 00 3a 04 08 0d 12 00 50 04"));
        QVERIFY2(streamAck, qPrintable(streamAck.error()));
        QVERIFY(streamAck->isEmpty());
    }
};

QTEST_GUILESS_MAIN(PushProtocolTest)
#include "push_protocol_test.moc"
