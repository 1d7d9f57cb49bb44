#include "app/lessons/byte_range.h"

#include <QByteArrayView>

#include <limits>
#include <optional>

namespace pexal {

namespace {

// Decimal digits only; nullopt for anything else (an empty text, a sign, a
// space) or for a value that does not fit.
std::optional<qint64> digits(QByteArrayView text) {
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (value > (std::numeric_limits<qint64>::max() - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

ByteRange readByteRange(const QByteArray &header, qint64 size) {
    if (header.isEmpty())
        return {};
    constexpr ByteRange malformed{ByteRange::Kind::Malformed};
    // Range units compare without regard to case (RFC 9110, section 14.1);
    // nothing else is loose.
    constexpr QByteArrayView unit("bytes=");
    if (header.size() <= unit.size() || QByteArrayView(header).first(unit.size()).compare(unit, Qt::CaseInsensitive) != 0)
        return malformed;
    const QByteArrayView spec = QByteArrayView(header).sliced(unit.size());
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return malformed;
    const QByteArrayView start = spec.first(dash);
    const QByteArrayView end = spec.sliced(dash + 1);
    if (start.isEmpty()) {
        // The last n bytes.
        const auto suffix = digits(end);
        if (!suffix)
            return malformed;
        if (*suffix == 0 || size == 0)
            return {ByteRange::Kind::Unsatisfiable};
        return {ByteRange::Kind::Part, std::max<qint64>(0, size - *suffix), size - 1};
    }
    const auto first = digits(start);
    if (!first)
        return malformed;
    std::optional<qint64> last;
    if (!end.isEmpty()) {
        last = digits(end);
        if (!last || *last < *first)
            return malformed;
    }
    if (*first >= size)
        return {ByteRange::Kind::Unsatisfiable};
    return {ByteRange::Kind::Part, *first, last ? std::min(*last, size - 1) : size - 1};
}

} // namespace pexal
