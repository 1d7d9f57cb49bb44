#pragma once

// What download_crash_worker writes, so download_crash_test can check it.

#include <QByteArray>
#include <QString>

namespace pexal::test {

inline QString crashRecordUrl(int n) {
    return QStringLiteral("https://cdn.example/crash/lesson-%1.mp3").arg(n);
}

inline QByteArray crashLessonPath(int n) {
    return "/crash/lesson-" + QByteArray::number(n) + ".bin";
}

// 256 KiB that differ from lesson to lesson and from place to place, so a
// torn or mixed file never passes for a whole one.
inline QByteArray crashLessonBody(int n) {
    QByteArray body(256 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7 + n * 13 + (i >> 10)) % 251);
    return body;
}

} // namespace pexal::test
