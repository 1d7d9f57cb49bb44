#pragma once

#include <QFile>
#include <QString>

#include <filesystem>

namespace pexal {

// A path for std::filesystem, in the file system's encoding. The system's
// calls read a path up to its first NUL, so a name holding one would quietly
// stand for a shorter name (a record's "a.mp4\0x" for "a.mp4"). Such a name
// becomes the empty path, which names no file: every call on it fails.
inline std::filesystem::path nativePath(const QString &path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.contains('\0'))
        return {};
    return encoded.toStdString();
}

} // namespace pexal
