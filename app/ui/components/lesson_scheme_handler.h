#pragma once

#include <QPointer>
#include <QWebEngineUrlSchemeHandler>

namespace pexal {

class LessonLibrary;

// Declares the lesson scheme to the web engine: a secure, local scheme, so
// that no web page (whose origin has no local access) can load from it.
// Must run before the engine starts; later calls are ignored by the engine.
void registerLessonUrlScheme();

// Serves the lesson scheme to the lesson player's own web profile, and
// nothing else is served by it: the player page's files from the resources,
// and stored lessons found by their record's key after the checks of
// checkStoredLesson(). The engine reads a lesson's file lazily and answers
// a range request itself with 206 and the asked part, so seeking never
// reads the file whole; a range beyond the end is refused here. Anything
// else is refused with one diagnostics line.
class LessonSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    explicit LessonSchemeHandler(LessonLibrary *library, QObject *parent = nullptr);

    void requestStarted(QWebEngineUrlRequestJob *job) override;

Q_SIGNALS:
    // A lesson's file is being sent, from `firstByte` on (0: the whole file).
    void lessonServed(const QString &key, qint64 firstByte);
    // A request was refused; `reason` is the diagnostics line's reason.
    void requestRefused(const QString &reason);

private:
    void refuse(QWebEngineUrlRequestJob *job, const QString &reason);
    void servePageResource(QWebEngineUrlRequestJob *job, const QString &resource);
    void serveLesson(QWebEngineUrlRequestJob *job, const QString &key);

    QPointer<LessonLibrary> m_library;
};

} // namespace pexal
