#pragma once

#include "runtime/expected.h"

#include <QByteArray>
#include <QString>
#include <memory>

class QFile;

namespace pexal {

// Streams a file as the JSON text of an array of its byte values, written
// compactly ("[1,2,3]", "[]" for an empty file), in chunks of bounded size.
//
// Lesson files run to hundreds of megabytes and their JSON text is up to four
// times larger, so the text is never built whole: each call reads at most a
// quarter chunk from the file and writes the digits straight into one chunk.
// At any time the encoder holds one read buffer; the caller holds the chunk.
class FileContentEncoder final {
public:
    static constexpr qsizetype defaultChunkSize = qsizetype{1024} * 1024;
    // Room for the brackets and a few values, so every chunk makes progress.
    static constexpr qsizetype minimumChunkSize = 16;

    // Opens `path` for reading. `chunkSize` (in bytes of JSON text) is raised
    // to minimumChunkSize when smaller.
    static Expected<FileContentEncoder> open(const QString &path, qsizetype chunkSize = defaultChunkSize);

    FileContentEncoder(FileContentEncoder &&) noexcept;
    FileContentEncoder &operator=(FileContentEncoder &&) noexcept;
    ~FileContentEncoder();

    // True once the closing bracket has been returned.
    bool atEnd() const { return m_finished; }

    // The next piece of the text, at most chunkSize bytes and never empty
    // before the end. The pieces joined in order are the whole text. Fails
    // when the file cannot be read; the text is then incomplete.
    Expected<QByteArray> nextChunk();

    qsizetype chunkSize() const { return m_chunkSize; }

private:
    FileContentEncoder(std::unique_ptr<QFile> file, qsizetype chunkSize);

    std::unique_ptr<QFile> m_file;
    qsizetype m_chunkSize = defaultChunkSize;
    QByteArray m_buffer;
    qsizetype m_bufferFill = 0;
    qsizetype m_bufferPos = 0;
    bool m_started = false;
    bool m_firstValue = true;
    bool m_finished = false;
};

} // namespace pexal
