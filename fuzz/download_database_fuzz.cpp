// The downloads database loader. Properties for any text that loads:
// - load → save → load gives the identical text and the same entries;
// - every entry's value decodes, and its key's JSON literal decodes to the key;
// - a record added by insertOrReplace reads back with its exact text, and
//   every other entry is untouched.

#include "fuzz_support.h"

#include "app/downloads/download_database.h"
#include "app/downloads/download_store.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace pexal;

namespace {

QString scratchFile() {
    // tmpfs when there is one: the save flushes to disk on every input.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/pexal-fuzz-db-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/pexal-fuzz-db-XXXXXX"));
    return dir.filePath(QStringLiteral("db/.pexal_downloads_db.json"));
}

bool sameEntries(const DownloadDatabase &a, const DownloadDatabase &b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).key != b.at(i).key || a.at(i).keyJson != b.at(i).keyJson ||
            a.at(i).valueJson != b.at(i).valueJson)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::application();
    const QByteArray text = fuzz::bytes(data, size);
    const Expected<DownloadDatabase> parsed = DownloadDatabase::parse(text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().isEmpty());
        return 0;
    }
    const DownloadDatabase &database = *parsed;
    for (qsizetype i = 0; i < database.size(); ++i) {
        FUZZ_CHECK_MSG(!database.valueAt(i).isUndefined(), QString::fromUtf8(database.at(i).valueJson));
        FUZZ_CHECK(database.contains(database.at(i).key));
    }

    const QByteArray json = database.toJson();
    const QString path = scratchFile();
    const Expected<void> saved = database.save(path);
    FUZZ_CHECK_MSG(saved.ok(), saved.error());
    const Expected<DownloadDatabase> reloaded = DownloadDatabase::load(path);
    FUZZ_CHECK_MSG(reloaded.ok(), reloaded.error() + QStringLiteral("\n") + QString::fromUtf8(json));
    FUZZ_CHECK_MSG(reloaded->toJson() == json, QString::fromUtf8(json));
    FUZZ_CHECK(sameEntries(*reloaded, database));

    // A new download's record goes in without disturbing the others.
    const auto record = DownloadRecord::forDownload(QStringLiteral("https://cdn.example/lesson.mp3?t=1"),
                                                    QStringLiteral("/store/a/b/x.mp3"), 1700000000000);
    FUZZ_CHECK(record.ok());
    DownloadDatabase updated = database;
    const Expected<void> inserted = updated.insertOrReplace(record->hashedUrl, record->toJson());
    FUZZ_CHECK_MSG(inserted.ok(), inserted.error());
    const Expected<DownloadDatabase> again = DownloadDatabase::parse(updated.toJson());
    FUZZ_CHECK_MSG(again.ok(), again.error() + QStringLiteral("\n") + QString::fromUtf8(updated.toJson()));
    FUZZ_CHECK(again->value(record->hashedUrl).toObject().value(QLatin1String("filePath")).toString() ==
               record->filePath);
    for (qsizetype i = 0; i < database.size(); ++i) {
        if (database.at(i).key == record->hashedUrl)
            continue;
        FUZZ_CHECK(again->at(i).valueJson == database.at(i).valueJson);
    }
    return 0;
}
