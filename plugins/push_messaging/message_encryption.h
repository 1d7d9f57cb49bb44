#pragma once

// End-to-end encryption of push payloads (Web Push message encryption): the
// receiver's P-256 key pair and auth secret, and the "aes128gcm" content
// coding with its older "aesgcm" form. The client only decrypts; the
// sender's side lives with the loopback stand-in (demo/server).
//
// Failures never carry key material or payload bytes: their texts are fixed
// descriptions fit for a diagnostics line.

#include "runtime/expected.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace pexal::push {

// The receiver's keys. The private key and auth secret are secrets of the
// device; only the public key and auth secret are given to the service.
struct MessageKeys {
    QByteArray privateKey; // 32-byte P-256 scalar
    QByteArray publicKey;  // 65-byte uncompressed point (0x04 || X || Y)
    QByteArray authSecret; // 16 random bytes
    bool isValid() const { return privateKey.size() == 32 && publicKey.size() == 65 && authSecret.size() == 16; }
};

Expected<MessageKeys> generateMessageKeys();
// The text kept in the credential store, and back. Nullopt for a text that
// does not hold a usable key pair.
QString encodeStoredMessageKeys(const MessageKeys &keys);
std::optional<MessageKeys> decodeStoredMessageKeys(const QString &text);

// base64url without padding; decoding also takes the padded and the standard
// alphabet, as senders differ.
QByteArray toBase64Url(const QByteArray &bytes);
std::optional<QByteArray> fromBase64Url(QByteArray text);

// An "aes128gcm" body: salt | record size | key id length | sender key |
// records.
Expected<QByteArray> decryptAes128gcm(const MessageKeys &keys, const QByteArray &body);
// An "aesgcm" body with its "crypto-key" (dh=...) and "encryption"
// (salt=...; rs=...) parameters.
Expected<QByteArray> decryptAesgcm(const MessageKeys &keys, const QString &cryptoKey, const QString &encryption,
                                   const QByteArray &body);

// The payload of a data message, when its data says it is encrypted:
// nullopt for a plain message, the plaintext, or why it cannot be read.
std::optional<Expected<QByteArray>> decryptMessagePayload(const MessageKeys *keys,
                                                          const QList<QPair<QString, QString>> &appData,
                                                          const QByteArray &rawData);

// ---- What sender and receiver both derive ----

enum class ContentCoding { Aes128gcm, Aesgcm };

inline constexpr qsizetype tagSize = 16;        // AES-GCM tag after each record
inline constexpr qsizetype saltSize = 16;       // per message
inline constexpr qsizetype publicKeySize = 65;  // uncompressed P-256 point
inline constexpr qsizetype authSecretSize = 16;
// A record holds at least its tag and its padding delimiter.
inline constexpr quint32 aes128gcmMinimumRecord = tagSize + 2;
// The older form starts each record with a two-byte padding length.
inline constexpr quint32 aesgcmMinimumRecord = 3;

struct ContentKeys {
    QByteArray key;   // 16 bytes, AES-128-GCM
    QByteArray nonce; // 12 bytes, the nonce of the first record
};

// The ECDH secret of an own P-256 key pair (private scalar, public point) and
// a peer's public point; fails when either key is not on the curve.
Expected<QByteArray> agreeSecret(const QByteArray &ownPrivateKey, const QByteArray &ownPublicKey,
                                 const QByteArray &peerPublicKey);
// The content key and nonce of one message in the given coding.
Expected<ContentKeys> deriveContentKeys(ContentCoding coding, const QByteArray &secret, const QByteArray &authSecret,
                                        const QByteArray &receiverPublicKey, const QByteArray &senderPublicKey,
                                        const QByteArray &salt);
// The nonce of record `sequence`: the first record's nonce with the sequence
// number xor'ed into its last eight bytes.
QByteArray recordNonce(const QByteArray &base, quint64 sequence);

} // namespace pexal::push
