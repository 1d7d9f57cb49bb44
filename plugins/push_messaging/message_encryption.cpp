/*
 * Decrypts Web Push message payloads for a P-256 receiver key: ECDH with the sender's public key
 * gives a shared secret, HKDF-SHA256 turns it and the auth secret into an AES-128-GCM key and base
 * nonce, and each record is opened with a nonce derived from its sequence number. Two content
 * codings are handled: aes128gcm, whose salt, record size and sender key sit in a header at the
 * front of the body, and the older aesgcm, whose parameters arrive in crypto-key and encryption
 * values. decryptMessagePayload chooses between them from the message's app data; both decryptors
 * then run agreeSecret, deriveContentKeys and openRecord in that order. The file also generates
 * the receiver's key pair and auth secret, stores them as one colon-separated text line and reads
 * that line back. OpenSSL objects sit in unique_ptrs with matching free functors, so every early
 * return releases them.
 */
#include "plugins/push_messaging/message_encryption.h"

#include <QRegularExpression>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

namespace pexal::push {

namespace {

// A P-256 private scalar is 32 bytes; shorter scalars are left-padded to this size on export.
constexpr qsizetype privateKeySize = 32;
// The aes128gcm header is the salt, a 4-byte big-endian record size and a 1-byte key id length;
// the key id, here the sender's public key, follows it.
constexpr qsizetype aes128gcmHeaderSize = saltSize + 4 + 1;

// Each functor calls the OpenSSL free function that matches its type, so a unique_ptr releases the
// object on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD *bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};
// BN_clear_free zeroes the number before freeing it; it is used wherever a private scalar is held.
struct BnClearFree {
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// These give OpenSSL unsigned-char views of QByteArray storage; the non-const overload goes
// through data(), which detaches, so writes never reach another copy that shares the buffer.
const unsigned char *bytes(const QByteArray &data) { return reinterpret_cast<const unsigned char *>(data.constData()); }
unsigned char *bytes(QByteArray &data) { return reinterpret_cast<unsigned char *>(data.data()); }

// A leading 0x04 marks the uncompressed point encoding with both coordinates; compressed points
// and wrong lengths are rejected.
bool isUncompressedPoint(const QByteArray &key) { return key.size() == publicKeySize && quint8(key.at(0)) == 0x04; }

// A P-256 key from its public point and, for the own key, its private scalar.
// The point is checked to lie on the curve.
Pkey importKey(const QByteArray &publicKey, const QByteArray *privateKey) {
    // Inputs are checked for shape before any OpenSSL call, so a malformed key fails fast with a
    // null result.
    if (!isUncompressedPoint(publicKey) || (privateKey && privateKey->size() != privateKeySize))
        return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder)
        return nullptr;
    // A mutable array because the builder call takes a non-const char pointer; length 0 lets
    // OpenSSL measure the string.
    char group[] = "prime256v1";
    std::unique_ptr<BIGNUM, BnClearFree> scalar;
    if (!OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.constData(),
                                          size_t(publicKey.size())))
        return nullptr;
    // The scalar stays in scope until OSSL_PARAM_BLD_to_param has turned the builder into params,
    // since the builder only refers to the BIGNUM.
    if (privateKey) {
        scalar.reset(BN_bin2bn(bytes(*privateKey), int(privateKey->size()), nullptr));
        if (!scalar || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()))
            return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0)
        return nullptr;
    EVP_PKEY *key = nullptr;
    // With a private key the result is a full key pair usable for derivation; otherwise it holds
    // only the public point.
    if (EVP_PKEY_fromdata(ctx.get(), &key, privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return Pkey(key);
}

// The buffer is exactly one uncompressed point long; any other length or a compressed encoding is
// treated as failure.
std::optional<QByteArray> exportPublicKey(EVP_PKEY *key) {
    QByteArray out(publicKeySize, Qt::Uninitialized);
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, bytes(out), size_t(out.size()), &length) <= 0 ||
        length != size_t(publicKeySize) || !isUncompressedPoint(out))
        return std::nullopt;
    return out;
}

// BN_bn2binpad left-pads with zeros, so a scalar whose top bytes are zero still exports as exactly
// privateKeySize bytes.
std::optional<QByteArray> exportPrivateKey(EVP_PKEY *key) {
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) <= 0)
        return std::nullopt;
    std::unique_ptr<BIGNUM, BnClearFree> scalar(raw);
    QByteArray out(privateKeySize, Qt::Uninitialized);
    if (BN_bn2binpad(scalar.get(), bytes(out), int(out.size())) != privateKeySize)
        return std::nullopt;
    return out;
}

// RAND_bytes returns 1 only on success; anything else means no randomness was produced.
std::optional<QByteArray> randomBytes(qsizetype count) {
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(bytes(out), int(count)) != 1)
        return std::nullopt;
    return out;
}

// Uses the two-call derive pattern: first with a null buffer to learn the secret's length, then
// into a buffer of that size, truncated to the length actually written.
Expected<QByteArray> sharedSecret(EVP_PKEY *own, EVP_PKEY *peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0)
        return fail(QStringLiteral("key agreement failed"));
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    if (EVP_PKEY_derive(ctx.get(), bytes(out), &length) <= 0)
        return fail(QStringLiteral("key agreement failed"));
    out.truncate(qsizetype(length));
    return out;
}

// HKDF-SHA256 (RFC 5869), extract and expand.
Expected<QByteArray> hkdf(const QByteArray &salt, const QByteArray &ikm, const QByteArray &info, qsizetype length) {
    // The output buffer has the requested length, and a shorter result from derive counts as
    // failure.
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    QByteArray out(length, Qt::Uninitialized);
    size_t outLength = size_t(length);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), int(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(ikm), int(ikm.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), int(info.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), bytes(out), &outLength) <= 0 || outLength != size_t(length))
        return fail(QStringLiteral("key derivation failed"));
    return out;
}

// AES-128-GCM over one record whose last 16 bytes are the tag; nullopt when
// the tag does not match.
std::optional<QByteArray> openRecord(const QByteArray &key, const QByteArray &nonce, const QByteArray &record) {
    // Without a whole tag there is nothing to authenticate, so such records are rejected before
    // any cipher setup.
    if (record.size() < tagSize)
        return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const qsizetype textSize = record.size() - tagSize;
    QByteArray out(textSize + tagSize, Qt::Uninitialized);
    QByteArray tag = record.right(tagSize);
    int written = 0, finished = 0;
    // The IV length must be set before the key and nonce are supplied, because GCM nonces may
    // differ from the default length.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(out), &written, bytes(record), int(textSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tagSize), bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &finished) != 1)
        return std::nullopt;
    // The buffer was sized with spare room; only the bytes the cipher actually produced are kept.
    out.truncate(written + finished);
    return out;
}

// Reads four bytes big-endian; the caller must ensure at..at+3 are in range.
quint32 readUint32(const QByteArray &data, qsizetype at) {
    return (quint32(quint8(data.at(at))) << 24) | (quint32(quint8(data.at(at + 1))) << 16) |
           (quint32(quint8(data.at(at + 2))) << 8) | quint32(quint8(data.at(at + 3)));
}

// Two bytes big-endian, for example 65 becomes 0x00 0x41; higher bits are dropped.
QByteArray uint16Bytes(qsizetype value) { return QByteArray{char((value >> 8) & 0xff), char(value & 0xff)}; }

// RFC 8291 section 3.4: the auth secret and the shared secret make the input
// keying material; RFC 8188 section 2.2/2.3: the header salt makes the
// content key and nonce from it.
Expected<ContentKeys> aes128gcmKeys(const QByteArray &sharedSecretBytes, const QByteArray &authSecret,
                                    const QByteArray &receiverPublic, const QByteArray &senderPublic,
                                    const QByteArray &salt) {
    // The length 14 takes the 13 visible characters plus the terminating zero byte; the same
    // pattern gives 28, 24, 23, 25 and 6 below.
    const QByteArray keyInfo = QByteArray("WebPush: info", 14) + receiverPublic + senderPublic;
    // The auth secret is the HKDF salt and the ECDH secret the input keying material, giving 32
    // bytes that feed both later derivations.
    const Expected<QByteArray> ikm = hkdf(authSecret, sharedSecretBytes, keyInfo, 32);
    if (!ikm)
        return fail(ikm.error());
    // Key and nonce come from the same material and salt and differ only in their info label: 16
    // bytes for AES-128 and 12 for the GCM nonce.
    const Expected<QByteArray> key = hkdf(salt, ikm.value(), QByteArray("Content-Encoding: aes128gcm", 28), 16);
    const Expected<QByteArray> nonce = hkdf(salt, ikm.value(), QByteArray("Content-Encoding: nonce", 24), 12);
    if (!key || !nonce)
        return fail(QStringLiteral("key derivation failed"));
    return ContentKeys{key.value(), nonce.value()};
}

// The older form: the auth secret is mixed in with its own label, and both
// public keys, with their lengths, go into the content key's context.
Expected<ContentKeys> aesgcmKeys(const QByteArray &sharedSecretBytes, const QByteArray &authSecret,
                                 const QByteArray &receiverPublic, const QByteArray &senderPublic,
                                 const QByteArray &salt) {
    // A failure here passes HKDF's own message on; later failures collapse to a general one.
    const Expected<QByteArray> ikm = hkdf(authSecret, sharedSecretBytes, QByteArray("Content-Encoding: auth", 23), 32);
    if (!ikm)
        return fail(ikm.error());
    // The context is the curve label with its zero byte, then each public key preceded by its
    // length in two big-endian bytes, receiver first.
    const QByteArray context = QByteArray("P-256", 6) + uint16Bytes(receiverPublic.size()) + receiverPublic +
                               uint16Bytes(senderPublic.size()) + senderPublic;
    const Expected<QByteArray> key = hkdf(salt, ikm.value(), QByteArray("Content-Encoding: aesgcm", 25) + context, 16);
    const Expected<QByteArray> nonce = hkdf(salt, ikm.value(), QByteArray("Content-Encoding: nonce", 24) + context, 12);
    if (!key || !nonce)
        return fail(QStringLiteral("key derivation failed"));
    return ContentKeys{key.value(), nonce.value()};
}

// Splits "a=1;b=2, c=3" into its parameters; names are compared without case.
QList<QPair<QString, QString>> headerParameters(const QString &value) {
    // Both ; and , separate parameters, so several comma-joined header values flatten into one
    // list.
    static const QRegularExpression separators(QStringLiteral("[;,]"));
    QList<QPair<QString, QString>> out;
    for (const QString &part : value.split(separators, Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(u'=');
        // Parts without '=' carry no value and are dropped.
        if (equals < 0)
            continue;
        QString parameter = part.mid(equals + 1).trimmed();
        // One pair of surrounding double quotes is removed; for example dh="abc" yields the value
        // abc, while names are lowercased and values keep their case.
        if (parameter.size() >= 2 && parameter.startsWith(u'"') && parameter.endsWith(u'"'))
            parameter = parameter.mid(1, parameter.size() - 2);
        out.append({part.left(equals).trimmed().toLower(), parameter});
    }
    return out;
}

// The last match wins; a repeated name sets *ambiguous, which is never reset here, so one flag can
// collect duplicates across several calls; ambiguous must not be null.
std::optional<QString> singleParameter(const QList<QPair<QString, QString>> &parameters, const QString &name,
                                       bool *ambiguous) {
    std::optional<QString> found;
    for (const auto &[key, value] : parameters)
        if (key == name) {
            if (found)
                *ambiguous = true;
            found = value;
        }
    return found;
}

} // namespace

Expected<QByteArray> agreeSecret(const QByteArray &ownPrivateKey, const QByteArray &ownPublicKey,
                                 const QByteArray &peerPublicKey) {
    // The own key is imported as a full key pair; separate messages tell an unusable stored key
    // apart from a bad sender key.
    const Pkey own = importKey(ownPublicKey, &ownPrivateKey);
    if (!own)
        return fail(QStringLiteral("the message keys are unusable"));
    const Pkey peer = importKey(peerPublicKey, nullptr);
    if (!peer)
        return fail(QStringLiteral("the sender key is not a P-256 public key"));
    return sharedSecret(own.get(), peer.get());
}

Expected<ContentKeys> deriveContentKeys(ContentCoding coding, const QByteArray &secret, const QByteArray &authSecret,
                                        const QByteArray &receiverPublicKey, const QByteArray &senderPublicKey,
                                        const QByteArray &salt) {
    // Any coding other than Aes128gcm takes the older derivation.
    return coding == ContentCoding::Aes128gcm
               ? aes128gcmKeys(secret, authSecret, receiverPublicKey, senderPublicKey, salt)
               : aesgcmKeys(secret, authSecret, receiverPublicKey, senderPublicKey, salt);
}

// The sequence number is XORed big-endian into the last 8 bytes of the base nonce; for example
// sequence 1 flips the lowest bit of the final byte, and 256 the lowest bit of the byte before it.
// The base must be at least 8 bytes long.
QByteArray recordNonce(const QByteArray &base, quint64 sequence) {
    QByteArray nonce = base;
    for (int i = 0; i < 8; ++i)
        nonce[nonce.size() - 1 - i] = char(quint8(nonce.at(nonce.size() - 1 - i)) ^ quint8(sequence >> (8 * i)));
    return nonce;
}

// Any missing piece fails the whole result, so a partial key set is never returned.
Expected<MessageKeys> generateMessageKeys() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key)
        return fail(QStringLiteral("No message key pair could be generated"));
    const std::optional<QByteArray> publicKey = exportPublicKey(key.get());
    const std::optional<QByteArray> privateKey = exportPrivateKey(key.get());
    const std::optional<QByteArray> auth = randomBytes(authSecretSize);
    if (!publicKey || !privateKey || !auth)
        return fail(QStringLiteral("No message key pair could be generated"));
    return MessageKeys{*privateKey, *publicKey, *auth};
}

// The base64url alphabet contains no colon, so splitting the stored line on ':' yields exactly the
// four parts written here.
QString encodeStoredMessageKeys(const MessageKeys &keys) {
    return QStringLiteral("p256:") + QString::fromLatin1(toBase64Url(keys.privateKey)) + u':' +
           QString::fromLatin1(toBase64Url(keys.publicKey)) + u':' + QString::fromLatin1(toBase64Url(keys.authSecret));
}

std::optional<MessageKeys> decodeStoredMessageKeys(const QString &text) {
    const QStringList parts = text.split(u':');
    // Rejects any other prefix or part count.
    if (parts.size() != 4 || parts[0] != QLatin1String("p256"))
        return std::nullopt;
    const std::optional<QByteArray> privateKey = fromBase64Url(parts[1].toLatin1());
    const std::optional<QByteArray> publicKey = fromBase64Url(parts[2].toLatin1());
    const std::optional<QByteArray> auth = fromBase64Url(parts[3].toLatin1());
    if (!privateKey || !publicKey || !auth)
        return std::nullopt;
    MessageKeys keys{*privateKey, *publicKey, *auth};
    // Keys that decode but do not import as a P-256 pair are treated as absent.
    if (!keys.isValid() || !importKey(keys.publicKey, &keys.privateKey))
        return std::nullopt;
    return keys;
}

QByteArray toBase64Url(const QByteArray &bytes) {
    // URL-safe alphabet without '=' padding.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> fromBase64Url(QByteArray text) {
    text = text.trimmed();
    // Padding is stripped first, so padded and unpadded input are both accepted.
    while (text.endsWith('='))
        text.chop(1);
    // A length of 4n+1 cannot come from any byte string, because one leftover character carries
    // only 6 bits.
    if (text.size() % 4 == 1)
        return std::nullopt;
    // Standard-alphabet characters are mapped to the URL alphabet, so either form decodes; padding
    // is then restored to a multiple of 4, for example "abc" becomes "abc=".
    text.replace('+', '-').replace('/', '_');
    text.append(QByteArray((4 - text.size() % 4) % 4, '='));
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

Expected<QByteArray> decryptAes128gcm(const MessageKeys &keys, const QByteArray &body) {
    if (!keys.isValid())
        return fail(QStringLiteral("the message keys are unusable"));
    if (body.size() < aes128gcmHeaderSize)
        return fail(QStringLiteral("the encrypted body is shorter than its header"));
    const QByteArray salt = body.left(saltSize);
    // The record size counts ciphertext including the tag; each record is that long except the
    // last, which may be shorter.
    const quint32 recordSize = readUint32(body, saltSize);
    const qsizetype keyIdLength = quint8(body.at(saltSize + 4));
    if (recordSize < aes128gcmMinimumRecord)
        return fail(QStringLiteral("the record size is too small"));
    // The key id must be a whole uncompressed public key; keyIdLength is compared before being
    // used as a length.
    if (keyIdLength != publicKeySize)
        return fail(QStringLiteral("the sender key has the wrong length"));
    if (body.size() < aes128gcmHeaderSize + keyIdLength)
        return fail(QStringLiteral("the encrypted body is shorter than its header"));
    const QByteArray senderPublic = body.mid(aes128gcmHeaderSize, keyIdLength);
    const QByteArray ciphertext = body.mid(aes128gcmHeaderSize + keyIdLength);
    if (ciphertext.isEmpty())
        return fail(QStringLiteral("the encrypted body has no records"));

    const Expected<QByteArray> secret = agreeSecret(keys.privateKey, keys.publicKey, senderPublic);
    if (!secret)
        return fail(secret.error());
    const Expected<ContentKeys> content =
        deriveContentKeys(ContentCoding::Aes128gcm, secret.value(), keys.authSecret, keys.publicKey, senderPublic, salt);
    if (!content)
        return fail(content.error());

    QByteArray plaintext;
    quint64 sequence = 0;
    // For example, with a 4096-byte record size and 5000 bytes of ciphertext, the records start at
    // 0 and 4096, and only the second is last.
    for (qsizetype at = 0; at < ciphertext.size(); at += recordSize, ++sequence) {
        const QByteArray record = ciphertext.mid(at, recordSize);
        const bool last = at + qsizetype(recordSize) >= ciphertext.size();
        // A record needs at least one plaintext byte beyond its tag to hold the padding delimiter.
        if (record.size() <= tagSize)
            return fail(QStringLiteral("a record is too short"));
        std::optional<QByteArray> opened = openRecord(content->key, recordNonce(content->nonce, sequence), record);
        if (!opened)
            return fail(QStringLiteral("a record does not authenticate"));
        // Padding is trailing: the delimiter (2 for the last record, 1 for
        // the others), then zeros.
        qsizetype end = opened->size();
        // Trailing zeros are padding; the last non-zero byte found walking back is the delimiter.
        while (end > 0 && opened->at(end - 1) == '\0')
            --end;
        if (end == 0)
            return fail(QStringLiteral("a record has no padding delimiter"));
        const quint8 delimiter = quint8(opened->at(end - 1));
        // A delimiter of 1 on the final record means the body ended on a record boundary that was
        // not meant to be the end.
        if (delimiter != (last ? 2 : 1))
            return fail(last && delimiter == 1 ? QStringLiteral("the encrypted body is truncated")
                                               : QStringLiteral("a record has a bad padding delimiter"));
        plaintext.append(opened->left(end - 1));
    }
    return plaintext;
}

Expected<QByteArray> decryptAesgcm(const MessageKeys &keys, const QString &cryptoKey, const QString &encryption,
                                   const QByteArray &body) {
    if (!keys.isValid())
        return fail(QStringLiteral("the message keys are unusable"));
    bool ambiguous = false;
    // One ambiguity flag serves all three lookups, so a duplicate dh, salt or rs fails the
    // message.
    const std::optional<QString> dh = singleParameter(headerParameters(cryptoKey), QStringLiteral("dh"), &ambiguous);
    const QList<QPair<QString, QString>> encryptionParameters = headerParameters(encryption);
    const std::optional<QString> saltText = singleParameter(encryptionParameters, QStringLiteral("salt"), &ambiguous);
    const std::optional<QString> rsText = singleParameter(encryptionParameters, QStringLiteral("rs"), &ambiguous);
    if (ambiguous)
        return fail(QStringLiteral("an encryption parameter is given more than once"));
    if (!dh)
        return fail(QStringLiteral("the sender key is missing"));
    if (!saltText)
        return fail(QStringLiteral("the salt is missing"));
    const std::optional<QByteArray> senderPublic = fromBase64Url(dh->toLatin1());
    if (!senderPublic || senderPublic->size() != publicKeySize)
        return fail(QStringLiteral("the sender key has the wrong length"));
    const std::optional<QByteArray> salt = fromBase64Url(saltText->toLatin1());
    if (!salt || salt->size() != saltSize)
        return fail(QStringLiteral("the salt has the wrong length"));
    // Without an rs parameter the record size is 4096.
    quint32 recordSize = 4096;
    if (rsText) {
        bool ok = false;
        recordSize = rsText->toUInt(&ok);
        if (!ok)
            return fail(QStringLiteral("the record size is unreadable"));
    }
    if (recordSize < aesgcmMinimumRecord)
        return fail(QStringLiteral("the record size is too small"));
    if (body.isEmpty())
        return fail(QStringLiteral("the encrypted body has no records"));

    const Expected<QByteArray> secret = agreeSecret(keys.privateKey, keys.publicKey, *senderPublic);
    if (!secret)
        return fail(secret.error());
    const Expected<ContentKeys> content =
        deriveContentKeys(ContentCoding::Aesgcm, secret.value(), keys.authSecret, keys.publicKey, *senderPublic, *salt);
    if (!content)
        return fail(content.error());

    // Each record is `recordSize` bytes of plaintext and its tag; a body
    // ending on a full record has lost its end.
    const qsizetype chunk = qsizetype(recordSize) + tagSize;
    // For example, a body of exactly two full chunks fails here, while two chunks plus 30 bytes
    // decode as three records; a body shorter than one chunk is a single short record.
    if (body.size() % chunk == 0)
        return fail(QStringLiteral("the encrypted body is truncated"));
    QByteArray plaintext;
    quint64 sequence = 0;
    for (qsizetype at = 0; at < body.size(); at += chunk, ++sequence) {
        const QByteArray record = body.mid(at, chunk);
        // The two padding-length bytes must follow the tag's worth of room, so each opened record
        // has at least 2 bytes.
        if (record.size() < tagSize + 2)
            return fail(QStringLiteral("a record is too short"));
        std::optional<QByteArray> opened = openRecord(content->key, recordNonce(content->nonce, sequence), record);
        if (!opened)
            return fail(QStringLiteral("a record does not authenticate"));
        // Padding leads: its length in two bytes, then that many zeros.
        const qsizetype padding = (qsizetype(quint8(opened->at(0))) << 8) | quint8(opened->at(1));
        if (padding > opened->size() - 2)
            return fail(QStringLiteral("a record has a bad padding length"));
        for (qsizetype i = 2; i < 2 + padding; ++i)
            if (opened->at(i) != '\0')
                return fail(QStringLiteral("a record has bad padding"));
        plaintext.append(opened->mid(2 + padding));
    }
    return plaintext;
}

// Returns nullopt when the message is not encrypted and should stay plain, and an Expected holding
// either the plaintext or an error when it is.
std::optional<Expected<QByteArray>> decryptMessagePayload(const MessageKeys *keys,
                                                          const QList<QPair<QString, QString>> &appData,
                                                          const QByteArray &rawData) {
    std::optional<QString> contentEncoding, cryptoKey, encryption, googRawData;
    // If a key appears more than once, its last value is kept.
    for (const auto &[key, value] : appData) {
        if (key == QLatin1String("content-encoding"))
            contentEncoding = value;
        else if (key == QLatin1String("crypto-key"))
            cryptoKey = value;
        else if (key == QLatin1String("encryption"))
            encryption = value;
        else if (key == QLatin1String("_googRawData"))
            googRawData = value;
    }
    // The coding name is matched after trimming and without case; aes128gcm takes precedence when
    // both forms' parameters are present.
    const bool aes128gcm = contentEncoding && contentEncoding->trimmed().compare(QLatin1String("aes128gcm"), Qt::CaseInsensitive) == 0;
    // The older form is recognised by both of its parameters; data that
    // merely has a key of one of those names stays plain.
    const bool aesgcm = !aes128gcm && cryptoKey && encryption;
    // A content encoding that is named but unrecognised is an error, not a plain message.
    if (!aes128gcm && !aesgcm) {
        if (contentEncoding)
            return Expected<QByteArray>(fail(QStringLiteral("the content encoding is not supported")));
        return std::nullopt;
    }
    // The body travels as raw bytes; some deliveries carry it base64-encoded
    // in the data instead.
    QByteArray body = rawData;
    // The fallback is decoded with the standard base64 alphabet; a decoding failure leaves the
    // body empty, which is reported as missing below.
    if (body.isEmpty() && googRawData) {
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(googRawData->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            body = decoded.decoded;
    }
    // Keys are required only once encryption is established, so plain messages pass without them.
    if (!keys)
        return Expected<QByteArray>(fail(QStringLiteral("no message keys are available")));
    if (body.isEmpty())
        return Expected<QByteArray>(fail(QStringLiteral("the encrypted body is missing")));
    if (aes128gcm)
        return decryptAes128gcm(*keys, body);
    return decryptAesgcm(*keys, *cryptoKey, *encryption, body);
}

} // namespace pexal::push
