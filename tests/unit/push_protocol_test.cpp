// The push service's device protocol without sockets: the wire format, the
// connection's framing and each message the client writes or reads,
// including malformed, truncated and oversized input.

#include "plugins/push_messaging/push_protocol.h"

#include <QtTest>

using namespace pexal;
using namespace pexal::push;

class PushProtocolTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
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
        qsizetype at = 0;
        QCOMPARE(readVarint(wire, at), std::optional<quint64>(value));
        QCOMPARE(at, wire.size());
    }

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
        QTest::addColumn<int>("chunk");
        QTest::newRow("byte by byte") << 1;
        QTest::newRow("three bytes") << 3;
        QTest::newRow("all at once") << 100000;
    }
    void framesSurviveAnySplit() {
        QFETCH(int, chunk);
        const QByteArray big(300, 'x'); // a two-byte length
        QByteArray stream;
        stream.append(char(mcsVersion));
        stream.append(encodeFrame(McsTag::LoginResponse, encodeLoginResponse({QStringLiteral("r1"), 0, {}, 900000})));
        stream.append(encodeFrame(McsTag::HeartbeatPing, {}));
        stream.append(encodeFrame(McsTag::DataMessageStanza, big));
        McsFrameReader reader(true, 4096);
        QList<McsFrame> frames;
        for (qsizetype at = 0; at < stream.size(); at += chunk) {
            reader.append(stream.mid(at, chunk));
            for (;;) {
                const McsFrameReader::Result result = reader.next();
                QVERIFY2(result.status != McsFrameReader::Status::Error, qPrintable(result.error));
                if (result.status == McsFrameReader::Status::NeedMore)
                    break;
                frames.append(result.frame);
            }
        }
        QCOMPARE(frames.size(), 3);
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

    void badStreamsStopTheReader_data() {
        QTest::addColumn<bool>("expectVersion");
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown version") << true << QByteArray::fromHex("2a0300") << "unsupported protocol version 42";
        QTest::newRow("oversized frame") << false << QByteArray::fromHex("08811001") << "frame of 2049 bytes exceeds the limit of 2048";
        QTest::newRow("huge length") << false << QByteArray::fromHex("08ffffffff0f") << "exceeds the limit";
        QTest::newRow("length never ends") << false << QByteArray::fromHex("08ffffffffff") << "malformed frame length";
    }
    void badStreamsStopTheReader() {
        QFETCH(bool, expectVersion);
        QFETCH(QByteArray, stream);
        QFETCH(QString, error);
        McsFrameReader reader(expectVersion, 2048);
        reader.append(stream);
        McsFrameReader::Result result = reader.next();
        QCOMPARE(result.status, McsFrameReader::Status::Error);
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
        // Nothing more comes out of a failed stream, whatever follows.
        reader.append(encodeFrame(McsTag::HeartbeatPing, {}));
        QCOMPARE(reader.next().status, McsFrameReader::Status::Error);
    }

    void legacyServerVersionIsAccepted() {
        McsFrameReader reader(true, 2048);
        reader.append(QByteArray(1, char(mcsLegacyVersion)) + encodeFrame(McsTag::Close, {}));
        const McsFrameReader::Result result = reader.next();
        QCOMPARE(result.status, McsFrameReader::Status::Frame);
        QCOMPARE(result.frame.tag, quint8(McsTag::Close));
    }

    // The identity survives the trip through both check-in messages; values
    // above 2^63 keep every bit.
    void checkinCarriesTheIdentity() {
        const DeviceCredentials device{0xfedcba9876543210ULL, 0x8000000000000001ULL};
        const Expected<CheckinRequest> request = decodeCheckinRequest(encodeCheckinRequest({device, "120.0.0.0"}));
        QVERIFY(request);
        QCOMPARE(request->previous.androidId, device.androidId);
        QCOMPARE(request->previous.securityToken, device.securityToken);
        QCOMPARE(request->chromeVersion, QStringLiteral("120.0.0.0"));
        const Expected<CheckinRequest> first = decodeCheckinRequest(encodeCheckinRequest({{}, "120.0.0.0"}));
        QVERIFY(first);
        QVERIFY(!first->previous.isValid());
        const Expected<DeviceCredentials> answer = decodeCheckinResponse(encodeCheckinResponse(device));
        QVERIFY(answer);
        QCOMPARE(answer->androidId, device.androidId);
        QCOMPARE(answer->securityToken, device.securityToken);
    }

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
        const Expected<DeviceCredentials> answer = decodeCheckinResponse(encodeCheckinResponse({androidId, securityToken}));
        QVERIFY(!answer);
        QCOMPARE(answer.error(), QStringLiteral("Check-in answer carries no device credentials"));
    }

    void registrationAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        QTest::newRow("token") << 200 << QByteArray("token=abc:DEF-123\n") << "abc:DEF-123" << "";
        QTest::newRow("error with 200") << 200 << QByteArray("Error=PHONE_REGISTRATION_ERROR") << ""
                                        << "Registration refused: PHONE_REGISTRATION_ERROR";
        QTest::newRow("error with 401") << 401 << QByteArray("Error=AUTHENTICATION_FAILED") << ""
                                        << "Registration refused: AUTHENTICATION_FAILED";
        QTest::newRow("odd error text") << 200 << QByteArray("Error=<script>token=x") << ""
                                        << "Registration refused: (unreadable error code)";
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

    void topicAnswers() {
        QVERIFY(parseTopicAnswer(200, "{}"));
        QVERIFY(parseTopicAnswer(200, "token=abc"));
        QCOMPARE(parseTopicAnswer(200, "Error=INVALID_PARAMETERS").error(),
                 QStringLiteral("Topic operation refused: INVALID_PARAMETERS"));
        QVERIFY(!parseTopicAnswer(500, ""));
    }

    // A topic name cannot add or change form fields.
    void topicNamesStayOneValue() {
        const RegistrationSettings settings{QStringLiteral("ir.pexal.desktop"), QStringLiteral("123"), QStringLiteral("1:123:android:ab")};
        const QString hostile = QStringLiteral("tag_a&delete=true+x%26");
        const QList<QPair<QString, QString>> fields = decodeForm(encodeForm(topicForm(settings, {7, 9}, "TOKEN", hostile, false)));
        QStringList names;
        for (const auto &field : fields)
            names.append(field.first);
        QVERIFY(!names.contains(QStringLiteral("delete")));
        QVERIFY(fields.contains(QPair<QString, QString>(QStringLiteral("X-scope"), QStringLiteral("/topics/") + hostile)));
        QVERIFY(fields.contains(QPair<QString, QString>(QStringLiteral("X-gcm.topic"), QStringLiteral("/topics/") + hostile)));
        QVERIFY(fields.contains(QPair<QString, QString>(QStringLiteral("sender"), QStringLiteral("TOKEN"))));
        const auto removal = topicForm(settings, {7, 9}, "TOKEN", "tag_x", true);
        QVERIFY(removal.contains(QPair<QString, QString>(QStringLiteral("delete"), QStringLiteral("true"))));
        QCOMPARE(authorizationHeader({7, 9}), QByteArray("AidLogin 7:9"));
        QVERIFY(parseAuthorizationHeader("AidLogin 7:9"));
        QVERIFY(!parseAuthorizationHeader("AidLogin 7"));
        QVERIFY(!parseAuthorizationHeader("Bearer 7:9"));
    }

    void loginAndDataMessagesRoundTrip() {
        LoginRequest login{{0xabcdefULL, 42}, QStringLiteral("chrome-120.0.0.0"), {"p1", "p2"}, 60000};
        const Expected<LoginRequest> decoded = decodeLoginRequest(encodeLoginRequest(login));
        QVERIFY(decoded);
        QCOMPARE(decoded->device.androidId, login.device.androidId);
        QCOMPARE(decoded->device.securityToken, quint64(42));
        QCOMPARE(decoded->receivedPersistentIds, login.receivedPersistentIds);
        QCOMPARE(decoded->heartbeatIntervalMs, std::optional<int>(60000));

        DataMessage data;
        data.from = QStringLiteral("123");
        data.category = QStringLiteral("ir.pexal.desktop");
        data.persistentId = QStringLiteral("0:1700000000%abc");
        data.appData = {{"url", "https://app.test/news/1"}, {"gcm.n.title", "سلام"}};
        data.immediateAck = true;
        const Expected<DataMessage> message = decodeDataMessage(encodeDataMessage(data));
        QVERIFY(message);
        QCOMPARE(message->persistentId, data.persistentId);
        QCOMPARE(message->appData, data.appData);
        QVERIFY(message->immediateAck);

        const Expected<QStringList> ack = decodeSelectiveAck(encodeSelectiveAck({"p1", "p3"}, 5));
        QVERIFY(ack);
        QCOMPARE(ack.value(), QStringList({"p1", "p3"}));
    }

    void refusedLoginCarriesItsError() {
        const Expected<LoginResponse> refused = decodeLoginResponse(encodeLoginResponse({"r", 401, "bad token", {}}));
        QVERIFY(refused);
        QCOMPARE(refused->errorCode, 401);
        QCOMPARE(refused->errorMessage, QStringLiteral("bad token"));
    }
};

QTEST_GUILESS_MAIN(PushProtocolTest)
#include "push_protocol_test.moc"
