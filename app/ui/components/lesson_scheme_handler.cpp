#include "app/ui/components/lesson_scheme_handler.h"

#include "app/common/startup_diagnostics.h"
#include "app/lessons/byte_range.h"
#include "app/lessons/lesson_address.h"
#include "app/lessons/lesson_library.h"
#include "runtime/async.h"

#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace pexal {

namespace {

bool fromPlayer(const QUrl &initiator) {
    const QUrl origin = lessonPlayerOrigin();
    return initiator.scheme() == origin.scheme() && initiator.host() == origin.host() && initiator.port() == -1;
}

QByteArray rangeHeader(const QWebEngineUrlRequestJob *job) {
    const QMap<QByteArray, QByteArray> headers = job->requestHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        if (it.key().compare("range", Qt::CaseInsensitive) == 0)
            return it.value();
    return {};
}

// The engine reads the device on its own thread once it has the reply; the
// device goes with the job.
void replyWithFile(QWebEngineUrlRequestJob *job, const QByteArray &mimeType, QFile *file) {
    QObject::connect(job, &QObject::destroyed, file, &QObject::deleteLater);
    job->reply(mimeType, file);
}

} // namespace

void registerLessonUrlScheme() {
    if (!QWebEngineUrlScheme::schemeByName(lessonScheme).name().isEmpty())
        return;
    QWebEngineUrlScheme scheme(lessonScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the player page gets a secure context. Local: only origins
    // with local access (the player page itself) may load from it, never a
    // web page.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

LessonSchemeHandler::LessonSchemeHandler(LessonLibrary *library, QObject *parent)
    : QWebEngineUrlSchemeHandler(parent), m_library(library) {}

void LessonSchemeHandler::requestStarted(QWebEngineUrlRequestJob *job) {
    const LessonRequest request = classifyLessonRequest(job->requestUrl());
    if (job->requestMethod() != "GET") {
        refuse(job, QStringLiteral("method %1").arg(QString::fromLatin1(job->requestMethod())));
        return;
    }
    switch (request.kind) {
    case LessonRequest::Kind::Refused:
        refuse(job, request.target);
        return;
    case LessonRequest::Kind::PageResource:
        // The player's own navigation (no initiator) or the page's own files.
        if (!job->initiator().isEmpty() && !fromPlayer(job->initiator())) {
            refuse(job, QStringLiteral("a player file asked for by another page"));
            return;
        }
        servePageResource(job, request.target);
        return;
    case LessonRequest::Kind::Lesson:
        if (!fromPlayer(job->initiator())) {
            refuse(job, QStringLiteral("a lesson asked for by another page"));
            return;
        }
        serveLesson(job, request.target);
        return;
    }
}

void LessonSchemeHandler::refuse(QWebEngineUrlRequestJob *job, const QString &reason) {
    StartupDiagnostics::log(QStringLiteral("Lesson request refused: ") + reason + u'.');
    Q_EMIT requestRefused(reason);
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
}

void LessonSchemeHandler::servePageResource(QWebEngineUrlRequestJob *job, const QString &resource) {
    auto *file = new QFile(resource);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        refuse(job, QStringLiteral("a player file that is not built in"));
        return;
    }
    QByteArray type = QMimeDatabase().mimeTypeForFile(resource, QMimeDatabase::MatchExtension).name().toLatin1();
    if (type.startsWith("text/") || type == "application/javascript")
        type += "; charset=utf-8";
    replyWithFile(job, type, file);
}

void LessonSchemeHandler::serveLesson(QWebEngineUrlRequestJob *job, const QString &key) {
    if (!m_library) {
        refuse(job, QStringLiteral("no lesson library"));
        return;
    }
    QPointer<LessonSchemeHandler> self(this);
    QPointer<QWebEngineUrlRequestJob> pending(job);
    const QByteArray range = rangeHeader(job);
    auto checking = m_library->checkLesson(key);
    runDetached([](QPointer<LessonSchemeHandler> self, QPointer<QWebEngineUrlRequestJob> job,
                   QCoro::Task<LessonCheck> checking, QString key, QByteArray range) -> QCoro::Task<> {
        const LessonCheck check = co_await std::move(checking);
        // The page may have let go of the request meanwhile.
        if (!self || !job)
            co_return;
        if (!check.playable()) {
            self->refuse(job, check.detail);
            co_return;
        }
        auto *file = new QFile(check.lesson.filePath);
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            self->refuse(job, QStringLiteral("the lesson's file cannot be opened"));
            co_return;
        }
        const ByteRange asked = readByteRange(range, file->size());
        if (asked.kind == ByteRange::Kind::Malformed) {
            delete file;
            self->refuse(job, QStringLiteral("a range header of an unknown form"));
            co_return;
        }
        if (asked.kind == ByteRange::Kind::Unsatisfiable) {
            // Never left to the engine: Qt WebEngine 6.4 frees its loader
            // while it builds its own range error and then uses it, which
            // ends the process. A scheme handler cannot send a status of
            // its own, so the request fails instead of answering 416.
            delete file;
            self->refuse(job, QStringLiteral("a range beyond the end of the file"));
            co_return;
        }
        Q_EMIT self->lessonServed(key, asked.kind == ByteRange::Kind::Part ? asked.first : 0);
        // Given the whole file, the engine seeks to the asked range itself
        // and answers 206 with exactly that part.
        replyWithFile(job, check.lesson.mimeType.toLatin1(), file);
    }(self, pending, std::move(checking), key, range));
}

} // namespace pexal
