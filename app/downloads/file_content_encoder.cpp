/*
 * Turns a file's bytes into the JSON text of an array of numbers, one bounded chunk per call. A
 * table built at compile time holds each byte value's text with its comma, so encoding is a lookup
 * and a copy. The read position, the buffer's fill and three flags carry the state from one call
 * to the next, so bytes read but not yet encoded open the next chunk.
 */
#include "app/downloads/file_content_encoder.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cstring>

namespace pexal {

namespace {

// ",0" to ",255" for every byte value: the digits with their leading comma.
struct ByteText {
    // Not terminated: only the first `length` bytes count, and the unused tail stays zero from the
    // table's value-initialisation.
    char text[4];
    unsigned char length;
};

constexpr std::array<ByteText, 256> makeByteTexts() {
    std::array<ByteText, 256> table{};
    for (int value = 0; value < 256; ++value) {
        ByteText &entry = table[static_cast<size_t>(value)];
        int n = 0;
        entry.text[n++] = ',';
        if (value >= 100)
            entry.text[n++] = static_cast<char>('0' + value / 100);
        // A digit is written only when the value has it, so 7 gives ",7" (length 2); the % 10
        // makes 205 give ",205", not ",2205".
        if (value >= 10)
            entry.text[n++] = static_cast<char>('0' + value / 10 % 10);
        entry.text[n++] = static_cast<char>('0' + value % 10);
        entry.length = static_cast<unsigned char>(n);
    }
    return table;
}

constexpr std::array<ByteText, 256> byteTexts = makeByteTexts();

// The longest text of one value: a comma and three digits.
constexpr qsizetype maxValueText = 4;

} // namespace

FileContentEncoder::FileContentEncoder(std::unique_ptr<QFile> file, qsizetype chunkSize)
    : m_file(std::move(file)), m_chunkSize(std::max(chunkSize, minimumChunkSize)) {
    // One chunk holds at most chunkSize / 4 values, so a bigger buffer would
    // only hold bytes that wait for later chunks.
    m_buffer.resize(m_chunkSize / maxValueText);
}

FileContentEncoder::FileContentEncoder(FileContentEncoder &&) noexcept = default;
FileContentEncoder &FileContentEncoder::operator=(FileContentEncoder &&) noexcept = default;
FileContentEncoder::~FileContentEncoder() = default;

Expected<FileContentEncoder> FileContentEncoder::open(const QString &path, qsizetype chunkSize) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(QStringLiteral("cannot open %1: %2").arg(path, file->errorString()));
    return FileContentEncoder(std::move(file), chunkSize);
}

Expected<QByteArray> FileContentEncoder::nextChunk() {
    if (m_finished)
        return QByteArray();
    // Left uninitialized because only the first `length` bytes survive the truncate at the end.
    QByteArray chunk(m_chunkSize, Qt::Uninitialized);
    char *const out = chunk.data();
    qsizetype length = 0;
    if (!m_started) {
        out[length++] = '[';
        m_started = true;
    }
    // Four free bytes fit any value, and also the closing bracket when the file ends.
    while (m_chunkSize - length >= maxValueText) {
        if (m_bufferPos == m_bufferFill) {
            // The buffer is refilled only once every byte in it has been encoded.
            const qint64 read = m_file->read(m_buffer.data(), m_buffer.size());
            if (read < 0)
                return fail(
                    QStringLiteral("cannot read %1: %2").arg(m_file->fileName(), m_file->errorString()));
            m_bufferPos = 0;
            m_bufferFill = read;
            if (read == 0) {
                out[length++] = ']';
                m_finished = true;
                m_file->close();
                break;
            }
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(m_buffer.constData());
        // Example: a 16-byte first chunk has 15 bytes left after "[", room for 3 values however
        // many bytes are buffered.
        qsizetype count = std::min(m_bufferFill - m_bufferPos, (m_chunkSize - length) / maxValueText);
        if (m_firstValue) {
            const ByteText &entry = byteTexts[bytes[m_bufferPos++]];
            // The array's first value goes without its comma. Count is at least one here, so the
            // decrement leaves it zero or more.
            std::memcpy(out + length, entry.text + 1, maxValueText - 1);
            length += entry.length - 1;
            m_firstValue = false;
            --count;
        }
        for (const unsigned char *p = bytes + m_bufferPos, *end = p + count; p != end; ++p) {
            // Copying all four bytes is cheaper than copying `length` of them;
            // the loop bound leaves room for them.
            const ByteText &entry = byteTexts[*p];
            std::memcpy(out + length, entry.text, maxValueText);
            length += entry.length;
        }
        m_bufferPos += count;
    }
    chunk.truncate(length);
    return chunk;
}

} // namespace pexal
