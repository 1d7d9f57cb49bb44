#pragma once

#include <QString>
#include <QUrl>

namespace pexal {

// The internal addresses of the lesson player: its page and the stored
// lessons it plays, under one scheme that only the player's own web profile
// serves. A lesson is named by its record's URL hash and nothing else, so no
// address can name a file of its own choosing.
inline constexpr char lessonScheme[] = "pexal-lesson";

// pexal-lesson://player/ : the player page, and the origin its requests come from.
QUrl lessonPlayerPageUrl();
QUrl lessonPlayerOrigin();
// pexal-lesson://player/lesson/<16 lower-case hex digits>
QUrl lessonMediaUrl(const QString &urlHash);

// A stored download's key: the 16 lower-case hex digits of its URL hash.
bool isLessonKey(const QString &text);

// What a request to the scheme asks for.
struct LessonRequest {
    enum class Kind {
        PageResource, // one of the player page's own files
        Lesson,       // a stored lesson, by its key
        Refused,      // anything else
    };
    Kind kind = Kind::Refused;
    // PageResource: the resource path (":/player/..."); Lesson: the key;
    // Refused: why, in one English line.
    QString target;
};

// Reads a request's address. Only the exact forms above pass: any other
// host, a port, user info, a query, a fragment, an encoded or dotted path
// segment, or a key that is not 16 lower-case hex digits is refused.
LessonRequest classifyLessonRequest(const QUrl &url);

} // namespace pexal

namespace pexal {

// The host channel of the downloads window: the application identifier
// followed by "/lessons". The host calls "showDownloads" on it (a launch with
// --downloads); the application, once it listens, calls
// "takeDownloadsRequest", which answers true once for a request the host
// received before that.
QString lessonsChannelName();

} // namespace pexal
