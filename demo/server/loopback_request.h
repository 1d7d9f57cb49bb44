#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <utility>

namespace pexal {

// One HTTP request as the loopback server received it. Tests read these back
// to check what a client really sent (method, query, headers, form bodies).
struct LoopbackRequest final {
    QByteArray method;
    // The request target exactly as sent: the path with its raw query.
    QByteArray target;
    // Header fields in arrival order, names as the client spelled them.
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The target up to the first '?', still percent-encoded.
    QByteArray path() const {
        const auto mark = target.indexOf('?');
        return mark < 0 ? target : target.left(mark);
    }

    // The raw query after the first '?', empty when there is none.
    QByteArray query() const {
        const auto mark = target.indexOf('?');
        return mark < 0 ? QByteArray() : target.mid(mark + 1);
    }

    bool hasHeader(QByteArrayView name) const {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }

    // The first field with this name (compared case-insensitively), or empty.
    QByteArray header(QByteArrayView name) const {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

} // namespace pexal
