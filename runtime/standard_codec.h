#pragma once

// The compact binary value format spoken on the host channel, and the method
// call / result envelopes built on it.
//
// Value layout: one type byte, then the payload. Sizes are one byte below 254,
// else 254 followed by a uint16, else 255 followed by a uint32. Everything is
// little-endian. A float64 is padded with zero bytes so that its eight bytes
// start at a multiple of 8 counted from the start of the whole message.
//
//   0 null   1 true   2 false   3 int32   4 int64   6 float64
//   7 UTF-8 string   8 bytes   12 list   13 map (string keys here)

#include "runtime/expected.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace pexal {

class StandardMessageCodec final {
public:
    enum Type : quint8 {
        Null = 0,
        True = 1,
        False = 2,
        Int32 = 3,
        Int64 = 4,
        Float64 = 6,
        String = 7,
        Bytes = 8,
        List = 12,
        Map = 13,
    };

    // Deepest nesting of lists and maps accepted on decoding; keeps a hostile
    // message of nested empty lists from exhausting the stack.
    static constexpr int kMaxDepth = 256;

    // Accepts an invalid QVariant or std::nullptr_t (null), bool, any integer
    // type that fits in 64 bits signed (int32 when it fits), float and double,
    // QString, QByteArray, QVariantList, QStringList, QVariantMap and
    // QVariantHash. Anything else is a failure naming the type.
    static Expected<QByteArray> encode(const QVariant &value);

    // The one value that fills `message` exactly. Truncated input, unknown
    // type bytes, invalid UTF-8, non-string map keys and trailing bytes fail.
    // Integers decode as int (int32) or qlonglong (int64), strings as QString,
    // bytes as QByteArray, lists as QVariantList, maps as QVariantMap and
    // null as an invalid QVariant.
    static Expected<QVariant> decode(const QByteArray &message);

    // Building blocks for envelopes that put several values in one message:
    // alignment of doubles is always counted from the start of `buffer`.
    static Expected<void> writeValue(QByteArray &buffer, const QVariant &value);
    static Expected<QVariant> readValue(const QByteArray &buffer, qsizetype &position);
};

// A method call: the method's name and one argument value (often a list or map).
struct MethodCall {
    QString method;
    QVariant arguments;
};

// What a method call produced: a value, an error, or "nobody handles this".
class MethodResult final {
public:
    enum class Kind { Success, Error, NotImplemented };

    MethodResult() = default; // success with null
    static MethodResult success(QVariant value = {});
    // A null `message` travels as null, any other text as a string.
    static MethodResult error(QString code, QString message = {}, QVariant details = {});
    static MethodResult notImplemented();

    Kind kind() const { return m_kind; }
    bool isSuccess() const { return m_kind == Kind::Success; }
    bool isError() const { return m_kind == Kind::Error; }
    bool isNotImplemented() const { return m_kind == Kind::NotImplemented; }

    // The success value (null otherwise).
    const QVariant &value() const { return m_value; }
    const QString &errorCode() const { return m_errorCode; }
    const QString &errorMessage() const { return m_errorMessage; }
    const QVariant &errorDetails() const { return m_value; }

private:
    Kind m_kind = Kind::Success;
    QVariant m_value; // success value or error details
    QString m_errorCode;
    QString m_errorMessage;
};

// Method calls and result envelopes over StandardMessageCodec.
//
//   call:     name (string) + arguments
//   success:  byte 0 + value
//   error:    byte 1 + code (string) + message (string or null) + details
//   an empty reply means the other side does not implement the method.
class StandardMethodCodec final {
public:
    static Expected<QByteArray> encodeMethodCall(const MethodCall &call);
    static Expected<MethodCall> decodeMethodCall(const QByteArray &message);

    static Expected<QByteArray> encodeSuccessEnvelope(const QVariant &value);
    static Expected<QByteArray> encodeErrorEnvelope(const QString &code, const QString &message,
                                                    const QVariant &details);
    // Success and error become envelopes; not implemented becomes the empty reply.
    static Expected<QByteArray> encodeResult(const MethodResult &result);
    static Expected<MethodResult> decodeEnvelope(const QByteArray &reply);
};

} // namespace pexal
