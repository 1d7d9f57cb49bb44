#include "app/lessons/byte_range.h"

#include <QByteArrayView>

#include <limits>
#include <optional>

namespace pexal {

namespace {

// Decimal digits only; nullopt for anything else or for a value that does
// not fit.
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
    const QByteArray text = header.trimmed();
    const QByteArray unit = QByteArrayLiteral("bytes=");
    if (!text.toLower().startsWith(unit))
        return {};
    const QByteArray spec = text.mid(unit.size()).trimmed();
    if (spec.contains(','))
        return {};
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return {};
    const QByteArrayView start = QByteArrayView(spec).first(dash).trimmed();
    const QByteArrayView end = QByteArrayView(spec).sliced(dash + 1).trimmed();
    if (start.isEmpty()) {
        // The last n bytes.
        const auto suffix = digits(end);
        if (!suffix)
            return {};
        if (*suffix == 0 || size == 0)
            return {ByteRange::Kind::Unsatisfiable};
        return {ByteRange::Kind::Part, std::max<qint64>(0, size - *suffix), size - 1};
    }
    const auto first = digits(start);
    if (!first)
        return {};
    std::optional<qint64> last;
    if (!end.isEmpty()) {
        last = digits(end);
        if (!last || *last < *first)
            return {};
    }
    if (*first >= size)
        return {ByteRange::Kind::Unsatisfiable};
    return {ByteRange::Kind::Part, *first, last ? std::min(*last, size - 1) : size - 1};
}

} // namespace pexal
