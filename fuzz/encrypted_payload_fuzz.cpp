// Encrypted push payloads as they arrive from the network. The first byte
// picks what the rest is:
//   0  an "aes128gcm" body for a fixed receiver key pair;
//   1  a plaintext and record size: encrypted to the fixed keys, it must
//      decrypt to itself;
//   2  the older form: its "crypto-key" and "encryption" parameters and the
//      body, separated by newlines;
//   3  the data of a message (key=value lines) and its raw data after an
//      empty line, through the decision which form a message uses.
// No input may crash; every failure names its reason.

#include "fuzz_support.h"

#include "demo/server/push_message_sealer.h"
#include "plugins/push_messaging/message_encryption.h"

using namespace pexal;
using namespace pexal::push;

namespace {

// RFC 8291 Appendix A's receiver.
const MessageKeys &receiver() {
    static const MessageKeys keys{
        fromBase64Url("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94").value_or(QByteArray()),
        fromBase64Url("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4")
            .value_or(QByteArray()),
        fromBase64Url("BTBZMqHH6r4Tts7J_aSIgg").value_or(QByteArray())};
    return keys;
}

void checkFailure(const Expected<QByteArray> &outcome) {
    if (!outcome)
        FUZZ_CHECK(!outcome.error().isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray input = fuzz::bytes(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        checkFailure(decryptAes128gcm(receiver(), input));
        break;
    case 1: {
        if (input.size() < 2 || input.size() > 4096)
            return 0;
        const quint32 recordSize = 18 + (quint8(input.at(0)) << 8 | quint8(input.at(1))) % 200;
        const QByteArray plaintext = input.mid(2);
        Aes128gcmOptions options;
        options.recordSize = recordSize;
        const Expected<QByteArray> body = encryptAes128gcm(receiver().publicKey, receiver().authSecret, plaintext, options);
        FUZZ_CHECK_MSG(body.ok(), body.error());
        const Expected<QByteArray> opened = decryptAes128gcm(receiver(), body.value());
        FUZZ_CHECK_MSG(opened.ok(), opened.error());
        FUZZ_CHECK(opened.value() == plaintext);
        const Expected<AesgcmMessage> older = encryptAesgcm(receiver().publicKey, receiver().authSecret, plaintext, recordSize);
        FUZZ_CHECK_MSG(older.ok(), older.error());
        const Expected<QByteArray> openedOlder = decryptAesgcm(receiver(), older->cryptoKey, older->encryption, older->body);
        FUZZ_CHECK_MSG(openedOlder.ok(), openedOlder.error());
        FUZZ_CHECK(openedOlder.value() == plaintext);
        break;
    }
    case 2: {
        const QList<QByteArray> parts = input.split('\n');
        if (parts.size() < 3)
            return 0;
        const QByteArray body = input.mid(parts[0].size() + parts[1].size() + 2);
        checkFailure(decryptAesgcm(receiver(), QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]), body));
        break;
    }
    case 3: {
        const qsizetype split = input.indexOf("\n\n");
        const QByteArray head = split < 0 ? input : input.left(split);
        const QByteArray raw = split < 0 ? QByteArray() : input.mid(split + 2);
        QList<QPair<QString, QString>> appData;
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (equals > 0)
                appData.append({QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1))});
        }
        const std::optional<Expected<QByteArray>> payload = decryptMessagePayload(&receiver(), appData, raw);
        if (payload)
            checkFailure(*payload);
        break;
    }
    }
    return 0;
}
