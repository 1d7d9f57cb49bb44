#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace pexal {

// One "Range: bytes=..." request header read against a file's size, as an
// HTTP server reads it (RFC 9110, section 14): only a single range of bytes
// counts; anything the server would ignore is "whole file".
struct ByteRange {
    enum class Kind {
        WholeFile,     // no header, or one a server ignores (other unit, several ranges, bad syntax)
        Part,          // first..last, both within the file
        Unsatisfiable, // starts at or beyond the end of the file: 416
    };
    Kind kind = Kind::WholeFile;
    qint64 first = 0;
    qint64 last = -1;
};

ByteRange readByteRange(const QByteArray &header, qint64 size);

} // namespace pexal
