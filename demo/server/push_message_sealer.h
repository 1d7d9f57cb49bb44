#pragma once

// The sender's side of push payload encryption: what the service passes on
// when an application server encrypts a message to a device's keys. The
// loopback stand-in and the tests seal messages with it; the client only
// opens them (plugins/push_messaging/message_encryption.h).

#include "plugins/push_messaging/message_encryption.h"

namespace pexal::push {

struct SenderKeys {
    QByteArray privateKey; // 32 bytes; a fresh pair when empty
    QByteArray publicKey;  // 65 bytes
};

struct Aes128gcmOptions {
    SenderKeys sender;
    QByteArray salt; // 16 bytes; random when empty
    quint32 recordSize = 4096;
};
// An "aes128gcm" body of one or more records, the plaintext padded only by
// its delimiters.
Expected<QByteArray> encryptAes128gcm(const QByteArray &receiverPublicKey, const QByteArray &authSecret,
                                      const QByteArray &plaintext, const Aes128gcmOptions &options = {});

struct AesgcmMessage {
    QByteArray body;
    QString cryptoKey;  // "dh=<sender key>"
    QString encryption; // "salt=<salt>;rs=<record size>"
};
Expected<AesgcmMessage> encryptAesgcm(const QByteArray &receiverPublicKey, const QByteArray &authSecret,
                                      const QByteArray &plaintext, quint32 recordSize = 4096);

} // namespace pexal::push
