/*
 * Keeps the play positions of lessons as one preference string, a JSON array of [key, seconds]
 * pairs ordered from oldest to newest write. read and write each wait for the preference store to
 * open, then re-read and re-parse the whole value through readEntries, which drops malformed
 * pairs. write removes the key's old pair, appends the new one at the end, and trims from the
 * front down to maximumKept. resumePoint does no store access; it decides where playback starts
 * from a saved value and a duration.
 */
#include "app/lessons/lesson_positions.h"

#include "app/common/debug_console.h"
#include "app/common/json_text.h"
#include "app/common/preference_store.h"
#include "app/lessons/lesson_address.h"

#include <QJsonArray>

#include <cmath>

namespace pexal {

namespace {

// [[key, seconds], ...], oldest first. Entries that are not such pairs are
// dropped, so a damaged value loses only itself.
QJsonArray readEntries() {
    std::optional<QString> text;
    // A failing read is logged and treated as nothing stored, giving an empty list.
    try {
        text = SharedPreferencesService::instance().getValue<QString>(LessonPositions::preferenceKey);
    } catch (const std::exception &e) {
        writeConsoleLine(QStringLiteral("Error reading lesson positions: ") + QString::fromUtf8(e.what()));
    }
    QJsonArray out;
    if (!text)
        return out;
    const Expected<QJsonValue> parsed = parseJsonValue(text->toUtf8());
    if (!parsed)
        return out;
    const QJsonArray entries = parsed->toArray();
    for (const auto &entry : entries) {
        const QJsonArray pair = entry.toArray();
        // Kept only as two elements, a lesson key and a finite positive number:
        // ["0123456789abcdef", 0] and ["x", 12] are both dropped.
        if (pair.size() == 2 && isLessonKey(pair.at(0).toString()) && pair.at(1).isDouble() &&
            std::isfinite(pair.at(1).toDouble()) && pair.at(1).toDouble() > 0)
            out.append(pair);
    }
    return out;
}

// Linear scan that returns the first match, or -1; a key appears at most once because write
// removes the old pair before appending.
qsizetype indexOf(const QJsonArray &entries, const QString &key) {
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries.at(i).toArray().at(0).toString() == key)
            return i;
    return -1;
}

} // namespace

const QString LessonPositions::preferenceKey = QStringLiteral("lesson_positions");

QCoro::Task<std::optional<double>> LessonPositions::read(QString key) {
    auto opening = SharedPreferencesService::instance().init();
    co_await std::move(opening);
    const QJsonArray entries = readEntries();
    const qsizetype at = indexOf(entries, key);
    // read does not check the key's form; a malformed key simply finds no entry.
    if (at < 0)
        co_return std::nullopt;
    co_return entries.at(at).toArray().at(1).toDouble();
}

QCoro::Task<bool> LessonPositions::write(QString key, double seconds) {
    if (!isLessonKey(key))
        co_return false;
    auto opening = SharedPreferencesService::instance().init();
    co_await std::move(opening);
    QJsonArray entries = readEntries();
    // Removing first makes a rewrite move the key to the end, marking it as the most recent.
    if (const qsizetype at = indexOf(entries, key); at >= 0)
        entries.removeAt(at);
    // Zero, a negative value, NaN or infinity forgets the lesson: its pair is removed and not
    // re-added.
    if (std::isfinite(seconds) && seconds > 0)
        entries.append(QJsonArray{key, seconds});
    // Drops the oldest entries first: with 501 entries, the earliest written one goes.
    while (entries.size() > maximumKept)
        entries.removeFirst();
    const QString text = jsonText(entries);
    auto writing = SharedPreferencesService::instance().setValue(preferenceKey, text);
    // The result is whether the preference store accepted the new text.
    co_return co_await std::move(writing);
}

double LessonPositions::resumePoint(std::optional<double> saved, double duration) {
    // Example: a saved 3.0 is under edgeSeconds (5), so playback starts at 0.
    if (!saved || !std::isfinite(*saved) || *saved < edgeSeconds)
        return 0;
    // With duration 600, a saved 597 exceeds 595 and restarts at 0, while 590 resumes at 590; an
    // unknown duration (zero, negative or NaN) skips this test.
    if (std::isfinite(duration) && duration > 0 && *saved > duration - edgeSeconds)
        return 0;
    return *saved;
}

} // namespace pexal
