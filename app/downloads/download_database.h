#pragma once

#include "runtime/expected.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace pexal {

// The downloads database: one JSON object whose keys are URL hashes and whose
// values are download records, written compactly and always rewritten whole.
//
// Entries keep the order of the file, and each value keeps its exact text
// (made compact), so a rewrite preserves records written by other versions,
// members this version does not know and the order of members inside a
// record. Qt's JSON objects sort their keys, so they only serve for
// validating the text and for reading single values.
class DownloadDatabase final {
public:
    struct Entry {
        QString key;
        QByteArray keyJson;   // the key as a JSON string literal
        QByteArray valueJson; // the value's compact JSON text
    };

    // Decodes the text of a database file. Fails for invalid JSON and for a
    // top level that is not an object. A key given twice keeps its first
    // place and its last value.
    static Expected<DownloadDatabase> parse(const QByteArray &json);

    // Reads the file at `path`. A missing file is an empty database; a file
    // that exists but cannot be read or decoded is a failure.
    static Expected<DownloadDatabase> load(const QString &path);

    // Replaces the file at `path` atomically: the text goes to a temporary
    // file in the same directory, which is flushed and renamed over the old
    // one, so a failed save leaves the previous file whole. Creates missing
    // parent directories.
    Expected<void> save(const QString &path) const;

    QByteArray toJson() const;

    qsizetype size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    const Entry &at(qsizetype index) const { return m_entries.at(index); }
    const QList<Entry> &entries() const { return m_entries; }
    bool contains(const QString &key) const { return m_index.contains(key); }
    // Values are decoded on demand: adding a record needs none of them.
    QJsonValue valueAt(qsizetype index) const;
    QJsonValue value(const QString &key) const;
    // The string members `names` of the value at `index`, each absent when it
    // is missing or not a string; nothing when the value is not an object.
    // Reads the text directly: much cheaper than decoding the whole value.
    std::optional<QList<std::optional<QString>>> stringMembers(qsizetype index,
                                                               const QList<QLatin1StringView> &names) const;

    // Sets `key` to the value whose JSON text is `valueJson`: a new key is
    // appended, an existing key keeps its place. Fails when the text is not
    // one JSON value.
    Expected<void> insertOrReplace(const QString &key, const QByteArray &valueJson);

    // Removes `key` and its value; false when it was not there.
    bool remove(const QString &key);

    // Appends an entry taken from another database (a key already present is
    // replaced in place).
    void append(const Entry &entry);

private:
    QList<Entry> m_entries;
    QHash<QString, qsizetype> m_index;
};

} // namespace pexal
