#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <utility>

namespace pexal {

// What the loopback server should send back for one request. Besides ordinary
// answers it describes the misbehaving servers that clients must survive:
// one that never answers, one that breaks off mid-body, one that trickles, one
// that gives no length. Build it with the static helpers and adjust with
// withHeader().
struct LoopbackResponse final {
    enum class Body {
        Fixed,            // `body`, with a Content-Length
        Hang,             // nothing at all; the connection stays open until the server goes
        DropMidBody,      // declares `declaredLength`, sends `body`, then closes
        Slow,             // `declaredLength` bytes (of `body`, else of pattern()), `chunkBytes` every `intervalMs`
        UndeclaredLength, // `body` without a Content-Length, end marked by closing
        File,             // the file at `filePath`, streamed from disk
    };

    Body kind = Body::Fixed;
    int statusCode = 200;
    // Sent verbatim after the code; empty gives a status line without a reason phrase.
    QByteArray reason = "OK";
    QByteArray contentType = "text/html; charset=utf-8";
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 declaredLength = 0;
    qint64 chunkBytes = 0;
    int intervalMs = 0;
    QString filePath;

    // 200 OK with `body`.
    static LoopbackResponse ok(QByteArray body, QByteArray contentType = "text/html; charset=utf-8");
    // Any status; `reason` may be empty (no reason phrase) or white space only.
    static LoopbackResponse status(int code, QByteArray reason, QByteArray body = {});
    // Accepts the request and never answers.
    static LoopbackResponse hang();
    // 200 declaring `declaredLength` bytes, sending only the first `bytesSent`
    // bytes of pattern() before closing the connection.
    static LoopbackResponse dropMidBody(qint64 declaredLength, qint64 bytesSent);
    // 200 with `totalBytes` bytes of pattern(), `chunkBytes` at a time, the first at
    // once and then one every `intervalMs` milliseconds.
    static LoopbackResponse slowBody(qint64 totalBytes, qint64 chunkBytes, int intervalMs);
    // 200 with `body`, `chunkBytes` at a time like slowBody(): a real file at a
    // slow line's pace.
    static LoopbackResponse trickle(QByteArray body, qint64 chunkBytes, int intervalMs,
                                    QByteArray contentType = "application/octet-stream");
    // 200 with `body` and no Content-Length; the server closes after the last byte.
    static LoopbackResponse undeclaredLength(QByteArray body);
    // `code` (301, 302, 303, 307, 308) with a Location header.
    static LoopbackResponse redirect(int code, QByteArray location);
    // 200 with the file's bytes, read from disk chunk by chunk while sending.
    // The content type follows the file name when none is given; a file that
    // cannot be opened is answered with 404.
    static LoopbackResponse file(QString path, QByteArray contentType = {});

    // The deterministic bytes that dropMidBody() and slowBody() send: byte i of
    // the body is 'a' + i % 26, so a client can check position and content.
    static QByteArray pattern(qint64 offset, qint64 length);
    // The Content-Type for a file name's suffix; application/octet-stream if unknown.
    static QByteArray contentTypeFor(const QString &fileName);
    // The usual reason phrase of a status code, empty for unknown codes.
    static QByteArray standardReason(int code);

    LoopbackResponse &withHeader(QByteArray name, QByteArray value);
};

} // namespace pexal
