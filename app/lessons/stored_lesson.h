#pragma once

#include "app/downloads/download_store.h"

#include <QString>

#include <optional>

namespace pexal {

// Where a stored lesson may lie: the store under the support directory and
// the two places a transfer falls back to in the documents directory.
struct LessonPlaces {
    std::optional<QString> root;
    std::optional<QString> documents;
};

// Why a stored lesson cannot be played.
enum class LessonProblem {
    None,
    Unknown,      // no record has this key
    OutsideStore, // the record's file is not where the store keeps the record's URL
    Gone,         // the file is not there
    Unreadable,   // the file cannot be opened
    Empty,        // the file has no bytes
    NotMedia,     // the file holds neither audio nor video
};

// A lesson that can be played.
struct PlayableLesson {
    QString key;
    QString title;
    QString filePath; // the file's canonical path
    qint64 size = 0;
    QString mimeType; // "video/mp4", "audio/mpeg", ...
    bool audioOnly = false;
};

struct LessonCheck {
    LessonProblem problem = LessonProblem::Unknown;
    PlayableLesson lesson; // filled when problem is None; key and title whenever known
    QString detail;        // one English line for the diagnostics log
    bool playable() const { return problem == LessonProblem::None; }
};

// Checks the record stored under `key` (absent: no record). The file is
// never taken on the record's word: it must be the one the store would keep
// for the record's URL, in the store or a documents fallback, still inside
// it once every link is resolved, a regular file with bytes that open for
// reading and sniff as audio or video.
LessonCheck checkStoredLesson(const LessonPlaces &places, const QString &key,
                              const std::optional<StoredDownload> &record);

// What the player window says about a problem, in Persian.
QString lessonProblemText(LessonProblem problem);

} // namespace pexal
