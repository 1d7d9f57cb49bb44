#pragma once

// The protocol-buffer wire format, as much of it as the push service's device
// protocol uses: varints, 64-bit fixed values and length-delimited fields.
// Messages are written and read field by field; the message layouts live
// beside their users (push_protocol.h).

#include "runtime/expected.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace pexal::push {

enum class WireType : quint8 { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

class ProtoWriter final {
public:
    void varint(int field, quint64 value);
    void boolean(int field, bool value) { varint(field, value ? 1 : 0); }
    void fixed64(int field, quint64 value);
    void bytes(int field, const QByteArray &value);
    void text(int field, const QString &value) { bytes(field, value.toUtf8()); }
    void message(int field, const ProtoWriter &nested) { bytes(field, nested.data()); }

    const QByteArray &data() const { return m_data; }

    static void appendVarint(QByteArray &out, quint64 value);

private:
    void key(int field, WireType type);
    QByteArray m_data;
};

struct ProtoField {
    int number = 0;
    WireType type = WireType::Varint;
    quint64 integer = 0; // varint and fixed values
    QByteArray bytes;    // length-delimited values
    QString text() const { return QString::fromUtf8(bytes); }
};

// The fields of one message in wire order. Parsing fails on truncated
// input, a zero field number, groups and unknown wire types.
class ProtoMessage final {
public:
    static Expected<ProtoMessage> parse(const QByteArray &data);

    const ProtoField *first(int number) const;
    QList<const ProtoField *> all(int number) const;
    bool has(int number) const { return first(number) != nullptr; }
    QString text(int number) const;
    quint64 integer(int number, quint64 fallback = 0) const;

private:
    QList<ProtoField> m_fields;
};

// Reads one varint at `position`, moving it past; nullopt when the input
// ends first or the value runs beyond 64 bits. `maxBytes` bounds the length.
std::optional<quint64> readVarint(const QByteArray &data, qsizetype &position, int maxBytes = 10);

} // namespace pexal::push
