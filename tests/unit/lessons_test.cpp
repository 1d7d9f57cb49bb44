// The rules of the lesson player that decide without a web engine: which
// addresses of the lesson scheme name what, how a Range header reads, which
// stored files may be played, where a lesson resumes, and who the desktop's
// media controls reach while the player has a lesson.

#include "app/common/preference_store.h"
#include "app/lessons/byte_range.h"
#include "app/lessons/lesson_address.h"
#include "app/lessons/lesson_library.h"
#include "app/lessons/lesson_media_session.h"
#include "app/lessons/lesson_positions.h"
#include "app/lessons/stored_lesson.h"
#include "app/ui/pages/home/downloads_catalog.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/unit/download_fixtures.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace pexal;
using namespace pexal::test;

namespace {

// The first bytes of real files of each kind, enough for their signatures.
const QByteArray mp4Bytes = QByteArray("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + QByteArray(512, '\x11');
// Both arrays carry 512 filler bytes after the signature, so each written file has a non-zero size
// to compare.
const QByteArray mp3Bytes = QByteArray("ID3\x03\0\0\0\0\0\x0a", 10) + QByteArray(512, '\x22');

// Runs a handler operation to its end.
bool completes(QCoro::Task<> task) {
    // Wraps the void task in one that yields true at its end; value_or(false) turns a task that
    // did not complete into false.
    auto done = [](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task));
    return finish(std::move(done)).value_or(false);
}

} // namespace

class LessonsTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The player handler is shared between tests, so it is reset before and after each one.
    void init() { resetPlayerHandler(); }
    void cleanup() { resetPlayerHandler(); }

    void addressesNameOnlyWhatTheyMay_data();
    void addressesNameOnlyWhatTheyMay();
    void rangeHeaders_data();
    void rangeHeaders();
    void storedFilesThatMayBePlayed_data();
    void storedFilesThatMayBePlayed();
    void resumePoints_data();
    void resumePoints();
    void positionsOutliveTheStoreHandle();
    void mediaControlsFollowThePlayer();
    void libraryCountsItsLessons();
};

void LessonsTest::addressesNameOnlyWhatTheyMay_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<LessonRequest::Kind>("kind");
    QTest::addColumn<QString>("target");
    using K = LessonRequest::Kind;
    // A lesson key is exactly these sixteen characters in lower case; the rows below change one
    // thing about it at a time.
    const QString key = "0123456789abcdef";
    // Player files map to resources under :/player and fonts to :/fonts; the bare root is the
    // player page itself.
    QTest::newRow("page") << "pexal-lesson://player/" << K::PageResource << ":/player/player.html";
    QTest::newRow("page script") << "pexal-lesson://player/player.js" << K::PageResource << ":/player/player.js";
    QTest::newRow("font") << "pexal-lesson://player/fonts/Vazirmatn-Bold.ttf" << K::PageResource
                          << ":/fonts/Vazirmatn-Bold.ttf";
    QTest::newRow("lesson") << "pexal-lesson://player/lesson/" + key << K::Lesson << key;
    QTest::newRow("key in capitals") << "pexal-lesson://player/lesson/" + key.toUpper() << K::Refused << "";
    QTest::newRow("short key") << "pexal-lesson://player/lesson/" + key.left(15) << K::Refused << "";
    QTest::newRow("long key") << "pexal-lesson://player/lesson/" + key + "0" << K::Refused << "";
    // Encoded slashes and dots are refused as not being a key and are never decoded into a path.
    QTest::newRow("encoded separators") << "pexal-lesson://player/lesson/..%2F..%2Fetc%2Fpasswd" << K::Refused << "";
    QTest::newRow("path after the key") << "pexal-lesson://player/lesson/" + key + "/x.mp4" << K::Refused << "";
    QTest::newRow("dot segment") << "pexal-lesson://player/lesson/../player.js" << K::Refused << "";
    // Only the known player paths and /lesson/ followed by a key are accepted; any other path
    // under the host is refused.
    QTest::newRow("absolute path") << "pexal-lesson://player/etc/passwd" << K::Refused << "";
    // A query, fragment, port, user info or other host refuses the request even when the path
    // alone would be accepted.
    QTest::newRow("query") << "pexal-lesson://player/lesson/" + key + "?path=/etc/passwd" << K::Refused << "";
    QTest::newRow("fragment") << "pexal-lesson://player/player.js#x" << K::Refused << "";
    QTest::newRow("other host") << "pexal-lesson://etc/passwd" << K::Refused << "";
    QTest::newRow("port") << "pexal-lesson://player:8080/" << K::Refused << "";
    QTest::newRow("user info") << "pexal-lesson://me@player/" << K::Refused << "";
    QTest::newRow("no host") << "pexal-lesson:/etc/passwd" << K::Refused << "";
    QTest::newRow("other scheme") << "file:///etc/passwd" << K::Refused << "";
}

void LessonsTest::addressesNameOnlyWhatTheyMay() {
    QFETCH(QString, url);
    QFETCH(LessonRequest::Kind, kind);
    QFETCH(QString, target);
    const LessonRequest request = classifyLessonRequest(QUrl(url));
    QCOMPARE(request.kind, kind);
    // A refused request is expected to carry a non-empty target as well, so no kind of request
    // comes back with an empty one.
    if (kind != LessonRequest::Kind::Refused)
        QCOMPARE(request.target, target);
    else
        QVERIFY(!request.target.isEmpty());
}

void LessonsTest::rangeHeaders_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<ByteRange::Kind>("kind");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    using K = ByteRange::Kind;
    // All against a file of 1000 bytes.
    QTest::newRow("none") << QByteArray() << K::WholeFile << 0LL << -1LL;
    // The last byte index of the 1000-byte file is 999, where open ranges end.
    QTest::newRow("from the start") << QByteArray("bytes=0-") << K::Part << 0LL << 999LL;
    QTest::newRow("closed") << QByteArray("bytes=100-199") << K::Part << 100LL << 199LL;
    QTest::newRow("open") << QByteArray("bytes=600-") << K::Part << 600LL << 999LL;
    QTest::newRow("last byte") << QByteArray("bytes=999-") << K::Part << 999LL << 999LL;
    // An end past the file is clamped to 999 rather than refused.
    QTest::newRow("end past the file") << QByteArray("bytes=900-5000") << K::Part << 900LL << 999LL;
    // A suffix of 300 means the last 300 bytes: 1000 - 300 = 700 up to 999.
    QTest::newRow("suffix") << QByteArray("bytes=-300") << K::Part << 700LL << 999LL;
    // A suffix longer than the file covers the whole file from 0.
    QTest::newRow("suffix longer than the file") << QByteArray("bytes=-5000") << K::Part << 0LL << 999LL;
    QTest::newRow("unit in capitals") << QByteArray("Bytes=10-19") << K::Part << 10LL << 19LL;
    // A start at or past 1000 is well formed but cannot be served, which is kept apart from
    // Malformed.
    QTest::newRow("starts at the end") << QByteArray("bytes=1000-") << K::Unsatisfiable << 0LL << -1LL;
    QTest::newRow("starts past the end") << QByteArray("bytes=4000-5000") << K::Unsatisfiable << 0LL << -1LL;
    // bytes=-0 asks for zero bytes, which cannot be served.
    QTest::newRow("empty suffix") << QByteArray("bytes=-0") << K::Unsatisfiable << 0LL << -1LL;
    // Every other form is refused, whatever a lenient reader would make of it.
    QTest::newRow("backwards") << QByteArray("bytes=20-10") << K::Malformed << 0LL << -1LL;
    // Only a single range is accepted; a list of ranges is Malformed.
    QTest::newRow("several ranges") << QByteArray("bytes=0-1,5-6") << K::Malformed << 0LL << -1LL;
    QTest::newRow("trailing comma") << QByteArray("bytes=1000-,") << K::Malformed << 0LL << -1LL;
    QTest::newRow("leading comma") << QByteArray("bytes=,0-5") << K::Malformed << 0LL << -1LL;
    QTest::newRow("plus sign") << QByteArray("bytes=+1000-") << K::Malformed << 0LL << -1LL;
    QTest::newRow("space before =") << QByteArray("bytes =1000-") << K::Malformed << 0LL << -1LL;
    // No whitespace is allowed anywhere in the header, inside or around it.
    QTest::newRow("spaces inside") << QByteArray("bytes= 10 - 19") << K::Malformed << 0LL << -1LL;
    QTest::newRow("space around") << QByteArray(" bytes=10-19 ") << K::Malformed << 0LL << -1LL;
    QTest::newRow("tab inside") << QByteArray("bytes=10-\t19") << K::Malformed << 0LL << -1LL;
    QTest::newRow("unit only") << QByteArray("bytes=") << K::Malformed << 0LL << -1LL;
    QTest::newRow("dash only") << QByteArray("bytes=-") << K::Malformed << 0LL << -1LL;
    QTest::newRow("other unit") << QByteArray("items=0-1") << K::Malformed << 0LL << -1LL;
    QTest::newRow("not a number") << QByteArray("bytes=a-") << K::Malformed << 0LL << -1LL;
    QTest::newRow("hexadecimal") << QByteArray("bytes=0x10-") << K::Malformed << 0LL << -1LL;
    QTest::newRow("negative start") << QByteArray("bytes=--5") << K::Malformed << 0LL << -1LL;
    QTest::newRow("two dashes") << QByteArray("bytes=1-2-3") << K::Malformed << 0LL << -1LL;
    // A number too large for qint64 is Malformed rather than wrapped or clamped.
    QTest::newRow("too large to hold") << QByteArray("bytes=99999999999999999999-") << K::Malformed << 0LL << -1LL;
    QTest::newRow("no dash") << QByteArray("bytes=5") << K::Malformed << 0LL << -1LL;
    // The explicit length 9 keeps the NUL byte and the dash after it inside the array.
    QTest::newRow("NUL inside") << QByteArray("bytes=1\0-", 9) << K::Malformed << 0LL << -1LL;
}

void LessonsTest::rangeHeaders() {
    QFETCH(QByteArray, header);
    QFETCH(ByteRange::Kind, kind);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    // Every row is read against a file length of 1000.
    const ByteRange range = readByteRange(header, 1000);
    QCOMPARE(range.kind, kind);
    // first and last matter only for Part; the other rows put 0 and -1 there.
    if (kind == ByteRange::Kind::Part) {
        QCOMPARE(range.first, first);
        QCOMPARE(range.last, last);
    }
}

void LessonsTest::storedFilesThatMayBePlayed_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<LessonProblem>("problem");
    QTest::addColumn<QString>("mimeType");
    QTest::newRow("video in the store") << "video" << LessonProblem::None << "video/mp4";
    QTest::newRow("audio in the store") << "audio" << LessonProblem::None << "audio/mpeg";
    // The .dat row uses a URL with no extension; its video type is expected from the bytes alone.
    QTest::newRow("video under a .dat name") << "dat" << LessonProblem::None << "video/mp4";
    // Bytes that match neither signature under an .mp3 URL are still accepted, with the type taken
    // from the name.
    QTest::newRow("unknown bytes under a media name") << "unknown bytes" << LessonProblem::None << "audio/mpeg";
    QTest::newRow("in the documents fallback") << "documents" << LessonProblem::None << "video/mp4";
    QTest::newRow("no record") << "no record" << LessonProblem::Unknown << "";
    QTest::newRow("record of another URL") << "other url" << LessonProblem::OutsideStore << "";
    QTest::newRow("path outside the store") << "outside" << LessonProblem::OutsideStore << "";
    QTest::newRow("dot segments out of the store") << "dots" << LessonProblem::OutsideStore << "";
    QTest::newRow("file links out of the store") << "file link" << LessonProblem::OutsideStore << "";
    QTest::newRow("directory links out of the store") << "directory link" << LessonProblem::OutsideStore << "";
    QTest::newRow("file gone") << "gone" << LessonProblem::Gone << "";
    QTest::newRow("directory in place of the file") << "directory" << LessonProblem::Unreadable << "";
    QTest::newRow("zero bytes") << "empty" << LessonProblem::Empty << "";
    QTest::newRow("a web page saved as a lesson") << "html" << LessonProblem::NotMedia << "";
}

void LessonsTest::storedFilesThatMayBePlayed() {
    QFETCH(QString, situation);
    QFETCH(LessonProblem, problem);
    QFETCH(QString, mimeType);
    QTemporaryDir dir;
    // The store root lies under support and the fallback under Documents, both inside the
    // temporary directory, which is removed when it goes out of scope.
    const LessonPlaces places{dir.path() + "/support", dir.path() + "/Documents"};
    QString url = "https://cdn.example.com/c/1/lesson.mp4";
    if (situation == "audio" || situation == "unknown bytes")
        url = "https://cdn.example.com/c/1/lesson.mp3";
    if (situation == "dat")
        url = "https://cdn.example.com/c/1/lesson";
    // storedFileName supplies the two directory levels, the hashed file name and the URL hash that
    // both the record and the check use.
    const StoredFileName name = storedFileName(url).value();
    const QString inStore = downloadFileDirectory(*places.root, name.firstLevel, name.secondLevel) + "/" +
                            name.hashedName;
    QByteArray bytes = situation == "audio" ? mp3Bytes : mp4Bytes;
    if (situation == "unknown bytes") {
        bytes.clear();
        // 600 bytes from a fixed formula, so every run writes the same content.
        for (int i = 0; i < 600; ++i)
            bytes.append(char((i * 151 + 17) % 256));
    }
    if (situation == "empty")
        bytes.clear();
    if (situation == "html")
        bytes = "<!doctype html><html><body>Not found</body></html>\n";

    // The record starts out pointing at the in-store path; later steps change its url or filePath
    // for their own rows.
    StoredDownload record{name.urlHash, name.hashInput, "Lesson", inStore, 0};
    const QString outside = dir.path() + "/elsewhere/" + name.hashedName;
    // A valid video outside the store is written in every row, as the target of the links and of
    // the outside and dots rows.
    QVERIFY(writeFile(outside, mp4Bytes));
    if (situation == "documents") {
        // The documents fallback uses a pexal_downloads folder with the same two levels as the
        // store.
        record.filePath = *places.documents + "/pexal_downloads/" + name.firstLevel + "/" + name.secondLevel + "/" +
                          name.hashedName;
        QVERIFY(writeFile(record.filePath, bytes));
    } else if (situation == "directory") {
        // A directory sits where the file should be.
        QVERIFY(QDir().mkpath(inStore));
    } else if (situation == "file link") {
        QDir().mkpath(QFileInfo(inStore).absolutePath());
        // The in-store name is a symbolic link to the outside file; it must be refused even though
        // it leads to a playable video.
        QVERIFY(QFile::link(outside, inStore));
    } else if (situation == "directory link") {
        QDir().mkpath(*places.root + "/" + name.firstLevel);
        // Here the second-level directory itself links outside, so the path only looks as if it
        // were in the store.
        QVERIFY(QFile::link(dir.path() + "/elsewhere", QFileInfo(inStore).absolutePath()));
    } else if (situation != "gone") {
        QVERIFY(writeFile(inStore, bytes));
    }
    if (situation == "other url")
        record.url = "https://cdn.example.com/c/1/another.mp4";
    if (situation == "outside")
        record.filePath = outside;
    // The dots path starts inside the root but climbs out of it, so the check must resolve it
    // before deciding.
    if (situation == "dots")
        record.filePath = *places.root + "/" + name.firstLevel + "/" + name.secondLevel + "/../../../elsewhere/" +
                          name.hashedName;

    const std::optional<StoredDownload> stored =
        situation == "no record" ? std::nullopt : std::optional<StoredDownload>(record);
    const LessonCheck check = checkStoredLesson(places, name.urlHash, stored);
    QCOMPARE(check.problem, problem);
    QCOMPARE(check.lesson.key, name.urlHash);
    if (problem == LessonProblem::None) {
        QCOMPARE(check.lesson.mimeType, mimeType);
        // audioOnly follows the MIME type: true for audio/mpeg, false for video/mp4.
        QCOMPARE(check.lesson.audioOnly, mimeType.startsWith("audio/"));
        QCOMPARE(check.lesson.size, qint64(bytes.size()));
        // filePath comes back canonical, with links and dot segments resolved.
        QCOMPARE(check.lesson.filePath, QFileInfo(record.filePath).canonicalFilePath());
    } else {
        // Every failure carries detail and a user-facing text for its kind.
        QVERIFY(!check.detail.isEmpty());
        QVERIFY(!lessonProblemText(problem).isEmpty());
    }
}

void LessonsTest::resumePoints_data() {
    QTest::addColumn<std::optional<double>>("saved");
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("start");
    // With no saved value the lesson starts at 0.
    QTest::newRow("never played") << std::optional<double>() << 600.0 << 0.0;
    QTest::newRow("left in the middle") << std::optional<double>(312.5) << 600.0 << 312.5;
    // A position in the first seconds restarts at 0, as does one in the last seconds of a known
    // length.
    QTest::newRow("left in the first seconds") << std::optional<double>(4.0) << 600.0 << 0.0;
    QTest::newRow("left in the last seconds") << std::optional<double>(596.0) << 600.0 << 0.0;
    QTest::newRow("saved past the end of a shorter file") << std::optional<double>(900.0) << 600.0 << 0.0;
    // With a NaN duration the end cannot be judged, so 312.5 is kept.
    QTest::newRow("length unknown") << std::optional<double>(312.5) << qQNaN() << 312.5;
    // A NaN saved value is never returned; the lesson restarts at 0.
    QTest::newRow("saved value not a number") << std::optional<double>(qQNaN()) << 600.0 << 0.0;
}

void LessonsTest::resumePoints() {
    QFETCH(std::optional<double>, saved);
    QFETCH(double, duration);
    QFETCH(double, start);
    QCOMPARE(LessonPositions::resumePoint(saved, duration), start);
}

void LessonsTest::positionsOutliveTheStoreHandle() {
    auto preferences = std::make_shared<MemoryPreferences>();
    auto &store = SharedPreferencesService::instance();
    // MemoryPreferences keeps every value in memory; the same object is handed to the store again
    // below, so its contents survive the new handle.
    store.setBackendForTesting(preferences);
    const QString first = "0123456789abcdef";
    const QString second = "fedcba9876543210";
    QVERIFY(*finish(LessonPositions::write(first, 120.5)));
    QVERIFY(*finish(LessonPositions::write(second, 30)));
    // A key that is not a lesson key is refused, and write answers false.
    QVERIFY(!*finish(LessonPositions::write("../../etc", 30)));
    // As after a restart: a new handle on what was written.
    store.setBackendForTesting(preferences);
    QCOMPARE(*finish(LessonPositions::read(first)), std::optional<double>(120.5));
    QCOMPARE(*finish(LessonPositions::read(second)), std::optional<double>(30));
    // Zero forgets; a damaged value loses only itself.
    QVERIFY(*finish(LessonPositions::write(first, 0)));
    QCOMPARE(*finish(LessonPositions::read(first)), std::optional<double>());
    // Entries with a wrong key, a non-array entry or a non-number position are skipped, so the
    // valid entry for second is still read.
    preferences->values.insert(LessonPositions::preferenceKey,
                               QStringLiteral("[[\"fedcba9876543210\",30],[\"x\",1],7,[\"0123456789abcdee\",\"no\"]]"));
    QCOMPARE(*finish(LessonPositions::read(second)), std::optional<double>(30));
    // Text that does not parse loses every position.
    preferences->values.insert(LessonPositions::preferenceKey, QStringLiteral("{not json"));
    QCOMPARE(*finish(LessonPositions::read(second)), std::optional<double>());
    // Only the most recent lessons are kept.
    for (int i = 0; i <= LessonPositions::maximumKept; ++i)
        QVERIFY(*finish(LessonPositions::write(QStringLiteral("%1").arg(i, 16, 16, QLatin1Char('0')), 10 + i)));
    // maximumKept + 1 writes with zero-padded sixteen-digit keys push out the oldest: key 0 is
    // forgotten, while key 1 keeps 10 + 1 = 11.
    QCOMPARE(*finish(LessonPositions::read(QStringLiteral("%1").arg(0, 16, 16, QLatin1Char('0')))),
             std::optional<double>());
    QCOMPARE(*finish(LessonPositions::read(QStringLiteral("%1").arg(1, 16, 16, QLatin1Char('0')))),
             std::optional<double>(11));
}

void LessonsTest::mediaControlsFollowThePlayer() {
    // No media session yet: nothing to take over, nothing breaks.
    LessonMediaSession early;
    // begin before any audio service exists leaves the session inactive.
    early.begin(MediaItem{"pexal-lesson://player/lesson/0123456789abcdef", "Lesson", {}, {}, {}, true}, {});
    QVERIFY(!early.active());

    // initAudioService with no argument creates the player handler that the later steps share.
    QVERIFY(finish(initAudioService(nullptr)));
    const std::shared_ptr<PlayerHandler> handler = playerHandler();
    QStringList page;
    QStringList player;
    const MediaItem pageItem{"https://cdn.example.com/a.mp4", "Page lesson", {}, {}, QUrl("https://x/a.png"), true};
    // The page registers its item with a callback that records each action sent to it.
    handler->setAudioPlayer(pageItem, [&page](const QString &action, const QList<double> &) { page << action; });
    QVERIFY(completes(handler->play()));
    // Whatever play sent to the page is cleared, so only later actions are recorded.
    page.clear();

    // The player takes the controls: the page's media pauses.
    LessonMediaSession session;
    const MediaItem lesson{"pexal-lesson://player/lesson/0123456789abcdef", "Stored lesson", {}, {}, {}, true};
    // The session's callback records each action with its first value appended, such as seek10.
    session.begin(lesson, [&player](const QString &action, const QList<double> &values) {
        player << action + (values.isEmpty() ? QString() : QString::number(values.first()));
    });
    // Taking over pauses the page's media once and shows the lesson as the current item, not
    // playing until setPlaying.
    QCOMPARE(page, QStringList{"pause"});
    QCOMPARE(handler->mediaItem(), std::optional<MediaItem>(lesson));
    QVERIFY(!handler->isPlaying());
    session.setPlaying(true);
    QVERIFY(handler->isPlaying());

    // The desktop's controls reach the player, not the page.
    QVERIFY(completes(handler->pause()));
    QVERIFY(completes(handler->fastForward()));
    QVERIFY(completes(handler->rewind()));
    // fastForward and rewind reach the player as seeks of plus and minus ten, while the page's
    // record does not change.
    QCOMPARE(player, (QStringList{"play", "pause", "seek10", "seek-10"}));
    QCOMPARE(page, QStringList{"pause"});

    // Closing hands them back, paused, without telling the page anything.
    session.setPlaying(true);
    // end after setPlaying(true) still hands the controls back paused.
    session.end();
    QVERIFY(!handler->isPlaying());
    QCOMPARE(handler->mediaItem(), std::optional<MediaItem>(pageItem));
    QCOMPARE(page, QStringList{"pause"});
    QVERIFY(completes(handler->play()));
    QCOMPARE(page, (QStringList{"pause", "play"}));
    // Closing added two more actions to the player's record, six in all, while the page heard
    // nothing until the desktop's play.
    QCOMPARE(player.size(), 6);

    // The page starts a lesson of its own while the player plays: the
    // player pauses and the controls stay the page's when it closes.
    session.begin(lesson, [&player](const QString &action, const QList<double> &) { player << action; });
    session.setPlaying(true);
    player.clear();
    const MediaItem nextPageItem{"https://cdn.example.com/b.mp4", "Next page lesson", {}, {}, {}, true};
    // A new page item while the session plays pauses the player and ends the session's hold, so
    // the later end() leaves nextPageItem in place.
    handler->setAudioPlayer(nextPageItem, [&page](const QString &action, const QList<double> &) { page << action; });
    QCOMPARE(player, QStringList{"pause"});
    QVERIFY(!session.active());
    session.end();
    QCOMPARE(handler->mediaItem(), std::optional<MediaItem>(nextPageItem));
}

// Whether the offline pages offer the downloaded lessons follows the store:
// counted once asked for, and again on every change.
void LessonsTest::libraryCountsItsLessons() {
    // The library is given a store root only; the documents place is absent.
    QTemporaryDir dir;
    LessonLibrary library(LessonPlaces{dir.path(), std::nullopt});
    QSignalSpy changed(&library, &LessonLibrary::lessonsAvailableChanged);
    // Counting the empty store leaves hasLessons false and emits no change.
    library.countLessons();
    QVERIFY(!library.hasLessons());

    const auto stored = completeDownload(*library.store(), "https://cdn.example.com/a.mp4", mp4Bytes);
    QVERIFY(stored);
    // The count updates without another countLessons call; QTRY_VERIFY waits for it, and the
    // signal fires once.
    QTRY_VERIFY(library.hasLessons());
    QCOMPARE(changed.size(), 1);
    // A record whose file is gone is no lesson.
    QVERIFY(QFile::remove(stored->filePath));
    QVERIFY(completeDownload(*library.store(), "https://cdn.example.com/b.mp4", mp4Bytes));
    QVERIFY(finish(library.catalog()->remove(stored->hashedUrl)));
    QVERIFY(library.hasLessons());
    const auto other = storedFileName("https://cdn.example.com/b.mp4").value();
    QVERIFY(finish(library.catalog()->remove(other.urlHash)));
    // Removing b's record leaves no lessons, which is the second change.
    QTRY_VERIFY(!library.hasLessons());
    QCOMPARE(changed.size(), 2);
}

// GUILESS: the signal spy and the QTRY_VERIFY loops need a QCoreApplication.
QTEST_GUILESS_MAIN(LessonsTest)
#include "lessons_test.moc"
