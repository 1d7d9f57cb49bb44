/*
 * Builds LoopbackResponse values through static factories. Each factory sets a Body kind and the
 * fields that kind uses, and leaves the rest at the defaults of 200 OK and an HTML content type.
 * pattern() produces the deterministic bytes that dropMidBody() and slowBody() send.
 * contentTypeFor() maps file suffixes to types, and standardReason() supplies status phrases. The
 * connection reads these fields to decide what goes on the wire.
 */
#include "demo/server/loopback_response.h"

#include <QFileInfo>
#include <QHash>

namespace pexal {

namespace {

constexpr auto kBinaryType = "application/octet-stream";

} // namespace

LoopbackResponse LoopbackResponse::ok(QByteArray body, QByteArray contentType) {
    LoopbackResponse response;
    response.body = std::move(body);
    response.contentType = std::move(contentType);
    return response;
}

// The reason is taken as given, not looked up, so status(404, "") sends a status line with no
// reason phrase.
LoopbackResponse LoopbackResponse::status(int code, QByteArray reason, QByteArray body) {
    LoopbackResponse response;
    response.statusCode = code;
    response.reason = std::move(reason);
    response.body = std::move(body);
    return response;
}

LoopbackResponse LoopbackResponse::hang() {
    LoopbackResponse response;
    response.kind = Body::Hang;
    return response;
}

LoopbackResponse LoopbackResponse::dropMidBody(qint64 declaredLength, qint64 bytesSent) {
    LoopbackResponse response;
    response.kind = Body::DropMidBody;
    response.contentType = kBinaryType;
    response.declaredLength = declaredLength;
    // bytesSent is clamped into 0..declaredLength: dropMidBody(100, 250) sends all 100 bytes, and
    // dropMidBody(100, -5) sends none.
    response.body = pattern(0, qBound<qint64>(0, bytesSent, declaredLength));
    return response;
}

LoopbackResponse LoopbackResponse::slowBody(qint64 totalBytes, qint64 chunkBytes, int intervalMs) {
    LoopbackResponse response;
    response.kind = Body::Slow;
    response.contentType = kBinaryType;
    // Negative totals and intervals become 0, and the chunk size becomes at least 1, so each tick
    // sends at least one byte until the total is reached. body stays empty, so the connection
    // sends pattern bytes.
    response.declaredLength = qMax<qint64>(0, totalBytes);
    response.chunkBytes = qMax<qint64>(1, chunkBytes);
    response.intervalMs = qMax(0, intervalMs);
    return response;
}

LoopbackResponse LoopbackResponse::trickle(QByteArray body, qint64 chunkBytes, int intervalMs, QByteArray contentType) {
    // Reuses slowBody() for the length and pacing. Setting body afterwards makes the connection
    // send its bytes instead of the pattern, and an empty body finishes at once.
    LoopbackResponse response = slowBody(body.size(), chunkBytes, intervalMs);
    response.body = std::move(body);
    response.contentType = std::move(contentType);
    return response;
}

LoopbackResponse LoopbackResponse::undeclaredLength(QByteArray body) {
    LoopbackResponse response;
    response.kind = Body::UndeclaredLength;
    response.body = std::move(body);
    return response;
}

LoopbackResponse LoopbackResponse::redirect(int code, QByteArray location) {
    LoopbackResponse response;
    response.statusCode = code;
    // An unknown code gets an empty reason. The body stays empty, so a Fixed answer with
    // Content-Length 0 goes out.
    response.reason = standardReason(code);
    response.withHeader("Location", std::move(location));
    return response;
}

LoopbackResponse LoopbackResponse::file(QString path, QByteArray contentType) {
    LoopbackResponse response;
    response.kind = Body::File;
    // An empty contentType falls back to the suffix lookup on the path.
    response.contentType = contentType.isEmpty() ? contentTypeFor(path) : std::move(contentType);
    response.filePath = std::move(path);
    return response;
}

QByteArray LoopbackResponse::pattern(qint64 offset, qint64 length) {
    // A negative length yields an empty array.
    QByteArray bytes(qMax<qint64>(0, length), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char('a' + (offset + i) % 26);
    return bytes;
}

QByteArray LoopbackResponse::contentTypeFor(const QString &fileName) {
    static const QHash<QString, QByteArray> types = {
        {QStringLiteral("html"), "text/html; charset=utf-8"},
        {QStringLiteral("htm"), "text/html; charset=utf-8"},
        {QStringLiteral("js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("mjs"), "text/javascript; charset=utf-8"},
        {QStringLiteral("css"), "text/css; charset=utf-8"},
        {QStringLiteral("json"), "application/json"},
        {QStringLiteral("txt"), "text/plain; charset=utf-8"},
        {QStringLiteral("png"), "image/png"},
        {QStringLiteral("svg"), "image/svg+xml"},
        {QStringLiteral("ico"), "image/x-icon"},
        {QStringLiteral("ttf"), "font/ttf"},
        {QStringLiteral("woff2"), "font/woff2"},
        {QStringLiteral("mp3"), "audio/mpeg"},
        {QStringLiteral("wav"), "audio/wav"},
        {QStringLiteral("ogg"), "audio/ogg"},
        {QStringLiteral("mp4"), "video/mp4"},
        {QStringLiteral("webm"), "video/webm"},
    };
    // Only the last suffix counts, and case is ignored: "app.min.JS" maps to text/javascript,
    // while "archive.tar.gz" gets the binary type.
    return types.value(QFileInfo(fileName).suffix().toLower(), kBinaryType);
}

// Codes not listed give an empty reason, which reject() and redirect() pass on unchanged as a
// status line without a phrase.
QByteArray LoopbackResponse::standardReason(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return {};
    }
}

LoopbackResponse &LoopbackResponse::withHeader(QByteArray name, QByteArray value) {
    // Appends rather than replaces, so a name can appear several times. It returns *this so calls
    // can be chained.
    headers.append({std::move(name), std::move(value)});
    return *this;
}

} // namespace pexal
