#pragma once

#include "app/downloads/file_content_encoder.h"
#include "runtime/expected.h"

#include <QByteArray>
#include <optional>

namespace pexal {

// The answer to the page's "getFileContent": either no answer at all (the
// page receives null) or a JSON text that the page parses itself: the text
// null for a URL without a stored file, or the stored bytes as a JSON array.
// The array is produced piece by piece, so the caller can hand a large file
// to the page in chunks without holding its text whole.
class FileContentReply final {
public:
    static FileContentReply noAnswer();
    static FileContentReply nullText();
    static FileContentReply content(FileContentEncoder encoder);

    // True when the page is to receive null rather than a text.
    bool isNoAnswer() const { return m_noAnswer; }
    // True when the text is the stored file's bytes.
    bool hasContent() const { return m_encoder.has_value(); }

    bool atEnd() const;
    // The next piece of the text. A file that cannot be read any more is
    // written to the console and returned as a failure: the pieces sent so
    // far are then not a whole text.
    Expected<QByteArray> nextChunk();
    // The whole text at once, for small files.
    Expected<QByteArray> readAll();

private:
    FileContentReply() = default;

    bool m_noAnswer = false;
    bool m_textSent = false;
    std::optional<FileContentEncoder> m_encoder;
};

} // namespace pexal
