#pragma once

// Stored lessons for the player's tests and benchmarks: real media files
// encoded by ffmpeg, and records for them in a real download store.

#include "app/downloads/download_store.h"
#include "tests/unit/download_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>
#include <unistd.h>

namespace pexal::test {

enum class LessonMedia {
    Video, // H.264 video with AAC sound in MP4, its index first
    Audio, // MP3
};

// Encodes `seconds` of a test picture and tone into `path`. The error text,
// or empty on success. The video's picture shows the running time in large
// digits, so a frame tells where playback is.
inline QString encodeLesson(const QString &path, LessonMedia media, int seconds, const QString &size = "320x240",
                            const QString &videoBitrate = {}) {
    QStringList arguments{"-hide_banner", "-loglevel", "error", "-y"};
    const QString length = QString::number(seconds);
    if (media == LessonMedia::Video)
        arguments << "-f" << "lavfi" << "-i" << QStringLiteral("testsrc2=size=%1:rate=25:duration=%2").arg(size, length);
    arguments << "-f" << "lavfi" << "-i" << QStringLiteral("sine=frequency=440:duration=%1").arg(length);
    if (media == LessonMedia::Video) {
        arguments << "-c:v" << "libx264" << "-preset" << "veryfast" << "-pix_fmt" << "yuv420p" << "-g" << "25";
        if (!videoBitrate.isEmpty())
            arguments << "-b:v" << videoBitrate << "-maxrate" << videoBitrate << "-bufsize" << videoBitrate;
        arguments << "-c:a" << "aac" << "-b:a" << "64k" << "-movflags" << "+faststart" << "-shortest";
    } else {
        arguments << "-c:a" << "libmp3lame" << "-b:a" << "64k";
    }
    arguments << path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    if (!ffmpeg.waitForStarted(10000))
        return QStringLiteral("ffmpeg did not start (scripts/setup installs it): ") + ffmpeg.errorString();
    if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        return QStringLiteral("ffmpeg failed: ") + QString::fromLocal8Bit(ffmpeg.readAllStandardError());
    return {};
}

// Puts `source` where `store` keeps the download of `url` (a hard link when
// it can, so a large lesson is not copied) and records it with `title`, as
// a finished transfer does. The lesson's key, or nothing.
inline std::optional<QString> storeLesson(DownloadStore &store, const QString &url, const QString &source,
                                          const QString &title) {
    const auto name = storedFileName(url);
    if (!name || !store.storageDirectory())
        return std::nullopt;
    const QString path = downloadFileDirectory(*store.storageDirectory(), name->firstLevel, name->secondLevel) +
                         QLatin1Char('/') + name->hashedName;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(path).constData()) != 0 &&
        !QFile::copy(source, path))
        return std::nullopt;
    const auto made = DownloadRecord::forDownload(url, path, 1797940800000);
    if (!made)
        return std::nullopt;
    DownloadRecord record = made.value();
    record.title = title;
    const auto added = finish(store.addOrUpdateDownload(record.hashedUrl, record));
    if (!added || !added->ok())
        return std::nullopt;
    return record.hashedUrl;
}

} // namespace pexal::test
