#pragma once

#include "runtime/expected.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

// JSON text written and read by the application, in one place. Whatever goes
// into a page script, a bridge answer or a file on disk is written by these
// functions, so escaping exists once.
//
// Every literal written here is valid JSON and, at the same time, a valid
// JavaScript literal that can be placed inside a script: quotes, backslashes,
// control characters, U+2028/U+2029 (which end a line in older JavaScript) and
// unpaired surrogates (which would not survive the way to the engine) are
// escaped; everything else, non-BMP characters included, is copied as it is.

namespace pexal {

// `text` as a quoted string literal.
QString jsonStringLiteral(QStringView text);
void appendJsonStringLiteral(QString &out, QStringView text);

// The same literal as UTF-8 bytes, for files.
QByteArray jsonStringLiteralUtf8(QStringView text);

// Compact JSON text of any value, written straight into UTF-16 (going through
// QJsonDocument costs a UTF-8 round trip, a quarter of a second of UI time for
// 10 MB). Non-finite numbers, which JSON cannot hold, are written as null.
QString jsonText(const QJsonValue &value);
void appendJsonText(QString &out, const QJsonValue &value);

// The same text as jsonText(), written in steps of bounded size, so a large
// answer can be written over several turns of the event loop. Each step
// appends something and stops once it has appended `budget` UTF-16 units; it
// can go past that only by what is never cut: one escape or surrogate pair
// of a string, a number, a keyword or an object key.
class JsonTextWriter final {
public:
    explicit JsonTextWriter(QJsonValue value);
    ~JsonTextWriter();
    JsonTextWriter(const JsonTextWriter &) = delete;
    JsonTextWriter &operator=(const JsonTextWriter &) = delete;

    // Appends the next step to `out`; true once the whole text is written.
    bool writeSome(QString &out, qsizetype budget);
    bool atEnd() const;

private:
    struct Container;
    std::vector<Container> m_open;  // arrays and objects entered, innermost last
    std::optional<QJsonValue> m_next; // the value to start next
    QString m_string;               // the string being written
    qsizetype m_stringAt = -1;      // how much of it is written; -1 when none is
};

// Parses one JSON value of any kind: objects and arrays, and also the scalars
// (numbers, strings, true, false, null) that QJsonDocument refuses at the top
// level. The failure is the parser's own description of the fault.
Expected<QJsonValue> parseJsonValue(QByteArrayView json);

} // namespace pexal
