#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace pexal {

// Where the user left each stored lesson, kept in the preference store so a
// lesson resumes there after a restart too. Only the most recently played
// lessons are kept; a lesson played to its end starts from the beginning
// next time.
class LessonPositions final {
public:
    static constexpr qsizetype maximumKept = 500;
    // The preference key holding the positions as JSON text.
    static const QString preferenceKey;

    // The saved position of a lesson, in seconds.
    static QCoro::Task<std::optional<double>> read(QString key);
    // Remembers `seconds` for the lesson, as its most recent; zero or less
    // forgets it. False when the store cannot be written.
    static QCoro::Task<bool> write(QString key, double seconds);

    // Where to start a lesson of `duration` seconds (unknown: zero or less)
    // given its saved position: the beginning when nothing is saved, when it
    // is within the first seconds, or when it is within the last seconds of
    // the lesson (the user finished it).
    static double resumePoint(std::optional<double> saved, double duration);
    static constexpr double edgeSeconds = 5.0;
};

} // namespace pexal
