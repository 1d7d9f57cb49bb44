/*
 * Answers a request for a downloaded file's content in one of three ways: no answer at all, the
 * JSON text null, or the file streamed as a JSON array by the encoder. Callers pull pieces with
 * nextChunk until atEnd, or take the whole text at once with readAll.
 */
#include "app/downloads/file_content_reply.h"

#include "app/common/debug_console.h"

namespace pexal {

FileContentReply FileContentReply::noAnswer() {
    FileContentReply reply;
    reply.m_noAnswer = true;
    return reply;
}

FileContentReply FileContentReply::nullText() {
    return FileContentReply();
}

FileContentReply FileContentReply::content(FileContentEncoder encoder) {
    FileContentReply reply;
    reply.m_encoder.emplace(std::move(encoder));
    return reply;
}

bool FileContentReply::atEnd() const {
    if (m_noAnswer)
        return true;
    return m_encoder ? m_encoder->atEnd() : m_textSent;
}

Expected<QByteArray> FileContentReply::nextChunk() {
    if (m_noAnswer)
        return QByteArray();
    if (!m_encoder) {
        if (m_textSent)
            return QByteArray();
        m_textSent = true;
        return QByteArrayLiteral("null");
    }
    auto chunk = m_encoder->nextChunk();
    // The read error goes to the debug console and is still returned to the caller.
    if (!chunk)
        writeConsoleLine(QStringLiteral("Error reading downloaded file: ") + chunk.error());
    return chunk;
}

Expected<QByteArray> FileContentReply::readAll() {
    QByteArray text;
    while (!atEnd()) {
        auto chunk = nextChunk();
        if (!chunk)
            return chunk;
        text += *chunk;
    }
    return text;
}

} // namespace pexal
