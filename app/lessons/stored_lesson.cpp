/*
 * Decides whether a stored download's record may be played, checking in this order: the record
 * exists, its URL yields its key, and its recorded path is one of the places a transfer stores
 * files. Then the file exists, its resolved path stays inside that place's base directory, it is a
 * regular file that opens, it is not empty, and it holds audio or video. The first step that fails
 * returns the LessonCheck with a problem kind and an English detail. Success fills in the
 * canonical path, size, MIME type and audio-only flag. lessonProblemText gives the user-facing
 * message for each kind.
 */
#include "app/lessons/stored_lesson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

namespace pexal {

namespace {

// Takes the check by value, so the key and title already filled in travel with the problem.
LessonCheck problem(LessonCheck check, LessonProblem why, const QString &detail) {
    check.problem = why;
    check.detail = detail;
    return check;
}

bool isMediaType(const QMimeType &type) {
    const QString name = type.name();
    return name.startsWith(QLatin1String("audio/")) || name.startsWith(QLatin1String("video/"));
}

// The canonical form of `path` when `path` is inside `directory` (both
// resolved); empty otherwise.
QString canonicalInside(const QString &path, const QString &directory) {
    // Both paths resolve links and dot segments; either comes back empty when its target does not
    // exist, which refuses the path.
    const QString dir = QFileInfo(directory).canonicalFilePath();
    QString file = QFileInfo(path).canonicalFilePath();
    // The appended slash keeps a sibling such as "/base2/x" from counting as inside "/base".
    if (dir.isEmpty() || file.isEmpty() || !file.startsWith(dir + QLatin1Char('/')))
        return {};
    return file;
}

// Made absolute before cleaning, so a relative recorded path and a candidate compare in the same
// form.
QString cleanAbsolute(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// A place a transfer stores the record's URL, and the directory it must stay
// inside once every link is resolved.
struct Candidate {
    QString path;
    QString base;
};

// The place a transfer tries first and the documents fallbacks.
QList<Candidate> candidatePaths(const LessonPlaces &places, const StoredFileName &name) {
    QList<Candidate> out;
    // Order of the places: the support root's two-level directory, then documents/pexal_downloads
    // with the same two levels, then documents directly.
    if (places.root)
        out.append({downloadFileDirectory(*places.root, name.firstLevel, name.secondLevel) + QLatin1Char('/') +
                        name.hashedName,
                    *places.root});
    if (places.documents) {
        out.append({*places.documents + QStringLiteral("/pexal_downloads/") + name.firstLevel + QLatin1Char('/') +
                        name.secondLevel + QLatin1Char('/') + name.hashedName,
                    *places.documents});
        out.append({*places.documents + QLatin1Char('/') + name.hashedName, *places.documents});
    }
    return out;
}

} // namespace

LessonCheck checkStoredLesson(const LessonPlaces &places, const QString &key,
                              const std::optional<StoredDownload> &record) {
    LessonCheck check;
    check.lesson.key = key;
    if (!record)
        return problem(check, LessonProblem::Unknown, QStringLiteral("no stored lesson has this key"));
    check.lesson.title = record->title;

    const Expected<StoredFileName> name = storedFileName(record->url);
    // The URL itself must hash to the key, so a record whose key field matches but whose URL gives
    // another hash is refused.
    if (!name || name->urlHash != key)
        return problem(check, LessonProblem::OutsideStore, QStringLiteral("the record's URL does not give its key"));
    const QString recorded = cleanAbsolute(record->filePath);
    std::optional<Candidate> place;
    for (const Candidate &candidate : candidatePaths(places, *name)) {
        // The recorded path must equal a candidate exactly after cleaning; an empty recorded path
        // never matches.
        if (!record->filePath.isEmpty() && cleanAbsolute(candidate.path) == recorded) {
            place = candidate;
            break;
        }
    }
    if (!place)
        return problem(check, LessonProblem::OutsideStore, QStringLiteral("the record names a file outside the store"));

    const QFileInfo file(place->path);
    // A dangling link counts as present here, so it then fails the canonical check as outside the
    // store rather than as gone.
    if (!file.exists() && !file.isSymLink())
        return problem(check, LessonProblem::Gone, QStringLiteral("the lesson's file is gone"));
    const QString canonical = canonicalInside(place->path, place->base);
    if (canonical.isEmpty())
        return problem(check, LessonProblem::OutsideStore,
                       QStringLiteral("the lesson's directory leads outside the store"));
    // isFile follows links: a link to a regular file inside the base passes, while a directory is
    // refused as unreadable.
    if (!file.isFile())
        return problem(check, LessonProblem::Unreadable, QStringLiteral("the lesson's file is not a regular file"));
    // Opens the canonical path, the one just proven to be inside the base.
    QFile opened(canonical);
    if (!opened.open(QIODevice::ReadOnly))
        return problem(check, LessonProblem::Unreadable,
                       QStringLiteral("the lesson's file cannot be opened: ") + opened.errorString());
    const qint64 size = opened.size();
    // A size of 0 is reported as Empty.
    if (size <= 0)
        return problem(check, LessonProblem::Empty, QStringLiteral("the lesson's file is empty"));

    // The bytes decide; the name (whose extension comes from the URL) only
    // when the bytes say nothing.
    const QMimeDatabase mimes;
    QMimeType type = mimes.mimeTypeForData(&opened);
    // The name is consulted only when the content gives the default type: content detected as
    // text/plain stays non-media even for a name ending in .mp4.
    if (type.isDefault() || !isMediaType(type)) {
        const QMimeType byName = mimes.mimeTypeForFile(canonical, QMimeDatabase::MatchExtension);
        if (type.isDefault() && isMediaType(byName))
            type = byName;
    }
    if (!isMediaType(type))
        return problem(check, LessonProblem::NotMedia,
                       QStringLiteral("the lesson's file holds %1, not audio or video").arg(type.name()));

    check.problem = LessonProblem::None;
    check.lesson.filePath = canonical;
    check.lesson.size = size;
    check.lesson.mimeType = type.name();
    // Anything that is not audio/ here is video/, since non-media types were refused above.
    check.lesson.audioOnly = type.name().startsWith(QLatin1String("audio/"));
    return check;
}

QString lessonProblemText(LessonProblem problem) {
    switch (problem) {
    case LessonProblem::None:
        return {};
    case LessonProblem::Unknown:
        return QStringLiteral("این درس دیگر در فهرست دانلودها نیست.");
    case LessonProblem::OutsideStore:
        return QStringLiteral("فایل این درس جای خود را در پوشهٔ دانلودها ندارد و برای امنیت شما پخش نمی‌شود.");
    case LessonProblem::Gone:
        return QStringLiteral("فایل این درس پیدا نشد؛ شاید پاک یا جابه‌جا شده باشد.");
    case LessonProblem::Unreadable:
        return QStringLiteral("فایل این درس خوانده نمی‌شود. دسترسی به آن را بررسی کنید.");
    case LessonProblem::Empty:
        return QStringLiteral("فایل این درس خالی است؛ دانلود آن کامل نشده است.");
    case LessonProblem::NotMedia:
        return QStringLiteral("فایل این درس صدا یا ویدیوی قابل پخش ندارد.");
    }
    // Reached only for a value outside the listed kinds; it gives the empty text, as None does.
    return {};
}

} // namespace pexal
