/*
 * Drives one accepted socket through a three-state machine: readAvailable() buffers incoming
 * bytes, parseHead() checks the request line and header fields, and the complete request then goes
 * to the dispatcher, whose answer respond() writes. Every refusal goes through reject(), which
 * switches to Responding and answers with a standard status, so later reads are ignored. Every
 * body kind but Hang ends in finish(). Slow bodies are paced by m_slowTimer, and files are
 * refilled from bytesWritten through pumpFile(). The connection owns its socket, and the socket's
 * disconnection deletes the connection.
 */
#include "demo/server/loopback_http_connection.h"

namespace pexal {

namespace {

// Keeps at most this much of a streamed file queued in the socket, so a large
// file never sits in memory whole.
constexpr qint64 kFileChunkBytes = 64 * 1024;
// pumpFile() keeps reading while fewer than 256 KiB are queued, so the queue peaks just under 320
// KiB, one more 64 KiB chunk.
constexpr qint64 kMaxQueuedBytes = 4 * kFileChunkBytes;

// Accepts the HTTP token characters: ASCII letters, digits and the listed punctuation. Space, ':'
// and control bytes fail.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// An empty method or field name is refused, so "GET" passes and "" or "Content Length" does not.
bool isToken(QByteArrayView text) {
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Origin-form only ("/path?query"): no spaces, no control characters.
bool isValidTarget(QByteArrayView target) {
    if (!target.startsWith('/'))
        return false;
    for (char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        // Any byte up to 0x20 (space, tab, CR, LF and other controls) or DEL fails. Bytes from
        // 0x80 up pass, because the unsigned cast keeps them from reading as negative.
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

bool parseLength(const QByteArray &text, qint64 *length) {
    // At most 18 digits keeps the value below 10^18, under qint64's maximum of about 9.2e18, so
    // toLongLong() cannot overflow. A sign, spaces or "0x" fail the digit check, and leading zeros
    // are allowed, so "0005" gives 5.
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    *length = text.toLongLong();
    return true;
}

// Header values and reason phrases go on the wire verbatim; line breaks in
// them would let a caller forge extra header lines.
QByteArray withoutLineBreaks(QByteArray text) {
    // Each CR and LF becomes a space, so "a\r\nX: y" goes out as "a  X: y" on one line.
    text.replace('\r', ' ').replace('\n', ' ');
    return text;
}

} // namespace

// Reparenting the socket ties its lifetime to the connection. The connection in turn lives until
// the socket disconnects, or until an error leaves it unconnected.
LoopbackHttpConnection::LoopbackHttpConnection(QTcpSocket *socket, Limits limits, Dispatcher dispatcher,
                                               QObject *parent)
    : QObject(parent), m_socket(socket), m_limits(limits), m_dispatcher(std::move(dispatcher)) {
    socket->setParent(this);
    m_slowTimer.setSingleShot(false);
    connect(&m_slowTimer, &QTimer::timeout, this, [this] { sendSlowChunk(); });
    connect(socket, &QTcpSocket::readyRead, this, [this] { readAvailable(); });
    connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    // An error alone does not end the connection; deletion is scheduled only once the socket has
    // already dropped to UnconnectedState.
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    });
    // Bytes may have arrived before the server handed the socket over.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(
            this, [this] { readAvailable(); }, Qt::QueuedConnection);
}

LoopbackHttpConnection::~LoopbackHttpConnection() {
    m_slowTimer.stop();
    if (m_socket) {
        // Silence the socket first: closing it below emits signals that must not
        // reach this half-destroyed object.
        m_socket->disconnect(this);
        // abort() drops the connection at once and discards unwritten bytes, unlike the graceful
        // disconnectFromHost() in finish().
        m_socket->abort();
    }
}

// Runs on each readyRead. Data can arrive split anywhere, so the head is searched in the
// accumulated buffer each time, and the body waits until m_bodyLength bytes have collected. Once
// the state is Responding, further bytes stay unread in the socket.
void LoopbackHttpConnection::readAvailable() {
    if (!m_socket || m_state == State::Responding)
        return;
    m_buffer.append(m_socket->readAll());

    if (m_state == State::ReadingHead) {
        // Tolerate blank lines before the request line, as clients may send them.
        qsizetype start = 0;
        // Only whole CRLF pairs are skipped. A lone LF before the request line stays, and
        // parseHead() answers it with 400.
        while (m_buffer.mid(start, 2) == "\r\n")
            start += 2;
        if (start > 0)
            m_buffer.remove(0, start);

        const auto headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            // Without a complete head, the buffer may only grow to maxHeaderBytes. With the
            // default 64 KiB, a client that sends 70000 bytes and no blank line gets 431.
            if (m_buffer.size() > m_limits.maxHeaderBytes)
                reject(431);
            return;
        }
        // A whole head can arrive in one read together with body bytes and pass the check above.
        // This check measures the head alone, its terminating blank line included.
        if (headEnd + 4 > m_limits.maxHeaderBytes) {
            reject(431);
            return;
        }
        if (!parseHead(headEnd))
            return;
        // Drops the head and its blank line, so m_buffer starts at the first body byte.
        m_buffer.remove(0, headEnd + 4);
        m_state = State::ReadingBody;
    }

    if (m_state == State::ReadingBody) {
        // Without a Content-Length, m_bodyLength is 0 and the request proceeds at once.
        if (m_buffer.size() < m_bodyLength)
            return;
        // Bytes beyond the declared length, such as a pipelined second request, are discarded with
        // the buffer, since each connection serves one request.
        m_request.body = m_buffer.left(m_bodyLength);
        m_buffer.clear();
        // Switching to Responding before the dispatcher runs makes any later readyRead a no-op.
        m_state = State::Responding;
        // HEAD is matched case-sensitively. It suppresses the body only for Fixed and File
        // answers, which still declare the full length.
        m_headOnly = m_request.method == "HEAD";
        respond(m_dispatcher(m_request));
    }
}

bool LoopbackHttpConnection::parseHead(qsizetype headEnd) {
    // left(headEnd) stops before the final CRLFCRLF, so the last line arrives without its CR; that
    // is why the check below exempts it.
    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    QList<QByteArray> trimmed;
    trimmed.reserve(lines.size());
    for (const auto &line : lines) {
        // Every line but the last still carries its CR; a bare LF is malformed.
        if (&line != &lines.last() && !line.endsWith('\r')) {
            reject(400);
            return false;
        }
        trimmed.append(line.endsWith('\r') ? line.chopped(1) : line);
    }

    // Exactly two single spaces are required. "GET  / HTTP/1.1" splits into four parts and a
    // tab-separated line into fewer, and both are refused.
    const QList<QByteArray> requestLine = trimmed.first().split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !isValidTarget(requestLine[1]) ||
        (requestLine[2] != "HTTP/1.1" && requestLine[2] != "HTTP/1.0")) {
        reject(400);
        return false;
    }
    m_request.method = requestLine[0];
    m_request.target = requestLine[1];

    QByteArray declaredLength;
    for (qsizetype i = 1; i < trimmed.size(); ++i) {
        const QByteArray &line = trimmed[i];
        const auto colon = line.indexOf(':');
        // Folded continuation lines and names with white space are refused.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) {
            reject(400);
            return false;
        }
        const QByteArray name = line.left(colon);
        // White space around the value is trimmed. The name is kept as spelled, so LoopbackRequest
        // lookups compare case-insensitively.
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // Repeated Content-Length fields pass only when their trimmed values match exactly:
            // "5" and "5" pass, while "5" and "05" get 400.
            if (!declaredLength.isNull() && declaredLength != value) {
                reject(400);
                return false;
            }
            declaredLength = value;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            // Chunked request bodies are not needed by any client here.
            reject(501);
            return false;
        }
        // Content-Length is also kept among the recorded headers.
        m_request.headers.append({name, value});
    }

    // Reset on every parse, so an absent Content-Length means an empty body.
    m_bodyLength = 0;
    if (!declaredLength.isNull() && !parseLength(declaredLength, &m_bodyLength)) {
        reject(400);
        return false;
    }
    // Checked against the declared length before any body bytes are buffered. With the default 16
    // MiB limit, "Content-Length: 20000000" gets 413 at once.
    if (m_bodyLength > m_limits.maxBodyBytes) {
        reject(413);
        return false;
    }
    return true;
}

// Can run before m_request is complete. It sends a Fixed answer with an empty body and
// Content-Length 0, then closes. The dispatcher is never called, so the request stays out of the
// server's records.
void LoopbackHttpConnection::reject(int code) {
    m_state = State::Responding;
    m_buffer.clear();
    respond(LoopbackResponse::status(code, LoopbackResponse::standardReason(code)));
}

void LoopbackHttpConnection::writeHead(const LoopbackResponse &response, qint64 contentLength) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.statusCode) + ' ' +
                      withoutLineBreaks(response.reason) + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + withoutLineBreaks(response.contentType) + "\r\n";
    // A negative contentLength leaves the field out, which is how UndeclaredLength marks its end
    // by closing instead.
    if (contentLength >= 0)
        head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += withoutLineBreaks(name) + ": " + withoutLineBreaks(value) + "\r\n";
    // Always the last field, so every answer announces that the connection ends.
    head += "Connection: close\r\n\r\n";
    m_socket->write(head);
}

void LoopbackHttpConnection::respond(const LoopbackResponse &response) {
    if (!m_socket)
        return;
    switch (response.kind) {
    // Writes nothing and leaves the socket open; only the peer closing or the connection's
    // destruction ends it.
    case LoopbackResponse::Body::Hang:
        return;
    case LoopbackResponse::Body::Fixed:
        writeHead(response, response.body.size());
        if (!m_headOnly)
            m_socket->write(response.body);
        finish();
        return;
    case LoopbackResponse::Body::DropMidBody:
        // Declares the full length but writes only the shorter body before closing. For example,
        // dropMidBody(1000, 400) declares 1000 bytes and sends 400.
        writeHead(response, response.declaredLength);
        m_socket->write(response.body);
        finish();
        return;
    case LoopbackResponse::Body::UndeclaredLength:
        writeHead(response, -1);
        m_socket->write(response.body);
        finish();
        return;
    case LoopbackResponse::Body::Slow:
        writeHead(response, response.declaredLength);
        m_slowTotal = response.declaredLength;
        m_slowChunk = response.chunkBytes;
        m_slowSent = 0;
        m_slowBody = response.body;
        // The first chunk goes out at once and the timer sends the rest. With 10 bytes in chunks
        // of 4, that is 4 now, then 4 and 2 on two ticks.
        sendSlowChunk();
        // A zero total, or a body that fits in one chunk, is already finished inside
        // sendSlowChunk(), so no timer starts.
        if (m_slowSent < m_slowTotal)
            m_slowTimer.start(response.intervalMs);
        return;
    case LoopbackResponse::Body::File:
        m_file.setFileName(response.filePath);
        if (!m_file.open(QIODevice::ReadOnly)) {
            // writeHead() has not run yet on this path, so the 404's head is the only one sent.
            respond(LoopbackResponse::status(404, "Not Found", "Not Found"));
            return;
        }
        writeHead(response, m_file.size());
        // For HEAD the length is declared but nothing is read, so the first pumpFile() call closes
        // at once.
        m_fileRemaining = m_headOnly ? 0 : m_file.size();
        // Each completed socket write calls pumpFile() again to refill the queue.
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { pumpFile(); });
        pumpFile();
        return;
    }
}

// With an empty m_slowBody, the bytes come from pattern() at offset m_slowSent, so stream position
// i holds 'a' + i % 26 across chunk boundaries.
void LoopbackHttpConnection::sendSlowChunk() {
    if (!m_socket)
        return;
    // The last chunk is cut to what remains: with 10 in total, chunks of 4 and 8 already sent, it
    // is 2.
    const qint64 size = qMin(m_slowChunk, m_slowTotal - m_slowSent);
    if (size > 0) {
        m_socket->write(m_slowBody.isEmpty() ? LoopbackResponse::pattern(m_slowSent, size)
                                             : m_slowBody.mid(m_slowSent, size));
        m_slowSent += size;
    }
    if (m_slowSent >= m_slowTotal) {
        m_slowTimer.stop();
        finish();
    }
}

void LoopbackHttpConnection::pumpFile() {
    if (!m_socket || !m_file.isOpen())
        return;
    // Stops once the socket queue reaches the cap. The bytesWritten connection made in respond()
    // resumes it.
    while (m_fileRemaining > 0 && m_socket->bytesToWrite() < kMaxQueuedBytes) {
        const QByteArray chunk = m_file.read(qMin(kFileChunkBytes, m_fileRemaining));
        if (chunk.isEmpty())
            break; // read error or the file shrank: the client sees a short body
        m_fileRemaining -= chunk.size();
        m_socket->write(chunk);
    }
    // Ends on exhaustion, end of file or a read error. Otherwise it returns and waits for the next
    // bytesWritten.
    if (m_fileRemaining == 0 || m_file.atEnd() || m_file.error() != QFileDevice::NoError) {
        m_file.close();
        finish();
    }
}

void LoopbackHttpConnection::finish() {
    // Closes after everything queued has been written.
    if (m_socket)
        m_socket->disconnectFromHost();
}

} // namespace pexal
