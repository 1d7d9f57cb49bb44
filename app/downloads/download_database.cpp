/*
 * Keeps the downloads file as an ordered list of raw key and value texts, plus a hash from each
 * decoded key to its list position, so records round-trip byte for byte apart from whitespace.
 * parse lets Qt validate the whole document, then ObjectScanner splits the already-valid text into
 * members. load and save wrap parse and toJson with file handling, and save writes through
 * QSaveFile. Values are decoded only on request, and stringMembers scans a record's text for a few
 * string fields without building a QJsonObject. Every change goes through append or remove, which
 * keep m_index equal to each key's position in m_entries.
 */
#include "app/downloads/download_database.h"

#include "app/common/json_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>
#include <algorithm>
#include <cstring>
#include <optional>

namespace pexal {

namespace {

// Only JSON's four whitespace characters count as space; other Unicode spaces are not skipped.
inline bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks the text of a JSON object that Qt's parser has already accepted and
// cuts it into key and value texts. Every step is still bounds-checked, so a
// disagreement with Qt's parser is a failure, never a read past the end.
class ObjectScanner final {
public:
    // Holds raw pointers into `text`, which must outlive the scanner and stay unchanged while it
    // scans.
    explicit ObjectScanner(const QByteArray &text)
        : m_begin(text.constData()), m_pos(m_begin), m_end(m_begin + text.size()) {}

    struct Member {
        QByteArray keyJson;
        QByteArray valueJson;
    };

    // Copies each member's key and compacted value; nothing but space may
    // follow the object.
    bool scan(QList<Member> &members) {
        // Keys are copied verbatim, escapes included; values are compacted.
        return walkMembers([&members](QByteArrayView key, QByteArrayView value) {
                   members.append(Member{key.toByteArray(), compact(value.data(), value.data() + value.size())});
               }) &&
               trailingSpaceOnly();
    }

    // Calls `member(keyJson, valueJson)` for each member of the object at the
    // current position, with views into the text: nothing is copied.
    template <typename Visit> bool walkMembers(Visit member) {
        skipSpace();
        if (!take('{'))
            return false;
        skipSpace();
        // An empty object "{}" visits nothing and succeeds.
        if (take('}'))
            return true;
        for (;;) {
            skipSpace();
            const char *keyStart = m_pos;
            if (!skipString())
                return false;
            const QByteArrayView key(keyStart, m_pos - keyStart);
            skipSpace();
            if (!take(':'))
                return false;
            skipSpace();
            const char *valueStart = m_pos;
            if (!skipValue())
                return false;
            member(key, QByteArrayView(valueStart, m_pos - valueStart));
            skipSpace();
            // After a comma another key must follow, so a trailing comma fails in skipString.
            if (take(','))
                continue;
            // Leaves the position just past the closing brace, so scan can check what follows.
            return take('}');
        }
    }

private:
    bool take(char c) {
        if (m_pos < m_end && *m_pos == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    void skipSpace() {
        while (m_pos < m_end && isJsonSpace(*m_pos))
            ++m_pos;
    }

    bool trailingSpaceOnly() {
        skipSpace();
        return m_pos == m_end;
    }

    // Jumps from quote to quote with memchr instead of decoding escapes. In "x\"y" the first quote
    // found follows one backslash, an odd count, so the search goes on to the final quote. In
    // "x\\" the quote follows two backslashes, an even count, and closes the string.
    bool skipString() {
        if (!take('"'))
            return false;
        for (;;) {
            const auto *quote = static_cast<const char *>(std::memchr(m_pos, '"', m_end - m_pos));
            if (!quote)
                return false;
            // The quote closes the string unless an odd run of backslashes escapes it.
            qsizetype backslashes = 0;
            // Counting stops at the current position, so backslashes before an escaped quote that
            // was already passed are not counted again.
            for (const char *p = quote; p > m_pos && p[-1] == '\\'; --p)
                ++backslashes;
            m_pos = quote + 1;
            if (backslashes % 2 == 0)
                return true;
        }
    }

    // Strings go through skipString. Objects and arrays are skipped by bracket depth, stepping
    // over strings so brackets inside them do not count. Any other value (number, true, false,
    // null) runs to the next comma, brace or whitespace. Bracket kinds are not matched against
    // each other; the earlier JSON validation has already ensured they pair.
    bool skipValue() {
        if (m_pos >= m_end)
            return false;
        const char first = *m_pos;
        if (first == '"')
            return skipString();
        if (first == '{' || first == '[') {
            int depth = 0;
            while (m_pos < m_end) {
                const char c = *m_pos;
                if (c == '"') {
                    if (!skipString())
                        return false;
                    continue;
                }
                ++m_pos;
                if (c == '{' || c == '[')
                    ++depth;
                else if ((c == '}' || c == ']') && --depth == 0)
                    return true;
            }
            return false;
        }
        const char *start = m_pos;
        while (m_pos < m_end && *m_pos != ',' && *m_pos != '}' && !isJsonSpace(*m_pos))
            ++m_pos;
        // Fails when no character was consumed.
        return m_pos > start;
    }

    // The value's text without whitespace outside strings.
    static QByteArray compact(const char *begin, const char *end) {
        if (std::none_of(begin, end, [](char c) { return isJsonSpace(c); })) // what this store writes
            return QByteArray(begin, end - begin);
        // Copies the text without whitespace outside strings. Inside a string, an escaped
        // character is copied together with its backslash, so an escaped quote does not end the
        // string. For example { "a" : [1, 2] } becomes {"a":[1,2]}.
        QByteArray out;
        out.reserve(end - begin);
        bool inString = false;
        for (const char *p = begin; p < end; ++p) {
            const char c = *p;
            if (inString) {
                out.append(c);
                if (c == '\\' && p + 1 < end)
                    out.append(*++p);
                else if (c == '"')
                    inString = false;
            } else if (!isJsonSpace(c)) {
                out.append(c);
                inString = c == '"';
            }
        }
        return out;
    }

    const char *const m_begin;
    const char *m_pos;
    const char *const m_end;
};

// Turns the Expected result of parseJsonValue into an optional and drops the error text.
std::optional<QJsonValue> decodeValue(QByteArrayView json) {
    Expected<QJsonValue> value = parseJsonValue(json);
    if (!value)
        return std::nullopt;
    return std::move(value).value();
}

// The text of a JSON string literal that has been validated already.
QString decodeString(QByteArrayView literal) {
    // Without a backslash, the bytes between the quotes are the string itself, read as UTF-8. With
    // escapes, the JSON decoder resolves them. A literal that fails to decode yields an empty
    // string.
    if (!literal.contains('\\'))
        return QString::fromUtf8(literal.data() + 1, literal.size() - 2);
    return decodeValue(literal).value_or(QJsonValue()).toString();
}

QString decodeKey(const QByteArray &keyJson) {
    if (!keyJson.contains('\\'))
        return QString::fromUtf8(keyJson.constData() + 1, keyJson.size() - 2);
    return decodeValue(keyJson).value_or(QJsonValue()).toString();
}

} // namespace

Expected<DownloadDatabase> DownloadDatabase::parse(const QByteArray &json) {
    // Qt's parser decides what is valid JSON; the scanner below only splits
    // text that has passed it.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(
            QStringLiteral("invalid JSON at offset %1: %2").arg(error.offset).arg(error.errorString()));
    if (!document.isObject())
        return fail(QStringLiteral("the top level is not a JSON object"));

    QList<ObjectScanner::Member> members;
    // Scans the same bytes Qt accepted; if the two parsers disagree, parse fails.
    if (!ObjectScanner(json).scan(members))
        return fail(QStringLiteral("the JSON object could not be split into records"));

    DownloadDatabase database;
    database.m_entries.reserve(members.size());
    database.m_index.reserve(members.size());
    // Goes through append, so a repeated key overwrites the value in its first position:
    // {"k":1,"j":2,"k":3} yields k:3 and then j:2.
    for (auto &member : members) {
        Entry entry;
        // The decoded key indexes m_index; the original literal is kept so it can be written back
        // unchanged.
        entry.key = decodeKey(member.keyJson);
        entry.keyJson = std::move(member.keyJson);
        entry.valueJson = std::move(member.valueJson);
        database.append(entry);
    }
    return database;
}

Expected<DownloadDatabase> DownloadDatabase::load(const QString &path) {
    const QFileInfo info(path);
    // For a dangling symlink exists() is false, but isSymLink() is true, so it is not treated as
    // missing; it falls through to open(), whose error is reported.
    if (!info.exists() && !info.isSymLink())
        return DownloadDatabase();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    const QByteArray text = file.readAll();
    // Checks the device error instead of the length, since readAll can return partial data when
    // reading fails.
    if (file.error() != QFileDevice::NoError)
        return fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return parse(text);
}

Expected<void> DownloadDatabase::save(const QString &path) const {
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        return fail(QStringLiteral("cannot create the directory %1").arg(parent));
    QSaveFile file(path);
    // Unbuffered, so a short write (full disk, size limit) shows in write()'s
    // count: Qt 6.4's commit() reports success even when flushing buffered
    // data failed, and the renamed file would then be cut short.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(QStringLiteral("cannot open %1 for writing: %2").arg(path, file.errorString()));
    const QByteArray text = toJson();
    // The whole text goes out in one unbuffered write, so the returned count is what reached the
    // temporary file.
    const qint64 written = file.write(text);
    if (written != text.size() || !file.flush()) {
        // Prefers Qt's device error and falls back to the byte counts, for example "only 4096 of
        // 10000 bytes written".
        const QString error =
            file.error() != QFileDevice::NoError
                ? file.errorString()
                : QStringLiteral("only %1 of %2 bytes written").arg(written).arg(text.size());
        // Discards the temporary file, so the existing file at path stays as it was.
        file.cancelWriting();
        return fail(QStringLiteral("cannot write %1: %2").arg(path, error));
    }
    if (!file.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return {};
}

QByteArray DownloadDatabase::toJson() const {
    // Reserves 2 bytes for the braces plus, per entry, its key, its value, the colon and a comma.
    // One entry with key "a" (3 bytes) and value 1 reserves 8 bytes for the 7-byte {"a":1}.
    qsizetype size = 2;
    for (const Entry &entry : m_entries)
        size += entry.keyJson.size() + entry.valueJson.size() + 2;
    QByteArray out;
    out.reserve(size);
    out.append('{');
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (i > 0)
            out.append(',');
        out.append(m_entries.at(i).keyJson).append(':').append(m_entries.at(i).valueJson);
    }
    out.append('}');
    return out;
}

QJsonValue DownloadDatabase::valueAt(qsizetype index) const {
    // A value whose text fails to decode reads as Undefined, the same as a missing key in value().
    return decodeValue(m_entries.at(index).valueJson).value_or(QJsonValue(QJsonValue::Undefined));
}

QJsonValue DownloadDatabase::value(const QString &key) const {
    const auto found = m_index.constFind(key);
    return found == m_index.cend() ? QJsonValue(QJsonValue::Undefined) : valueAt(*found);
}

std::optional<QList<std::optional<QString>>> DownloadDatabase::stringMembers(
    qsizetype index, const QList<QLatin1StringView> &names) const {
    const QByteArray &text = m_entries.at(index).valueJson;
    // One slot per requested name, in the order of names. walkMembers fails for a value that is
    // not an object, which gives nullopt.
    QList<std::optional<QString>> found(names.size());
    const bool isObject = ObjectScanner(text).walkMembers([&](QByteArrayView keyJson, QByteArrayView value) {
        // Keys as this store writes them need no decoding to be compared.
        const bool plain = !keyJson.contains('\\');
        // The key without its quotes; a plain ASCII name compares against it byte for byte, with
        // no decoding.
        const QByteArrayView rawKey = keyJson.sliced(1, keyJson.size() - 2);
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (plain ? rawKey != QByteArrayView(names[i].data(), names[i].size())
                      : decodeString(keyJson) != names[i])
                continue;
            // As a JSON object reads, a repeated key keeps its last value.
            found[i] = value.startsWith('"') ? std::optional<QString>(decodeString(value)) : std::nullopt;
        }
    });
    if (!isObject)
        return std::nullopt;
    return found;
}

Expected<void> DownloadDatabase::insertOrReplace(const QString &key, const QByteArray &valueJson) {
    QList<ObjectScanner::Member> members;
    // Wrapping the value as the single member of an object lets the scanner return it compacted. A
    // member count other than one means the text does not split into exactly one value.
    const QByteArray wrapped = "{\"\":" + valueJson + '}';
    if (!decodeValue(valueJson) || !ObjectScanner(wrapped).scan(members) || members.size() != 1)
        return fail(QStringLiteral("the value for %1 is not one JSON value").arg(key));
    // The stored key literal is rebuilt from key, so a replaced entry takes this spelling,
    // whatever escapes the file used before.
    append(Entry{key, jsonStringLiteralUtf8(key), members.first().valueJson});
    return {};
}

bool DownloadDatabase::remove(const QString &key) {
    const auto found = m_index.constFind(key);
    if (found == m_index.cend())
        return false;
    const qsizetype at = *found;
    m_index.erase(found);
    // Erasing from the middle shifts later entries down by one, so every index from `at` onward is
    // rewritten: removing b from [a,b,c] moves c from 2 to 1.
    m_entries.removeAt(at);
    for (qsizetype i = at; i < m_entries.size(); ++i)
        m_index[m_entries.at(i).key] = i;
    return true;
}

void DownloadDatabase::append(const Entry &entry) {
    const auto found = m_index.constFind(entry.key);
    // An existing key is overwritten in its old position; only a new key grows the list and gets
    // an index.
    if (found != m_index.cend()) {
        m_entries[*found] = entry;
        return;
    }
    m_index.insert(entry.key, m_entries.size());
    m_entries.append(entry);
}

} // namespace pexal
