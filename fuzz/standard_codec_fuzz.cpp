// The standard codec's decoders. A message that decodes re-encodes, and the
// re-encoded form is a fixed point: decoding and encoding it again gives the
// same bytes (the first encoding may differ from the input: a size written
// in more bytes than needed, a map's repeated key, nonzero padding).

#include "fuzz_support.h"

#include "runtime/standard_codec.h"

using namespace pexal;

namespace {

QString hex(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' '));
}

void checkValue(const QByteArray &message) {
    const Expected<QVariant> value = StandardMessageCodec::decode(message);
    if (!value) {
        FUZZ_CHECK(!value.error().isEmpty());
        return;
    }
    const Expected<QByteArray> encoded = StandardMessageCodec::encode(*value);
    FUZZ_CHECK_MSG(encoded.ok(), encoded.error() + QStringLiteral("\n") + hex(message));
    const Expected<QVariant> decoded = StandardMessageCodec::decode(*encoded);
    FUZZ_CHECK_MSG(decoded.ok(), decoded.error() + QStringLiteral("\n") + hex(*encoded));
    const Expected<QByteArray> reencoded = StandardMessageCodec::encode(*decoded);
    FUZZ_CHECK(reencoded.ok());
    FUZZ_CHECK_MSG(*reencoded == *encoded, hex(*encoded) + QStringLiteral("\nbecame\n") + hex(*reencoded));
}

void checkMethodCall(const QByteArray &message) {
    const Expected<MethodCall> call = StandardMethodCodec::decodeMethodCall(message);
    if (!call)
        return;
    const Expected<QByteArray> encoded = StandardMethodCodec::encodeMethodCall(*call);
    FUZZ_CHECK_MSG(encoded.ok(), encoded.error());
    const Expected<MethodCall> decoded = StandardMethodCodec::decodeMethodCall(*encoded);
    FUZZ_CHECK_MSG(decoded.ok(), decoded.error() + QStringLiteral("\n") + hex(*encoded));
    FUZZ_CHECK(decoded->method == call->method);
    const Expected<QByteArray> reencoded = StandardMethodCodec::encodeMethodCall(*decoded);
    FUZZ_CHECK(reencoded.ok() && *reencoded == *encoded);
}

void checkEnvelope(const QByteArray &message) {
    const Expected<MethodResult> result = StandardMethodCodec::decodeEnvelope(message);
    if (!result)
        return;
    const Expected<QByteArray> encoded = StandardMethodCodec::encodeResult(*result);
    FUZZ_CHECK_MSG(encoded.ok(), encoded.error());
    const Expected<MethodResult> decoded = StandardMethodCodec::decodeEnvelope(*encoded);
    FUZZ_CHECK_MSG(decoded.ok(), decoded.error() + QStringLiteral("\n") + hex(*encoded));
    FUZZ_CHECK(decoded->kind() == result->kind());
    FUZZ_CHECK(decoded->errorCode() == result->errorCode());
    FUZZ_CHECK(decoded->errorMessage().isNull() == result->errorMessage().isNull());
    const Expected<QByteArray> reencoded = StandardMethodCodec::encodeResult(*decoded);
    FUZZ_CHECK(reencoded.ok() && *reencoded == *encoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray message = fuzz::bytes(data, size);
    checkValue(message);
    checkMethodCall(message);
    checkEnvelope(message);
    return 0;
}
