#pragma once

#include <QFile>
#include <QString>

#include <filesystem>
#include <optional>

namespace pexal {

// A path for std::filesystem, in the file system's encoding. The system's
// calls read a path up to its first NUL, so a name holding one would quietly
// stand for a shorter name (a record's "a.mp4\0x" for "a.mp4"): such a path
// names no file at all and gives nothing.
inline std::optional<std::filesystem::path> nativePath(const QString &path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.contains('\0'))
        return std::nullopt;
    return std::filesystem::path(encoded.toStdString());
}

} // namespace pexal
