/*
 * Turns QVariant values into the compact binary format and back, and builds method calls and
 * result envelopes out of several such values. Encoding appends to a caller's QByteArray:
 * writeValue picks a type byte by metatype and recurses through lists and maps, using the small
 * write helpers for size prefixes, blobs, integers and doubles. Decoding goes through Reader,
 * which keeps a byte offset into a borrowed buffer and checks the remaining length before every
 * read, so bad input becomes a Failure instead of an overread. encode/decode handle one whole
 * message, while the method codec chains writeValue/readValue on one buffer so double padding is
 * counted from the envelope's first byte.
 */
#include "runtime/standard_codec.h"

#include <QStringDecoder>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtEndian>
#include <bit>
#include <cstring>
#include <limits>

namespace pexal {

namespace {

using Type = StandardMessageCodec::Type;

// Sizes below 254 are written as one byte; these two values are reserved to announce a following
// uint16 or uint32 length.
constexpr quint32 kTwoByteSizeMarker = 254;
constexpr quint32 kFourByteSizeMarker = 255;

void writeByte(QByteArray &buffer, quint8 byte) {
    buffer.append(static_cast<char>(byte));
}

template <typename T> void writeLittleEndian(QByteArray &buffer, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    buffer.append(bytes, sizeof(T));
}

// Example: size 253 is the single byte 253; size 254 is the marker 254 then FE 00 (three bytes in
// all); size 70000 is 255 then four little-endian bytes. Negative sizes and sizes above the uint32
// maximum fail.
Expected<void> writeSize(QByteArray &buffer, qsizetype size) {
    if (size < 0 || static_cast<quint64>(size) > std::numeric_limits<quint32>::max())
        return fail(QStringLiteral("size %1 does not fit the format").arg(size));
    // Strictly below 254, since a single byte 254 or 255 would be read back as a marker.
    if (size < static_cast<qsizetype>(kTwoByteSizeMarker)) {
        writeByte(buffer, static_cast<quint8>(size));
    } else if (size <= 0xffff) {
        writeByte(buffer, kTwoByteSizeMarker);
        writeLittleEndian<quint16>(buffer, static_cast<quint16>(size));
    } else {
        writeByte(buffer, kFourByteSizeMarker);
        writeLittleEndian<quint32>(buffer, static_cast<quint32>(size));
    }
    return {};
}

// Layout shared by strings, byte arrays and map keys: type byte, size prefix, then the raw bytes.
Expected<void> writeBlob(QByteArray &buffer, Type type, const QByteArray &bytes) {
    writeByte(buffer, type);
    if (auto sized = writeSize(buffer, bytes.size()); !sized)
        return sized;
    buffer.append(bytes);
    return {};
}

// Picks the narrowest form: 5 becomes type 3 plus four bytes, 3000000000 becomes type 4 plus eight
// bytes. The reader turns these back into int and qlonglong, so the decoded QVariant type follows
// the wire width, not the encoded type.
void writeInteger(QByteArray &buffer, qint64 value) {
    if (value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max()) {
        writeByte(buffer, Type::Int32);
        writeLittleEndian<qint32>(buffer, static_cast<qint32>(value));
    } else {
        writeByte(buffer, Type::Int64);
        writeLittleEndian<qint64>(buffer, value);
    }
}

// Padding is counted from the start of the whole buffer, after the type byte. Example: a buffer of
// 3 bytes grows to 4 with the type byte, gets 4 zero bytes, and the value lands at 8; at 7 bytes
// the type byte reaches 8 and no padding is added. Reader::align(8) mirrors this.
void writeDouble(QByteArray &buffer, double value) {
    writeByte(buffer, Type::Float64);
    // Pad so the eight bytes start on a multiple of 8 from the message start.
    while (buffer.size() % 8 != 0)
        writeByte(buffer, 0);
    // bit_cast keeps the exact bit pattern, so -0.0 and NaN payloads survive the round trip.
    writeLittleEndian<quint64>(buffer, std::bit_cast<quint64>(value));
}

// Reads from a message without ever going past its end; every failure names
// the byte offset so a bad message can be found in a log.
class Reader final {
public:
    // Holds a reference, so the buffer must outlive the Reader; the position starts at the
    // caller's offset, not necessarily 0.
    Reader(const QByteArray &buffer, qsizetype position) : m_buffer(buffer), m_position(position) {}

    qsizetype position() const { return m_position; }

    Failure truncated() const {
        return fail(
            QStringLiteral("message truncated at byte %1 of %2").arg(m_position).arg(m_buffer.size()));
    }

    // The position range is checked first so the subtraction cannot go negative, and the
    // comparison is done in 64-bit unsigned so a count of up to 2^32 from a size prefix (or twice
    // that for maps) cannot overflow.
    bool has(quint64 count) const {
        return m_position >= 0 && m_position <= m_buffer.size() &&
               count <= static_cast<quint64>(m_buffer.size() - m_position);
    }

    // The position moves only when a byte is actually read.
    std::optional<quint8> byte() {
        if (!has(1))
            return std::nullopt;
        return static_cast<quint8>(m_buffer.at(m_position++));
    }

    // Reads from the raw data at any offset, with no alignment needed; on too few bytes the
    // position stays put.
    template <typename T> std::optional<T> littleEndian() {
        if (!has(sizeof(T)))
            return std::nullopt;
        const T value = qFromLittleEndian<T>(m_buffer.constData() + m_position);
        m_position += sizeof(T);
        return value;
    }

    // Inverse of writeSize. Example: FE 10 27 reads as 10000. The marker form is accepted even for
    // small values, so FE 05 00 reads as 5.
    std::optional<quint32> size() {
        const auto first = byte();
        if (!first)
            return std::nullopt;
        if (*first < kTwoByteSizeMarker)
            return *first;
        if (*first == kTwoByteSizeMarker) {
            const auto size = littleEndian<quint16>();
            return size ? std::optional<quint32>(*size) : std::nullopt;
        }
        // The first byte can only be 255 here, announcing a uint32.
        return littleEndian<quint32>();
    }

    // The has() check bounds count by the remaining bytes, so the cast to qsizetype cannot lose
    // value.
    std::optional<QByteArray> bytes(quint64 count) {
        if (!has(count))
            return std::nullopt;
        QByteArray out(m_buffer.constData() + m_position, static_cast<qsizetype>(count));
        m_position += static_cast<qsizetype>(count);
        return out;
    }

    // Example: at position 5 with alignment 8, padding is (8 - 5) % 8 = 3 and the position becomes
    // 8; at position 8 the padding is 0. The skipped bytes are not checked for being zero.
    bool align(int alignment) {
        const qsizetype padding = (alignment - m_position % alignment) % alignment;
        if (!has(static_cast<quint64>(padding)))
            return false;
        m_position += padding;
        return true;
    }

    // Reads a size prefix and that many bytes, then decodes them as UTF-8 with a stateless decoder
    // so no state carries over between strings.
    Expected<QString> string() {
        const auto length = size();
        if (!length)
            return truncated();
        // Offset of the text bytes, after the size prefix, used to locate invalid UTF-8 in the
        // error.
        const qsizetype start = m_position;
        const auto raw = bytes(*length);
        if (!raw)
            return truncated();
        // Keep a leading U+FEFF: it is part of the text, not a marker to strip.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString text = decoder.decode(*raw);
        if (decoder.hasError())
            return fail(QStringLiteral("invalid UTF-8 in the string at byte %1").arg(start));
        // An empty string is still a string, unlike null: keep the two apart.
        if (text.isNull())
            text = QStringLiteral("");
        return text;
    }

    // depth counts the lists and maps enclosing this value (0 at the top); start is the offset of
    // the type byte, used in error messages.
    Expected<QVariant> value(int depth) {
        const qsizetype start = m_position;
        const auto type = byte();
        if (!type)
            return truncated();
        switch (*type) {
        case Type::Null:
            return QVariant();
        case Type::True:
            return QVariant(true);
        case Type::False:
            return QVariant(false);
        // Type 3 yields an int QVariant and type 4 a qlonglong one, matching writeInteger's
        // choice.
        case Type::Int32: {
            const auto v = littleEndian<qint32>();
            if (!v)
                return truncated();
            return QVariant(static_cast<int>(*v));
        }
        case Type::Int64: {
            const auto v = littleEndian<qint64>();
            if (!v)
                return truncated();
            return QVariant(static_cast<qlonglong>(*v));
        }
        // Skips the padding writeDouble inserted; padding that would run past the end counts as
        // truncation.
        case Type::Float64: {
            if (!align(8))
                return truncated();
            const auto bits = littleEndian<quint64>();
            if (!bits)
                return truncated();
            return QVariant(std::bit_cast<double>(*bits));
        }
        // The string error already carries its offset, so it is passed on unchanged.
        case Type::String: {
            auto text = string();
            if (!text)
                return fail(text.error());
            return QVariant(std::move(text).value());
        }
        case Type::Bytes: {
            const auto length = size();
            if (!length)
                return truncated();
            auto raw = bytes(*length);
            if (!raw)
                return truncated();
            return QVariant(*raw);
        }
        // A list or map at depth 256 is refused, so at most 256 nested containers are accepted:
        // the top one at depth 0 through one at depth 255.
        case Type::List: {
            if (depth >= StandardMessageCodec::kMaxDepth)
                return fail(QStringLiteral("nesting deeper than %1 at byte %2")
                                .arg(StandardMessageCodec::kMaxDepth)
                                .arg(start));
            const auto count = size();
            // Every element takes at least one byte: a count beyond what is
            // left is a lie, caught before reserving memory for it.
            if (!count || !has(*count))
                return truncated();
            QVariantList list;
            // Reserving is bounded because the count was checked against the remaining bytes just
            // above.
            list.reserve(static_cast<qsizetype>(*count));
            for (quint32 i = 0; i < *count; ++i) {
                auto element = value(depth + 1);
                if (!element)
                    return element;
                list.append(std::move(element).value());
            }
            return QVariant(list);
        }
        case Type::Map: {
            if (depth >= StandardMessageCodec::kMaxDepth)
                return fail(QStringLiteral("nesting deeper than %1 at byte %2")
                                .arg(StandardMessageCodec::kMaxDepth)
                                .arg(start));
            const auto count = size();
            // Each entry needs at least a key type byte and more, so twice the count must remain;
            // the multiplication is done in 64 bits so a count near the uint32 maximum cannot
            // wrap.
            if (!count || !has(static_cast<quint64>(*count) * 2))
                return truncated();
            QVariantMap map;
            for (quint32 i = 0; i < *count; ++i) {
                const qsizetype keyStart = m_position;
                const auto keyType = byte();
                if (!keyType)
                    return truncated();
                // Keys must carry the string type byte; string() then reads the key's size and
                // text after it.
                if (*keyType != Type::String)
                    return fail(QStringLiteral("map key at byte %1 is not a string").arg(keyStart));
                auto key = string();
                if (!key)
                    return fail(key.error());
                auto element = value(depth + 1);
                if (!element)
                    return element;
                // QMap::insert replaces an existing key, so with duplicate keys the later value
                // wins and the map can hold fewer entries than the count.
                map.insert(key.value(), std::move(element).value());
            }
            return QVariant(map);
        }
        default:
            // Any byte outside the listed types lands here, including the unused 5, 9 to 11 and
            // everything above 13.
            return fail(QStringLiteral("unknown type byte %1 at byte %2").arg(*type).arg(start));
        }
    }

private:
    const QByteArray &m_buffer;
    qsizetype m_position;
};

} // namespace

// Dispatches on the metatype id and appends to buffer. On failure the bytes already appended stay
// there; encode and the envelope encoders then drop their whole buffer.
Expected<void> StandardMessageCodec::writeValue(QByteArray &buffer, const QVariant &value) {
    const int typeId = value.metaType().id();
    switch (typeId) {
    // A default-constructed QVariant reports UnknownType and is written as null.
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        writeByte(buffer, Type::Null);
        return {};
    case QMetaType::Bool:
        writeByte(buffer, value.toBool() ? Type::True : Type::False);
        return {};
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
    case QMetaType::Char:
        writeInteger(buffer, value.toLongLong());
        return {};
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    // Unsigned values go through a signed 64-bit range check: a UInt of 4000000000 is written as
    // int64, while a ULongLong of 2^63 fails.
    case QMetaType::UChar: {
        const qulonglong unsignedValue = value.toULongLong();
        if (unsignedValue > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return fail(QStringLiteral("integer %1 does not fit in 64 bits signed").arg(unsignedValue));
        writeInteger(buffer, static_cast<qint64>(unsignedValue));
        return {};
    }
    case QMetaType::Double:
    // Float is widened to double, so it always takes the eight-byte float64 form.
    case QMetaType::Float:
        writeDouble(buffer, value.toDouble());
        return {};
    case QMetaType::QString:
        // A null QString and an empty one both become a zero-length string, which decodes as an
        // empty, non-null QString.
        return writeBlob(buffer, Type::String, value.toString().toUtf8());
    case QMetaType::QByteArray:
        return writeBlob(buffer, Type::Bytes, value.toByteArray());
    // Written as a list of strings; it decodes as a QVariantList, not a QStringList.
    case QMetaType::QStringList: {
        const QStringList list = value.toStringList();
        writeByte(buffer, Type::List);
        if (auto sized = writeSize(buffer, list.size()); !sized)
            return sized;
        for (const QString &text : list) {
            if (auto written = writeBlob(buffer, Type::String, text.toUtf8()); !written)
                return written;
        }
        return {};
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        writeByte(buffer, Type::List);
        if (auto sized = writeSize(buffer, list.size()); !sized)
            return sized;
        for (const QVariant &element : list) {
            if (auto written = writeValue(buffer, element); !written)
                return written;
        }
        return {};
    }
    // QMap iterates in key order, so equal maps always produce identical bytes; each key uses the
    // string blob layout.
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        writeByte(buffer, Type::Map);
        if (auto sized = writeSize(buffer, map.size()); !sized)
            return sized;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (auto key = writeBlob(buffer, Type::String, it.key().toUtf8()); !key)
                return key;
            if (auto written = writeValue(buffer, it.value()); !written)
                return written;
        }
        return {};
    }
    default:
        return fail(QStringLiteral("values of type %1 cannot be encoded")
                        .arg(QString::fromLatin1(value.metaType().name())));
    }
}

// The position advances only on success; after a failure the caller's position still points at the
// start of the value that failed.
Expected<QVariant> StandardMessageCodec::readValue(const QByteArray &buffer, qsizetype &position) {
    Reader reader(buffer, position);
    auto value = reader.value(0);
    if (value)
        position = reader.position();
    return value;
}

Expected<QByteArray> StandardMessageCodec::encode(const QVariant &value) {
    QByteArray buffer;
    if (auto written = writeValue(buffer, value); !written)
        return fail(written.error());
    return buffer;
}

namespace {
Failure trailingBytes(const QByteArray &message, qsizetype position) {
    return fail(QStringLiteral("%1 unexpected bytes after the end of the message at byte %2")
                    .arg(message.size() - position)
                    .arg(position));
}
} // namespace

// Example: an int32 encodes as five bytes, so a six-byte message fails with "1 unexpected bytes
// after the end of the message at byte 5".
Expected<QVariant> StandardMessageCodec::decode(const QByteArray &message) {
    qsizetype position = 0;
    auto value = readValue(message, position);
    if (value && position != message.size())
        return trailingBytes(message, position);
    return value;
}

// The default kind is already Success, so only the value is set.
MethodResult MethodResult::success(QVariant value) {
    MethodResult result;
    result.m_value = std::move(value);
    return result;
}

// Details share m_value with the success value; errorDetails() reads that same field.
MethodResult MethodResult::error(QString code, QString message, QVariant details) {
    MethodResult result;
    result.m_kind = Kind::Error;
    result.m_errorCode = std::move(code);
    result.m_errorMessage = std::move(message);
    result.m_value = std::move(details);
    return result;
}

MethodResult MethodResult::notImplemented() {
    MethodResult result;
    result.m_kind = Kind::NotImplemented;
    return result;
}

namespace {
// First byte of a reply, telling a success envelope from an error envelope.
constexpr char kSuccessEnvelope = 0;
constexpr char kErrorEnvelope = 1;
} // namespace

// Name and arguments share one buffer, so any double in the arguments is aligned relative to the
// start of the call message.
Expected<QByteArray> StandardMethodCodec::encodeMethodCall(const MethodCall &call) {
    QByteArray buffer;
    if (auto name = StandardMessageCodec::writeValue(buffer, call.method); !name)
        return fail(name.error());
    if (auto arguments = StandardMessageCodec::writeValue(buffer, call.arguments); !arguments)
        return fail(QStringLiteral("arguments of %1: %2").arg(call.method, arguments.error()));
    return buffer;
}

Expected<MethodCall> StandardMethodCodec::decodeMethodCall(const QByteArray &message) {
    qsizetype position = 0;
    auto name = StandardMessageCodec::readValue(message, position);
    if (!name)
        return fail(name.error());
    // The check is on the decoded metatype, so only a wire string (type 7) is accepted as the
    // name.
    if (name->metaType().id() != QMetaType::QString)
        return fail(QStringLiteral("the method name is not a string"));
    auto arguments = StandardMessageCodec::readValue(message, position);
    if (!arguments)
        return fail(arguments.error());
    if (position != message.size())
        return trailingBytes(message, position);
    return MethodCall{name->toString(), std::move(arguments).value()};
}

Expected<QByteArray> StandardMethodCodec::encodeSuccessEnvelope(const QVariant &value) {
    // The envelope byte counts toward alignment: a top-level double becomes byte 0, type byte at
    // 1, six zero bytes, and its eight bytes at offset 8, sixteen bytes in all.
    QByteArray buffer(1, kSuccessEnvelope);
    if (auto written = StandardMessageCodec::writeValue(buffer, value); !written)
        return fail(written.error());
    return buffer;
}

Expected<QByteArray> StandardMethodCodec::encodeErrorEnvelope(const QString &code, const QString &message,
                                                              const QVariant &details) {
    QByteArray buffer(1, kErrorEnvelope);
    if (auto written = StandardMessageCodec::writeValue(buffer, code); !written)
        return fail(written.error());
    // A null message is written as type 0 so the decoder can tell it apart from an empty string,
    // which writeValue would send as a zero-length string.
    if (auto written =
            StandardMessageCodec::writeValue(buffer, message.isNull() ? QVariant() : QVariant(message));
        !written)
        return fail(written.error());
    if (auto written = StandardMessageCodec::writeValue(buffer, details); !written)
        return fail(QStringLiteral("error details: %1").arg(written.error()));
    return buffer;
}

// NotImplemented becomes an empty QByteArray, which decodeEnvelope maps back to notImplemented.
Expected<QByteArray> StandardMethodCodec::encodeResult(const MethodResult &result) {
    switch (result.kind()) {
    case MethodResult::Kind::Success:
        return encodeSuccessEnvelope(result.value());
    case MethodResult::Kind::Error:
        return encodeErrorEnvelope(result.errorCode(), result.errorMessage(), result.errorDetails());
    case MethodResult::Kind::NotImplemented:
        break;
    }
    return QByteArray();
}

// An empty reply means not implemented; reading otherwise starts at offset 1, just past the
// envelope byte.
Expected<MethodResult> StandardMethodCodec::decodeEnvelope(const QByteArray &reply) {
    if (reply.isEmpty())
        return MethodResult::notImplemented();
    qsizetype position = 1;
    switch (reply.at(0)) {
    case kSuccessEnvelope: {
        auto value = StandardMessageCodec::readValue(reply, position);
        if (!value)
            return fail(value.error());
        if (position != reply.size())
            return trailingBytes(reply, position);
        return MethodResult::success(std::move(value).value());
    }
    case kErrorEnvelope: {
        auto code = StandardMessageCodec::readValue(reply, position);
        if (!code)
            return fail(code.error());
        if (code->metaType().id() != QMetaType::QString)
            return fail(QStringLiteral("the error code is not a string"));
        auto message = StandardMessageCodec::readValue(reply, position);
        if (!message)
            return fail(message.error());
        const int messageType = message->metaType().id();
        // An invalid QVariant here means the message was sent as null, which is accepted alongside
        // a string.
        if (messageType != QMetaType::QString && messageType != QMetaType::UnknownType)
            return fail(QStringLiteral("the error message is neither a string nor null"));
        auto details = StandardMessageCodec::readValue(reply, position);
        if (!details)
            return fail(details.error());
        if (position != reply.size())
            return trailingBytes(reply, position);
        return MethodResult::error(code->toString(), message->toString(), std::move(details).value());
    }
    default:
        // The cast makes the byte print as 0 to 255 rather than a negative char value.
        return fail(QStringLiteral("unknown envelope byte %1").arg(static_cast<quint8>(reply.at(0))));
    }
}

} // namespace pexal
