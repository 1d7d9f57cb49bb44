// Encrypted push payloads: the published Web Push example (RFC 8291
// Appendix A) in both directions, round trips through fresh keys in both
// content codings, and bodies that must be refused.

#include "demo/server/push_message_sealer.h"

#include <QtTest>

#include <openssl/evp.h>

using namespace pexal;
using namespace pexal::push;

namespace {

using AppData = QList<QPair<QString, QString>>;

// Decodes base64url. A string that fails to decode yields an empty array rather than an error, so
// a bad constant shows up later as a failed check instead of stopping here.
QByteArray b64(const char *text) { return fromBase64Url(QByteArray(text)).value_or(QByteArray()); }

// RFC 8291 Appendix A.
const char *const vectorPlaintext = "When I grow up, I want to be a watermelon";
// These are the example's keys, salt and auth secret in base64url, turned into bytes through b64
// before use. The sender pair and the salt are handed to encryptAes128gcm through its options, so
// that its output can equal the example body byte for byte.
const char *const vectorSenderPublic = "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
const char *const vectorSenderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
const char *const vectorReceiverPublic = "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const char *const vectorReceiverPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
const char *const vectorSalt = "DGv6ra1nlYgDCS1FRnbzlw";
const char *const vectorAuth = "BTBZMqHH6r4Tts7J_aSIgg";
// This is the content key and nonce that the example derives. vectorBodyWithRecord uses them
// directly, so it can seal records without running the key derivation.
const char *const vectorContentKey = "oIhVW04MRdy2XN9CiKLxTg";
const char *const vectorNonce = "4h_95klXJ5E_qnoN";
// This is the example's complete body: the aes128gcm header followed by a single record.
const char *const vectorBody = "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

// This is the receiver side of the example, in the order private key, public key, auth secret,
// which is the field order these tests use for MessageKeys throughout.
MessageKeys vectorKeys() { return {b64(vectorReceiverPrivate), b64(vectorReceiverPublic), b64(vectorAuth)}; }

// The example's header (salt, record size 4096, sender key) followed by one
// record sealed with the example's content key and nonce: a body whose
// plaintext the test chooses, padding included.
QByteArray vectorBodyWithRecord(const QByteArray &paddedPlaintext) {
    const QByteArray key = b64(vectorContentKey);
    const QByteArray nonce = b64(vectorNonce);
    // The cipher is AES-128-GCM with a 16-byte key, a 12-byte nonce and no associated data. The
    // first record of a body uses the nonce as it is, so the example's nonce is the right one for
    // a lone record.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // GCM output is exactly as long as its input. The extra 16 bytes are only headroom, and the
    // truncate below cuts them off.
    QByteArray out(paddedPlaintext.size() + 16, '\0');
    int written = 0, finished = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(nonce.constData()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &written,
                      reinterpret_cast<const unsigned char *>(paddedPlaintext.constData()), int(paddedPlaintext.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + written, &finished);
    QByteArray tag(16, '\0');
    // The 16-byte tag can only be read after EncryptFinal has run. It goes after the ciphertext,
    // as the record layout expects.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    out.truncate(written + finished);
    // The first 86 bytes of the example body are its header: a 16-byte salt, a 4-byte big-endian
    // record size, a 1-byte key id length and the 65-byte sender key. Keeping them keeps the salt
    // and the sender key, and so the same content key, while the new record replaces the example's
    // record.
    return b64(vectorBody).left(86) + out + tag;
}

// Takes data by value and returns the copy with one byte replaced, so a row can corrupt a body
// without touching the original.
QByteArray withByte(QByteArray data, qsizetype at, char value) {
    data[at] = value;
    return data;
}

} // namespace

class MessageEncryptionTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The example body must first open to the example plaintext with the receiver keys. Sealing
    // with the example's sender pair and salt fixed must then reproduce the body exactly, which
    // holds only if key derivation, padding and header layout all match.
    void publishedExampleInBothDirections() {
        const Expected<QByteArray> opened = decryptAes128gcm(vectorKeys(), b64(vectorBody));
        QVERIFY2(opened, qPrintable(opened.error()));
        QCOMPARE(opened.value(), QByteArray(vectorPlaintext));

        Aes128gcmOptions options;
        options.sender = {b64(vectorSenderPrivate), b64(vectorSenderPublic)};
        options.salt = b64(vectorSalt);
        const Expected<QByteArray> sealed =
            encryptAes128gcm(b64(vectorReceiverPublic), b64(vectorAuth), vectorPlaintext, options);
        QVERIFY2(sealed, qPrintable(sealed.error()));
        // The comparison is done in base64url text so that a mismatch prints readably against the
        // constant.
        QCOMPARE(toBase64Url(sealed.value()), QByteArray(vectorBody));
    }

    // Fresh keys survive the credential store's text form and open what a
    // sender encrypts to them, in one record or several, in both codings.
    void freshKeysRoundTrip_data() {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<quint32>("recordSize");
        QTest::newRow("one record") << QByteArray("{\"data\":{\"url\":\"https://example.com/a\"}}") << 4096u;
        // Decryption of this row must succeed and give back an empty array, even though a body
        // with no records is refused, so an empty plaintext must still be sealed as one record.
        QTest::newRow("empty") << QByteArray() << 4096u;
        // With a record size of 40, a 200-byte plaintext cannot fit in one record, which forces
        // the multi-record path in both codings.
        QTest::newRow("several records") << QByteArray(200, 'x') << 40u;
        QTest::newRow("ends on a record boundary") << QByteArray(22 * 3, 'y') << 40u;
    }
    void freshKeysRoundTrip() {
        QFETCH(QByteArray, plaintext);
        QFETCH(quint32, recordSize);
        const Expected<MessageKeys> generated = generateMessageKeys();
        QVERIFY2(generated, qPrintable(generated.error()));
        QVERIFY(generated->isValid());
        // The generated public key must be an uncompressed P-256 point, and such a point starts
        // with 0x04.
        QCOMPARE(quint8(generated->publicKey.at(0)), quint8(0x04));
        // The keys pass through the stored text form before use, so everything below also shows
        // that the text form keeps what the ciphers need.
        const std::optional<MessageKeys> keys = decodeStoredMessageKeys(encodeStoredMessageKeys(generated.value()));
        QVERIFY(keys);
        // The public key is not compared here, but the encryption below uses the decoded one, so a
        // wrong public key would make the decryption fail.
        QCOMPARE(keys->privateKey, generated->privateKey);
        QCOMPARE(keys->authSecret, generated->authSecret);

        Aes128gcmOptions options;
        options.recordSize = recordSize;
        const Expected<QByteArray> body = encryptAes128gcm(keys->publicKey, keys->authSecret, plaintext, options);
        QVERIFY2(body, qPrintable(body.error()));
        const Expected<QByteArray> opened = decryptAes128gcm(*keys, body.value());
        QVERIFY2(opened, qPrintable(opened.error()));
        QCOMPARE(opened.value(), plaintext);

        // The older aesgcm coding carries the sender key and the salt outside the body, in the
        // cryptoKey and encryption values, which decryptAesgcm takes as separate arguments.
        const Expected<AesgcmMessage> older = encryptAesgcm(keys->publicKey, keys->authSecret, plaintext, recordSize);
        QVERIFY2(older, qPrintable(older.error()));
        const Expected<QByteArray> openedOlder = decryptAesgcm(*keys, older->cryptoKey, older->encryption, older->body);
        QVERIFY2(openedOlder, qPrintable(openedOlder.error()));
        QCOMPARE(openedOlder.value(), plaintext);

        // Another device's keys open nothing.
        const Expected<MessageKeys> other = generateMessageKeys();
        QVERIFY(other);
        QVERIFY(!decryptAes128gcm(other.value(), body.value()));
    }

    void storedKeysMustBeUsable_data() {
        QTest::addColumn<QString>("text");
        // Each row starts from the valid example keys and breaks one field, so each row fails for
        // one reason.
        const MessageKeys keys = vectorKeys();
        QTest::newRow("empty") << QString();
        QTest::newRow("unknown form") << QStringLiteral("rsa:a:b:c");
        QTest::newRow("short private key")
            << encodeStoredMessageKeys({keys.privateKey.left(31), keys.publicKey, keys.authSecret});
        QTest::newRow("public key off the curve")
            << encodeStoredMessageKeys({keys.privateKey, withByte(keys.publicKey, 40, 0), keys.authSecret});
        QTest::newRow("short auth secret")
            << encodeStoredMessageKeys({keys.privateKey, keys.publicKey, keys.authSecret.left(15)});
        // This text is split into fields like the encoded rows, but its fields cannot be decoded
        // from base64.
        QTest::newRow("not base64") << QStringLiteral("p256:*:*:*");
    }
    void storedKeysMustBeUsable() {
        QFETCH(QString, text);
        QVERIFY(!decodeStoredMessageKeys(text));
    }

    void badAes128gcmBodiesAreRefused_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        const QByteArray body = b64(vectorBody);
        // The offsets in these rows follow the header layout: salt at 0–15, record size at 16–19,
        // key id length at 20, sender key at 21–85, and the first record from 86.
        QTest::newRow("truncated header") << body.left(20) << "the encrypted body is shorter than its header";
        // 60 bytes gets past the fixed 21-byte part but stops inside the sender key, and this is
        // still reported as a short header.
        QTest::newRow("truncated sender key") << body.left(60) << "the encrypted body is shorter than its header";
        QTest::newRow("no records") << body.left(86) << "the encrypted body has no records";
        // Flipping the last byte breaks the tag, and flipping one bit at offset 90 breaks the
        // ciphertext. Both must fail authentication rather than return altered text.
        QTest::newRow("wrong tag") << withByte(body, body.size() - 1, char(body.back() ^ 1))
                                   << "a record does not authenticate";
        QTest::newRow("changed ciphertext") << withByte(body, 90, char(body.at(90) ^ 0x40))
                                            << "a record does not authenticate";
        // The example's record size of 4096 is stored as 00 00 10 00. Clearing bytes 18 and 19
        // gives 0, and setting byte 19 to 17 gives 17. The decoder refuses both.
        QTest::newRow("record size 0") << withByte(withByte(body, 18, 0), 19, 0) << "the record size is too small";
        QTest::newRow("record size 17") << withByte(withByte(body, 18, 0), 19, 17) << "the record size is too small";
        // The length byte alone decides this row: 64 instead of 65 is refused as the wrong length.
        QTest::newRow("key id of 64 bytes") << withByte(body, 20, 64) << "the sender key has the wrong length";
        // Flipping the low bit of one coordinate byte keeps a 65-byte key that is not a P-256
        // point.
        QTest::newRow("sender key off the curve") << withByte(body, 50, char(body.at(50) ^ 1))
                                                  << "the sender key is not a P-256 public key";
        // A record ends with a delimiter, 2 for the last record and 1 for any other, followed only
        // by zero padding. These rows seal one authentic record with a bad ending, so the decoder
        // gets as far as the padding check.
        QTest::newRow("padding delimiter 3") << vectorBodyWithRecord("hello\x03") << "a record has a bad padding delimiter";
        // Four zero bytes contain no nonzero byte that could serve as the delimiter.
        QTest::newRow("only zeros") << vectorBodyWithRecord(QByteArray(4, '\0')) << "a record has no padding delimiter";
        // Delimiter 1 promises another record, but this is the only one, so the body counts as cut
        // short.
        QTest::newRow("last record says more follow") << vectorBodyWithRecord("hello\x01")
                                                      << "the encrypted body is truncated";
        // The 16 bytes after the header are no longer than a tag, which leaves no room for a
        // delimiter.
        QTest::newRow("record too short") << body.left(86) + QByteArray(16, 'x') << "a record is too short";
    }
    void badAes128gcmBodiesAreRefused() {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // The error text must match exactly, so rewording a message in the decoder means updating
        // these rows.
        const Expected<QByteArray> opened = decryptAes128gcm(vectorKeys(), body);
        QVERIFY(!opened);
        QCOMPARE(opened.error(), error);
    }

    // The test's own sealing is sound: with the delimiter in place and
    // padding after it, the same construction opens.
    void trailingPaddingIsRemoved() {
        // This is delimiter 2 after "hello", followed by three zero bytes of padding. The padding
        // and the delimiter are stripped, leaving five bytes.
        const Expected<QByteArray> opened = decryptAes128gcm(vectorKeys(), vectorBodyWithRecord(QByteArray("hello\x02\0\0\0", 9)));
        QVERIFY2(opened, qPrintable(opened.error()));
        QCOMPARE(opened.value(), QByteArray("hello"));
    }

    void unusableOwnKeysAreRefused_data() {
        QTest::addColumn<int>("privateLength");
        QTest::addColumn<int>("authLength");
        QTest::addColumn<QString>("error");
        // These lengths are each one short of the required 32 and 16 bytes.
        QTest::newRow("private key 31 bytes") << 31 << 16 << "the message keys are unusable";
        QTest::newRow("auth secret 15 bytes") << 32 << 15 << "the message keys are unusable";
    }
    void unusableOwnKeysAreRefused() {
        QFETCH(int, privateLength);
        QFETCH(int, authLength);
        QFETCH(QString, error);
        MessageKeys keys = vectorKeys();
        keys.privateKey.truncate(privateLength);
        keys.authSecret.truncate(authLength);
        // The body is valid, so the error can only come from the shortened keys.
        QCOMPARE(decryptAes128gcm(keys, b64(vectorBody)).error(), error);
        // The aesgcm parameters and body here are junk, yet the error still concerns the keys,
        // which shows that the key check comes before the parameters are parsed.
        QCOMPARE(decryptAesgcm(keys, QStringLiteral("dh=x"), QStringLiteral("salt=y"), "z").error(), error);
        // The right lengths but another auth secret: the record does not open.
        MessageKeys otherAuth = vectorKeys();
        // Flipping one bit of the auth secret keeps every length valid, so only the derived key
        // changes, and it is the tag check that fails.
        otherAuth.authSecret[0] = char(otherAuth.authSecret.at(0) ^ 1);
        QCOMPARE(decryptAes128gcm(otherAuth, b64(vectorBody)).error(), QStringLiteral("a record does not authenticate"));
    }

    void badAesgcmMessagesAreRefused_data() {
        QTest::addColumn<QString>("cryptoKey");
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        const MessageKeys keys = vectorKeys();
        // This valid message is corrupted field by field in the rows below.
        const Expected<AesgcmMessage> good = encryptAesgcm(keys.publicKey, keys.authSecret, "a link", 4096);
        QVERIFY(good);
        const QString dh = good->cryptoKey;
        const QString enc = good->encryption;
        const QByteArray body = good->body;
        // A crypto-key that holds another parameter but no dh is reported as a missing sender key.
        QTest::newRow("no sender key") << QStringLiteral("p256ecdsa=abc") << enc << body << "the sender key is missing";
        // Repeating dh is refused rather than one copy being picked.
        QTest::newRow("two sender keys") << dh + u',' + dh << enc << body << "an encryption parameter is given more than once";
        QTest::newRow("no salt") << dh << QStringLiteral("rs=4096") << body << "the salt is missing";
        // "AAAA" is valid base64 of three bytes, far short of the 16-byte salt.
        QTest::newRow("short salt") << dh << QStringLiteral("salt=AAAA") << body << "the salt has the wrong length";
        QTest::newRow("short sender key") << QStringLiteral("dh=BAAA") << enc << body << "the sender key has the wrong length";
        // This keeps only the first ;-separated part of the good value and adds rs=2. The error is
        // about the record size, not a missing salt, so that part carries the salt.
        QTest::newRow("record size 2") << dh << enc.section(u';', 0, 0) + QStringLiteral(";rs=2") << body
                                       << "the record size is too small";
        QTest::newRow("wrong tag") << dh << enc << withByte(body, body.size() - 1, char(body.back() ^ 1))
                                   << "a record does not authenticate";
        // An empty aesgcm body has no record at all; unlike aes128gcm, there is no header to find
        // first.
        QTest::newRow("empty body") << dh << enc << QByteArray() << "the encrypted body has no records";
        const Expected<AesgcmMessage> long_ = encryptAesgcm(keys.publicKey, keys.authSecret, QByteArray(30, 'x'), 10);
        QVERIFY(long_);
        // Records of 10 bytes and a 16-byte tag: cut after the first.
        QTest::newRow("cut on a record boundary") << long_->cryptoKey << long_->encryption << long_->body.left(26)
                                                  << "the encrypted body is truncated";
    }
    void badAesgcmMessagesAreRefused() {
        QFETCH(QString, cryptoKey);
        QFETCH(QString, encryption);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        const Expected<QByteArray> opened = decryptAesgcm(vectorKeys(), cryptoKey, encryption, body);
        QVERIFY(!opened);
        QCOMPARE(opened.error(), error);
    }

    // Which data messages are encrypted, and which form they use.
    void messagePayloads_data() {
        // AppData holds a data message's key/value fields, and rawData holds the separate binary
        // body.
        QTest::addColumn<AppData>("appData");
        QTest::addColumn<QByteArray>("rawData");
        QTest::addColumn<bool>("withKeys");
        QTest::addColumn<int>("outcome"); // 0 plain, 1 plaintext, 2 failure
        QTest::addColumn<QString>("expected");
        const MessageKeys keys = vectorKeys();
        const QByteArray body = b64(vectorBody);
        const Expected<AesgcmMessage> older = encryptAesgcm(keys.publicKey, keys.authSecret, vectorPlaintext, 4096);
        QVERIFY(older);
        using Data = AppData;
        QTest::newRow("plain") << Data{{"url", "https://example.com"}} << QByteArray() << true << 0 << QString();
        // Here the data holds only the content-encoding, and the body comes from rawData.
        QTest::newRow("aes128gcm") << Data{{"content-encoding", "aes128gcm"}} << body << true << 1 << vectorPlaintext;
        // Here rawData is empty, and the body travels inside the data under _googRawData, in
        // standard base64 rather than base64url.
        QTest::newRow("aes128gcm in the data")
            << Data{{"content-encoding", "aes128gcm"}, {"_googRawData", QString::fromLatin1(body.toBase64())}}
            << QByteArray() << true << 1 << vectorPlaintext;
        // aesgcm is recognised by the crypto-key and encryption fields, with no content-encoding
        // entry.
        QTest::newRow("aesgcm") << Data{{"crypto-key", older->cryptoKey}, {"encryption", older->encryption}}
                                << older->body << true << 1 << vectorPlaintext;
        // An encryption field without crypto-key leaves the message plain, so the result is
        // nullopt rather than an error.
        QTest::newRow("a data key named like a parameter") << Data{{"encryption", "on"}, {"url", "https://example.com"}}
                                                           << QByteArray() << true << 0 << QString();
        // With both aesgcm fields present the message counts as encrypted, so a bad salt gives an
        // error rather than falling back to plain.
        QTest::newRow("aesgcm with a bad salt")
            << Data{{"crypto-key", older->cryptoKey}, {"encryption", "salt=AAAA"}} << older->body << true << 2
            << "the salt has the wrong length";
        // A content-encoding other than the supported ones is an error, not a plain message.
        QTest::newRow("unknown coding") << Data{{"content-encoding", "gzip"}} << body << true << 2
                                        << "the content encoding is not supported";
        // A null keys pointer stands for a device that has no message keys.
        QTest::newRow("no keys") << Data{{"content-encoding", "aes128gcm"}} << body << false << 2
                                 << "no message keys are available";
        QTest::newRow("no body") << Data{{"content-encoding", "aes128gcm"}} << QByteArray() << true << 2
                                 << "the encrypted body is missing";
    }
    void messagePayloads() {
        QFETCH(AppData, appData);
        QFETCH(QByteArray, rawData);
        QFETCH(bool, withKeys);
        QFETCH(int, outcome);
        QFETCH(QString, expected);
        const MessageKeys keys = vectorKeys();
        // nullopt means the message is not encrypted and its data is used as it is. A value holds
        // either the plaintext or the reason it could not be opened.
        const std::optional<Expected<QByteArray>> payload = decryptMessagePayload(withKeys ? &keys : nullptr, appData, rawData);
        QCOMPARE(payload.has_value(), outcome != 0);
        if (outcome == 1) {
            QVERIFY2(*payload, qPrintable(payload->error()));
            QCOMPARE(QString::fromUtf8(payload->value()), expected);
        } else if (outcome == 2) {
            QCOMPARE(payload->error(), expected);
        }
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication and runs every test slot. The moc include supplies
// the Q_OBJECT code for the class defined in this file.
QTEST_GUILESS_MAIN(MessageEncryptionTest)
#include "message_encryption_test.moc"
