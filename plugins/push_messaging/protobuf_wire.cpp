/*
 * Encodes and decodes the protocol-buffer wire format one field at a time. ProtoWriter appends
 * each field's key and value to its own buffer. A nested message is written by handing a finished
 * writer to message(), which copies its bytes as one length-delimited field. ProtoMessage::parse
 * walks a buffer once and turns every field into a ProtoField kept in wire order; the lookups then
 * search that list, and nested messages are parsed again from a field's bytes when needed.
 * readVarint is shared with the frame reader, which bounds it to five bytes.
 */
#include "plugins/push_messaging/protobuf_wire.h"

#include <QtEndian>

namespace pexal::push {

// Seven bits go in each byte, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02, and any value below 128 takes a single byte.
void ProtoWriter::appendVarint(QByteArray &out, quint64 value) {
    while (value >= 0x80) {
        out.append(char((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

void ProtoWriter::key(int field, WireType type) {
    // The key packs the field number above the three wire-type bits: field 4 as LengthDelimited
    // (2) gives (4 << 3) | 2 = 34, one byte.
    appendVarint(m_data, (quint64(field) << 3) | quint64(type));
}

void ProtoWriter::varint(int field, quint64 value) {
    key(field, WireType::Varint);
    appendVarint(m_data, value);
}

void ProtoWriter::fixed64(int field, quint64 value) {
    key(field, WireType::Fixed64);
    // Fixed values are little-endian on the wire whatever the host's byte order.
    char raw[8];
    qToLittleEndian(value, raw);
    m_data.append(raw, 8);
}

void ProtoWriter::bytes(int field, const QByteArray &value) {
    key(field, WireType::LengthDelimited);
    // The length prefix counts bytes, so text() passes UTF-8 bytes and not characters.
    appendVarint(m_data, quint64(value.size()));
    m_data.append(value);
}

std::optional<quint64> readVarint(const QByteArray &data, qsizetype &position, int maxBytes) {
    quint64 value = 0;
    for (int i = 0; i < maxBytes; ++i) {
        if (position >= data.size())
            return std::nullopt;
        // `position` advances with each byte even when the read then fails, so the caller's offset
        // ends where reading stopped.
        const quint8 byte = quint8(data[position++]);
        // The tenth byte may only carry the 64th bit.
        if (i == 9 && byte > 1)
            return std::nullopt;
        value |= quint64(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80))
            return value;
    }
    // Running through maxBytes with the continuation bit still set gives nullopt, the same as
    // running out of input.
    return std::nullopt;
}

Expected<ProtoMessage> ProtoMessage::parse(const QByteArray &data) {
    ProtoMessage message;
    qsizetype at = 0;
    while (at < data.size()) {
        const std::optional<quint64> key = readVarint(data, at);
        if (!key)
            return fail(QStringLiteral("malformed field key at byte %1").arg(at));
        ProtoField field;
        // Field numbers must be non-zero and fit in 29 bits; anything else aborts the whole parse.
        if ((*key >> 3) == 0 || (*key >> 3) > 0x1fffffff)
            return fail(QStringLiteral("invalid field number at byte %1").arg(at));
        field.number = int(*key >> 3);
        const quint8 type = quint8(*key & 7);
        switch (type) {
        case quint8(WireType::Varint): {
            const std::optional<quint64> value = readVarint(data, at);
            if (!value)
                return fail(QStringLiteral("truncated varint in field %1").arg(field.number));
            field.type = WireType::Varint;
            field.integer = *value;
            break;
        }
        case quint8(WireType::Fixed64):
            if (data.size() - at < 8)
                return fail(QStringLiteral("truncated 64-bit value in field %1").arg(field.number));
            field.type = WireType::Fixed64;
            field.integer = qFromLittleEndian<quint64>(data.constData() + at);
            at += 8;
            break;
        case quint8(WireType::Fixed32):
            if (data.size() - at < 4)
                return fail(QStringLiteral("truncated 32-bit value in field %1").arg(field.number));
            field.type = WireType::Fixed32;
            field.integer = qFromLittleEndian<quint32>(data.constData() + at);
            at += 4;
            break;
        case quint8(WireType::LengthDelimited): {
            const std::optional<quint64> length = readVarint(data, at);
            // The comparison is done in quint64, so a huge declared length cannot wrap. A length
            // equal to the remaining bytes is accepted, and so is an empty field.
            if (!length || *length > quint64(data.size() - at))
                return fail(QStringLiteral("length of field %1 runs past the end").arg(field.number));
            field.type = WireType::LengthDelimited;
            field.bytes = data.mid(at, qsizetype(*length));
            at += qsizetype(*length);
            break;
        }
        // Groups (wire types 3 and 4) and every other unlisted type land here and fail the whole
        // message.
        default:
            return fail(QStringLiteral("unsupported wire type %1 in field %2").arg(type).arg(field.number));
        }
        message.m_fields.append(std::move(field));
    }
    return message;
}

// Returns a pointer into m_fields, valid only while this message lives; repeats of the same number
// after the first are ignored here.
const ProtoField *ProtoMessage::first(int number) const {
    for (const ProtoField &field : m_fields)
        if (field.number == number)
            return &field;
    return nullptr;
}

QList<const ProtoField *> ProtoMessage::all(int number) const {
    QList<const ProtoField *> found;
    for (const ProtoField &field : m_fields)
        if (field.number == number)
            found.append(&field);
    return found;
}

QString ProtoMessage::text(int number) const {
    const ProtoField *field = first(number);
    // A field of another wire type reads as empty text, the same as a missing one.
    return field && field->type == WireType::LengthDelimited ? field->text() : QString();
}

quint64 ProtoMessage::integer(int number, quint64 fallback) const {
    const ProtoField *field = first(number);
    // Varints and both fixed widths come back through this; only a missing or length-delimited
    // field yields the fallback.
    return field && field->type != WireType::LengthDelimited ? field->integer : fallback;
}

} // namespace pexal::push
