/*
 * Encrypts push payloads on the sender's side in two content codings. Both entry points first call
 * startSealing, which checks the auth secret and salt lengths, uses or generates a sender P-256
 * key pair, agrees a shared secret with the receiver's public key and derives a content key and
 * base nonce. They then cut the plaintext into records, each sealed by sealRecord with AES-128-GCM
 * under a nonce made from the base nonce and the record's sequence number. encryptAes128gcm
 * returns one body whose header carries the salt, record size and sender key, while encryptAesgcm
 * returns bare records and puts the sender key and salt into two header strings.
 */
#include "demo/server/push_message_sealer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace pexal::push {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL takes unsigned char pointers; the non-const overload goes through data(), which detaches
// a shared array before OpenSSL writes into it.
const unsigned char *bytes(const QByteArray &data) { return reinterpret_cast<const unsigned char *>(data.constData()); }
unsigned char *bytes(QByteArray &data) { return reinterpret_cast<unsigned char *>(data.data()); }

// An empty array marks a RAND_bytes failure; startSealing then refuses it as a salt of the wrong
// length, so the caller sees that error rather than a separate one.
QByteArray randomSalt() {
    QByteArray out(saltSize, Qt::Uninitialized);
    return RAND_bytes(bytes(out), int(out.size())) == 1 ? out : QByteArray();
}

// AES-128-GCM over one record; the tag follows the ciphertext.
std::optional<QByteArray> sealRecord(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext) {
    // The deleter frees the context on every return path, including each early failure below.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // GCM output is as long as its input, so the extra room is never filled; the buffer is cut to
    // the bytes actually written before the tag is appended.
    QByteArray out(plaintext.size() + tagSize + 16, Qt::Uninitialized);
    int written = 0, finished = 0;
    // The cipher is chosen first with no key or nonce, so that the nonce length can be set before
    // the key and nonce are supplied in the second init call.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(out), &written, bytes(plaintext), int(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &finished) != 1)
        return std::nullopt;
    QByteArray tag(tagSize, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tagSize), bytes(tag)) != 1)
        return std::nullopt;
    // Each sealed record is therefore the plaintext length plus tagSize bytes.
    out.truncate(written + finished);
    return out + tag;
}

// The sender's key pair (the given one, or a fresh one), the content keys
// it shares with the receiver, and the salt they were made with.
struct Sealing {
    QByteArray senderPublicKey;
    ContentKeys content;
};

// sender is a copy, so replacing an empty pair with a fresh one leaves the caller's options
// unchanged.
Expected<Sealing> startSealing(ContentCoding coding, const QByteArray &receiverPublicKey, const QByteArray &authSecret,
                               SenderKeys sender, const QByteArray &salt) {
    if (authSecret.size() != authSecretSize)
        return fail(QStringLiteral("the receiver keys are unusable"));
    if (salt.size() != saltSize)
        return fail(QStringLiteral("the salt has the wrong length"));
    // Only the private key is tested: when it is empty, any public key the caller gave is
    // discarded along with it.
    if (sender.privateKey.isEmpty()) {
        const Expected<MessageKeys> fresh = generateMessageKeys();
        if (!fresh)
            return fail(QStringLiteral("no key pair could be generated"));
        sender = {fresh->privateKey, fresh->publicKey};
    }
    // agreeSecret's "message keys are unusable" error is read as a bad sender pair; every other
    // failure is reported as unusable receiver keys.
    const Expected<QByteArray> secret = agreeSecret(sender.privateKey, sender.publicKey, receiverPublicKey);
    if (!secret)
        return fail(secret.error() == QLatin1String("the message keys are unusable")
                        ? QStringLiteral("the sender key is not a P-256 key pair")
                        : QStringLiteral("the receiver keys are unusable"));
    const Expected<ContentKeys> content =
        deriveContentKeys(coding, secret.value(), authSecret, receiverPublicKey, sender.publicKey, salt);
    if (!content)
        return fail(content.error());
    return Sealing{sender.publicKey, content.value()};
}

} // namespace

Expected<QByteArray> encryptAes128gcm(const QByteArray &receiverPublicKey, const QByteArray &authSecret,
                                      const QByteArray &plaintext, const Aes128gcmOptions &options) {
    if (options.recordSize < aes128gcmMinimumRecord)
        return fail(QStringLiteral("the record size is too small"));
    const QByteArray salt = options.salt.isEmpty() ? randomSalt() : options.salt;
    const Expected<Sealing> sealing =
        startSealing(ContentCoding::Aes128gcm, receiverPublicKey, authSecret, options.sender, salt);
    if (!sealing)
        return fail(sealing.error());

    // Header: salt | record size (32-bit big-endian) | key id length | key id.
    QByteArray body = salt;
    // Big-endian, most significant byte first: the default 4096 is written as the bytes 00 00 10
    // 00.
    for (int shift = 24; shift >= 0; shift -= 8)
        body.append(char((options.recordSize >> shift) & 0xff));
    body.append(char(publicKeySize));
    body.append(sealing->senderPublicKey);
    // The 1 is the delimiter byte, so a full record is perRecord + 1 + tagSize, exactly recordSize
    // once sealed.
    const qsizetype perRecord = qsizetype(options.recordSize) - tagSize - 1;
    quint64 sequence = 0;
    qsizetype at = 0;
    // A do-while, so an empty plaintext still yields one record holding only the 0x02 delimiter.
    // With perRecord 10 and 25 bytes, records start at 0, 10 and 20 and only the third (20 + 10 ≥
    // 25) is last; with 20 bytes there are two records, the second last.
    do {
        const bool last = at + perRecord >= plaintext.size();
        QByteArray record = plaintext.mid(at, perRecord);
        record.append(last ? '\x02' : '\x01');
        const std::optional<QByteArray> sealed =
            sealRecord(sealing->content.key, recordNonce(sealing->content.nonce, sequence), record);
        if (!sealed)
            return fail(QStringLiteral("encryption failed"));
        body.append(*sealed);
        at += perRecord;
        ++sequence;
    } while (at < plaintext.size());
    return body;
}

Expected<AesgcmMessage> encryptAesgcm(const QByteArray &receiverPublicKey, const QByteArray &authSecret,
                                      const QByteArray &plaintext, quint32 recordSize) {
    if (recordSize < aesgcmMinimumRecord)
        return fail(QStringLiteral("the record size is too small"));
    // Unlike encryptAes128gcm, the salt and sender key pair are always fresh here; the caller
    // cannot choose them.
    const QByteArray salt = randomSalt();
    const Expected<Sealing> sealing = startSealing(ContentCoding::Aesgcm, receiverPublicKey, authSecret, {}, salt);
    if (!sealing)
        return fail(sealing.error());

    AesgcmMessage message;
    message.cryptoKey = QStringLiteral("dh=") + QString::fromLatin1(toBase64Url(sealing->senderPublicKey));
    message.encryption = QStringLiteral("salt=%1;rs=%2").arg(QString::fromLatin1(toBase64Url(salt))).arg(recordSize);
    // Every record but the last is full; a plaintext that ends on a record
    // boundary gets an empty last record.
    const qsizetype perRecord = qsizetype(recordSize) - 2;
    quint64 sequence = 0;
    // The two zero bytes prefixed to each record count toward recordSize, which is why perRecord
    // is recordSize − 2. With recordSize 10 and 16 bytes of text, records 0 and 1 are full and the
    // loop goes on; record 2 holds only the two zero bytes, is shorter than 10, and ends it.
    for (qsizetype at = 0;; at += perRecord, ++sequence) {
        const QByteArray record = QByteArray(2, '\0') + plaintext.mid(at, perRecord);
        const std::optional<QByteArray> sealed =
            sealRecord(sealing->content.key, recordNonce(sealing->content.nonce, sequence), record);
        if (!sealed)
            return fail(QStringLiteral("encryption failed"));
        message.body.append(*sealed);
        if (record.size() < qsizetype(recordSize))
            break;
    }
    return message;
}

} // namespace pexal::push
