#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace pexal {

// One "Range: bytes=..." request header read against a file's size. Only the
// three plain forms of a single range are taken: "bytes=N-", "bytes=N-M" and
// "bytes=-N" (decimal digits, no spaces, no sign, one range). Anything else
// is malformed and refused: the engine, which is handed the header with the
// file, has its own reading of odd forms and may find a range we took for
// "whole file" unsatisfiable, which Qt WebEngine 6.4 does not survive.
struct ByteRange {
    enum class Kind {
        WholeFile,     // no header
        Part,          // first..last, both within the file
        Unsatisfiable, // starts at or beyond the end of the file: 416
        Malformed,     // not one of the three forms
    };
    Kind kind = Kind::WholeFile;
    qint64 first = 0;
    qint64 last = -1;
};

ByteRange readByteRange(const QByteArray &header, qint64 size);

} // namespace pexal
