// Maintenance's record rules against a real store tree, with a fuzzed
// database. "@ROOT@" in the input stands for the store's directory, so seeds
// can name files that exist. Properties:
// - a database that does not load, or a record whose "filePath" is not text,
//   stops the run: the database file and the tree stay exactly as they were;
// - otherwise the saved database holds, in their order and with their exact
//   text, precisely the object records whose file exists;
// - the directories of kept records, directories that are not hash
//   directories, and everything outside the store survive; a hash directory
//   that is a symbolic link is removed as a link, never followed.

#include "fuzz_support.h"

#include "app/common/debug_console.h"

#include "app/downloads/download_maintenance.h"
#include "app/downloads/download_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace pexal;

// The targets log what they refuse, thousands of times a second.
static const bool quietConsole = (setConsoleSink([](const QString &) {}), true);

namespace {

struct Tree {
    QString root;
    QString outside;
};

const Tree &tree() {
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/pexal-fuzz-maintenance-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/pexal-fuzz-maintenance-XXXXXX"));
    static const Tree t{dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("outside"))};
    return t;
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList snapshot(const QString &root) {
    QStringList out;
    std::function<void(const QString &)> walk = [&](const QString &path) {
        const auto entries = QDir(path).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo &entry : entries) {
            out.append(entry.absoluteFilePath() + (entry.isDir() ? QStringLiteral("/") : QString()));
            if (entry.isDir() && !entry.isSymLink())
                walk(entry.absoluteFilePath());
        }
    };
    walk(root);
    return out;
}

void resetTree(const Tree &t) {
    QDir(t.root).removeRecursively();
    writeFile(t.root + QStringLiteral("/a/b/one.dat"), "one");
    writeFile(t.root + QStringLiteral("/c/d/two.mp3"), "two");
    QDir().mkpath(t.root + QStringLiteral("/e"));
    QDir().mkpath(t.root + QStringLiteral("/notahash/x"));
    writeFile(t.outside + QStringLiteral("/keep.txt"), "keep");
    QFile::link(t.outside, t.root + QStringLiteral("/g"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::application();
    const Tree &t = tree();
    resetTree(t);
    QByteArray text = fuzz::bytes(data, size);
    text.replace("@ROOT@", t.root.toUtf8());
    const QString dbPath = t.root + QLatin1Char('/') + QLatin1String(downloadsDbFileName);
    writeFile(dbPath, text);
    const QStringList before = snapshot(t.root);
    // Which records name an existing file, judged before the run deletes anything.
    const Expected<DownloadDatabase> original = DownloadDatabase::parse(text);
    QList<bool> fileExists;
    if (original) {
        for (qsizetype i = 0; i < original->size(); ++i)
            fileExists.append(QFileInfo(original->valueAt(i).toObject().value(QLatin1String("filePath")).toString())
                                  .isFile());
    }

    DownloadStoreOptions options;
    options.maintenanceSliceSize = 2;
    DownloadStore store(t.root, options);
    MaintenanceReport report;
    fuzz::runToEnd([](DownloadStore *s, MaintenanceReport *out) -> QCoro::Task<> {
        *out = co_await s->performMaintenance();
    }(&store, &report));

    FUZZ_CHECK(QFileInfo(t.outside + QStringLiteral("/keep.txt")).isFile());
    FUZZ_CHECK(QFileInfo(t.root + QStringLiteral("/notahash/x")).isDir());

    bool stops = !original.ok();
    if (original) {
        for (qsizetype i = 0; i < original->size(); ++i) {
            const QJsonValue value = original->valueAt(i);
            if (value.isObject() && !value.toObject().value(QLatin1String("filePath")).isString())
                stops = true;
        }
    }
    if (stops) {
        FUZZ_CHECK(!report.databaseSaved && report.deletedDirectories == 0);
        FUZZ_CHECK(readFile(dbPath) == text);
        FUZZ_CHECK(snapshot(t.root) == before);
        return 0;
    }

    FUZZ_CHECK(report.databaseSaved);
    const Expected<DownloadDatabase> saved = DownloadDatabase::load(dbPath);
    FUZZ_CHECK_MSG(saved.ok(), saved.error());
    qsizetype next = 0;
    for (qsizetype i = 0; i < original->size(); ++i) {
        const QJsonValue value = original->valueAt(i);
        const bool keep = value.isObject() && fileExists.at(i);
        if (!keep)
            continue;
        FUZZ_CHECK_MSG(next < saved->size(), QString::fromUtf8(original->at(i).valueJson));
        FUZZ_CHECK(saved->at(next).key == original->at(i).key);
        FUZZ_CHECK(saved->at(next).valueJson == original->at(i).valueJson);
        ++next;
        const QJsonObject record = value.toObject();
        const QString first = record.value(QLatin1String("firstLevel")).toString();
        const QString second = record.value(QLatin1String("secondLevel")).toString();
        if (!first.isEmpty() && before.contains(t.root + u'/' + first + u'/'))
            FUZZ_CHECK_MSG(QFileInfo::exists(t.root + u'/' + first), first);
        if (!first.isEmpty() && !second.isEmpty() && before.contains(t.root + u'/' + first + u'/' + second + u'/'))
            FUZZ_CHECK_MSG(QFileInfo::exists(t.root + u'/' + first + u'/' + second), first + u'/' + second);
    }
    FUZZ_CHECK(next == saved->size());
    FUZZ_CHECK(report.keptRecords == saved->size());
    return 0;
}
