// Crash injection: a worker process adds download records (or fetches lessons
// through the transfer) without pause and is killed with SIGKILL at seeded
// random points. After every kill the database must load and hold every
// record whose write had returned success, and every lesson reported stored
// must be whole under its final name; no file under a final name may be torn.

#include "app/downloads/download_database.h"
#include "app/downloads/download_store.h"
#include "tests/integration/download_crash_fixture.h"
#include "tests/unit/download_fixtures.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>

using namespace pexal;
using namespace pexal::test;

namespace {

constexpr int kills = 20;
constexpr quint32 seed = 15;

struct Life {
    QList<int> confirmed; // what the worker reported done before the kill
    bool killed = false;
};

// Starts the worker, waits for a few confirmations and a little more, kills it.
Life runAndKill(const QString &mode, const QString &root, int first, QRandomGenerator &random) {
    Life life;
    QProcess worker;
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(QStringLiteral(DOWNLOAD_CRASH_WORKER), {mode, root, QString::number(first)});
    if (!worker.waitForStarted(10000))
        return life;
    const int wanted = static_cast<int>(random.bounded(1, 8));
    QByteArray pending;
    auto take = [&] {
        pending += worker.readAllStandardOutput();
        while (pending.contains('\n')) {
            const qsizetype end = pending.indexOf('\n');
            const QList<QByteArray> words = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 2)
                life.confirmed.append(words.at(1).toInt());
        }
    };
    while (life.confirmed.size() < wanted && worker.state() == QProcess::Running) {
        worker.waitForReadyRead(200);
        take();
    }
    // Somewhere inside the next write: up to a few milliseconds further.
    QThread::usleep(random.bounded(0, 4000));
    if (worker.state() == QProcess::Running) {
        ::kill(static_cast<pid_t>(worker.processId()), SIGKILL);
        life.killed = true;
    }
    worker.waitForFinished(10000);
    take(); // lines written before the kill still count
    return life;
}

QByteArray digest(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

class DownloadCrashTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recordsSurviveKills() {
        QTemporaryDir dir;
        const QString root = dir.path();
        const QString dbPath = root + QLatin1Char('/') + QLatin1String(downloadsDbFileName);
        // A database of some size, so that a save takes long enough to be hit.
        DownloadDatabase seeded;
        for (int n = 0; n < 2000; ++n) {
            const auto record = DownloadRecord::forDownload(crashRecordUrl(-1 - n), QStringLiteral("/x"), n);
            QVERIFY(seeded.insertOrReplace(record->hashedUrl, record->toJson()).ok());
        }
        QVERIFY(seeded.save(dbPath).ok());

        QRandomGenerator random(seed);
        QList<int> confirmed;
        int next = 0, killed = 0;
        for (int k = 0; k < kills; ++k) {
            const Life life = runAndKill(QStringLiteral("records"), root, next, random);
            QVERIFY2(!life.confirmed.isEmpty(), "the worker never confirmed a record");
            killed += life.killed ? 1 : 0;
            confirmed += life.confirmed;
            next = life.confirmed.last() + 2; // the one after may be half written: skip it

            const Expected<DownloadDatabase> loaded = DownloadDatabase::load(dbPath);
            QVERIFY2(loaded.ok(), qPrintable(loaded.error()));
            QVERIFY(loaded->size() >= seeded.size() + confirmed.size());
            for (int n : std::as_const(confirmed)) {
                const auto name = storedFileName(crashRecordUrl(n));
                QVERIFY2(loaded->value(name->urlHash).isObject(), qPrintable(QStringLiteral("record %1 lost").arg(n)));
            }
        }
        qInfo("records: %d kills, %lld confirmed records checked after each, 0 lost", killed,
              static_cast<long long>(confirmed.size()));
        QVERIFY(killed >= kills / 2);
    }

    void storedLessonsSurviveKills() {
        QTemporaryDir dir;
        const QString root = dir.path();
        QRandomGenerator random(seed);
        QList<int> confirmed;
        int next = 0, killed = 0, checkedFiles = 0, digested = 0;
        QHash<QByteArray, int> wholeLessons; // digest of each lesson's body
        for (int k = 0; k < kills; ++k) {
            const Life life = runAndKill(QStringLiteral("transfers"), root, next, random);
            QVERIFY2(!life.confirmed.isEmpty(), "the worker never confirmed a lesson");
            killed += life.killed ? 1 : 0;
            confirmed += life.confirmed;
            next = life.confirmed.last() + 2;

            // Every file under a final name is some lesson whole: its record,
            // when there is one, names the same bytes.
            const Expected<DownloadDatabase> loaded = DownloadDatabase::load(root + QLatin1Char('/') +
                                                                             QLatin1String(downloadsDbFileName));
            QVERIFY2(loaded.ok(), qPrintable(loaded.error()));
            for (; digested <= next; ++digested)
                wholeLessons.insert(digest(crashLessonBody(digested)), digested);
            QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                // Partial transfers, the database, and the database's save in
                // progress (a temporary file beside it, left by a kill) hold
                // no lesson under its final name.
                const QString name = files.fileName();
                if (name.endsWith(QLatin1String(".part")) || name.endsWith(QLatin1String(".json")) ||
                    name.startsWith(QLatin1String(downloadsDbFileName) + QLatin1Char('.')))
                    continue;
                const QByteArray bytes = readFile(path);
                QVERIFY2(wholeLessons.contains(digest(bytes)),
                         qPrintable(path + QStringLiteral(" is torn: %1 bytes").arg(bytes.size())));
                ++checkedFiles;
            }
            // Every lesson reported stored has its record, and the record's file is whole.
            for (int n : std::as_const(confirmed)) {
                bool found = false;
                for (qsizetype i = 0; i < loaded->size() && !found; ++i) {
                    const QJsonObject record = loaded->valueAt(i).toObject();
                    if (!record.value(QLatin1String("url")).toString().endsWith(QLatin1String(crashLessonPath(n))))
                        continue;
                    found = wholeLessons.value(digest(readFile(record.value(QLatin1String("filePath")).toString())),
                                               -1) == n;
                }
                QVERIFY2(found, qPrintable(QStringLiteral("lesson %1 lost").arg(n)));
            }
        }
        qInfo("transfers: %d kills, %lld confirmed lessons and %d files checked, 0 lost or torn", killed,
              static_cast<long long>(confirmed.size()), checkedFiles);
        QVERIFY(killed >= kills / 2);
    }
};

QTEST_GUILESS_MAIN(DownloadCrashTest)
#include "download_crash_test.moc"
