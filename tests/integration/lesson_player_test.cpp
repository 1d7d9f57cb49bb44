// The lesson player in the real web engine, with lessons encoded by ffmpeg
// and stored in a real download store: they play through the lesson scheme,
// a seek fetches a range of the file, the position is kept between openings;
// what the scheme refuses, what no other page can load, and what the window
// says about a lesson it cannot play.

#include "app/common/preference_store.h"
#include "app/lessons/lesson_address.h"
#include "app/lessons/lesson_library.h"
#include "app/lessons/lesson_positions.h"
#include "app/ui/components/downloads_window.h"
#include "app/ui/components/lesson_scheme_handler.h"
#include "app/ui/components/lesson_windows.h"
#include "app/ui/components/player_window.h"
#include "app/ui/components/web_engine_profile.h"
#include "app/ui/theme/theme_controller.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/lesson_fixture.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cmath>
#include <memory>

using namespace pexal;
using namespace pexal::test;

namespace {

// The fixture lessons are stored under these addresses, and windowExplainsUnplayableLessons and
// the "removed" and "outside" cases find the stored file or record again through storedFileName or
// DownloadRecord of the same address, so each constant ties a lesson's record to its file on disk.
const QString videoUrl = QStringLiteral("https://cdn.example.com/c/7/lesson-video.mp4");
const QString audioUrl = QStringLiteral("https://cdn.example.com/c/7/lesson-talk.mp3");
// The titles are compared with both the window title and the page's title element, so they must
// reach the page unchanged from the store.
const QString videoTitle = QStringLiteral("درس هفتم: تمرین شنیداری");
const QString audioTitle = QStringLiteral("گفت‌وگوی صوتی درس هفتم");

// A media element of the player page asked for `url`: "loaded" or "error".
QString loadInPage(QWebEnginePage *page, const QString &url) {
    // The promise settles on whichever of error or loadedmetadata fires first. The element is
    // never attached to the document, so only the fetch of the address and the reading of its
    // metadata take part.
    const QString script =
        QStringLiteral("new Promise(done => { const m = document.createElement('video');"
                       " m.onerror = () => done('error'); m.onloadedmetadata = () => done('loaded');"
                       " m.src = %1; m.load(); })")
            .arg(QStringLiteral("'") + url + QStringLiteral("'"));
    // awaitInPage hands back the settled value wrapped as JSON, which is why callers compare with
    // {"value":"error"} rather than the bare word.
    return awaitInPage(page, script);
}

} // namespace

// Each test slot gets a fresh support directory, library, theme controller and window owner from
// init, and cleanup takes them down. The encoded media files in m_media last for the whole run and
// are only copied into each test's store.
class LessonPlayerTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // m_media is made once for the run, and every test copies its lessons from it, so nothing
        // can go on without it.
        QVERIFY(m_media.isValid());
        // Long enough and dense enough that the engine does not read it
        // whole before a seek to its end.
        QCOMPARE(encodeLesson(videoFile(), LessonMedia::Video, 30, "320x240", "2M"), QString());
        // The audio lesson takes no picture size or bitrate; its tests only need playback to start
        // and move on.
        QCOMPARE(encodeLesson(audioFile(), LessonMedia::Audio, 8), QString());
    }

    void init() {
        // Services are emptied before the new library is built, so nothing registered by the
        // previous test reaches this one.
        services().clear();
        // emplace replaces any earlier directory, so each test stores its lessons in a directory
        // of its own.
        m_support.emplace();
        QVERIFY(m_support->isValid());
        const LessonPlaces places{m_support->path() + "/support", m_support->path() + "/Documents"};
        // Both directories are created before the library is built from them.
        QDir().mkpath(*places.root);
        QDir().mkpath(*places.documents);
        m_library = std::make_unique<LessonLibrary>(places);
        m_themes = std::make_unique<ThemeController>(lightTheme(), darkTheme(), std::chrono::milliseconds(0));
        m_owner = std::make_unique<QWidget>();
        // The last argument makes m_owner the parent, and cleanup frees the windows by resetting
        // m_owner, which is why m_windows is a plain pointer that is never deleted directly.
        m_windows = new LessonWindows(m_library.get(), m_themes.get(), m_owner.get());
        // Saved positions from an earlier test are removed, so a lesson opened here starts from
        // its beginning. finish blocks until the asynchronous removal is done and reports whether
        // it succeeded.
        auto clearing = SharedPreferencesService::instance().removeValue(LessonPositions::preferenceKey);
        QVERIFY(finish(std::move(clearing)));
    }

    void cleanup() {
        // The owner goes first, so the windows and their pages are gone before the theme
        // controller and library they were given are freed.
        m_owner.reset(); // the windows, then the player's profile
        m_themes.reset();
        m_library.reset();
        // The support directory goes after the library, so its files are removed only once nothing
        // uses the store.
        m_support.reset();
        services().clear();
    }

    void playsStoredLessons_data();
    void playsStoredLessons();
    void seekFetchesARangeAndLands();
    void positionSurvivesClosingAndReopening();
    void openingAnotherLessonReplacesTheFirst();
    void downloadsWindowKeepsAPlayerReady();
    void keyboardDrivesThePlayer();
    void schemeRefusesWhatIsNotAStoredLesson_data();
    void schemeRefusesWhatIsNotAStoredLesson();
    void rangeBeyondTheEndIsRefused();
    void otherPagesCannotLoadLessons();
    void windowExplainsUnplayableLessons_data();
    void windowExplainsUnplayableLessons();
    void lightAndDarkPictures();

private:
    QString videoFile() const { return m_media.path() + "/lesson.mp4"; }
    QString audioFile() const { return m_media.path() + "/lesson.mp3"; }
    // Valid only between init and cleanup, while m_library exists.
    DownloadStore &store() { return *m_library->store(); }

    // storeLesson gives an optional key, so a failure becomes an empty string, which the tests
    // check with isEmpty.
    QString storeVideo() { return storeLesson(store(), videoUrl, videoFile(), videoTitle).value_or(QString()); }
    QString storeAudio() { return storeLesson(store(), audioUrl, audioFile(), audioTitle).value_or(QString()); }

    // Opens the player with `key` and waits until it shows the lesson or
    // says why it cannot.
    PlayerWindow *open(const QString &key) {
        // play may leave no player window, in which case null is returned without waiting.
        m_windows->play(key);
        PlayerWindow *window = m_windows->playerWindow();
        if (!window)
            return nullptr;
        QSignalSpy shown(window, &PlayerWindow::lessonShown);
        QSignalSpy problem(window, &PlayerWindow::problemShown);
        QElapsedTimer timer;
        timer.start();
        // Polls every 20 ms for up to 15 seconds. The window is returned whether or not either
        // signal came, so callers check problem() themselves, as windowExplainsUnplayableLessons
        // does with its own wait.
        while (shown.isEmpty() && problem.isEmpty() && timer.elapsed() < 15000)
            QTest::qWait(20);
        return window;
    }

    // Opens the lesson and waits for its first frame.
    PlayerWindow *openPlaying(const QString &key) {
        m_windows->play(key);
        PlayerWindow *window = m_windows->playerWindow();
        QSignalSpy firstFrame(window, &PlayerWindow::firstFrameShown);
        // A first frame that has not come within 30 seconds gives null, so the caller's
        // QVERIFY(window) fails rather than the test going on with a silent player.
        if (!firstFrame.wait(30000))
            return nullptr;
        return window;
    }

    // evaluateNow runs the script in the player's page and returns its value at once; the helpers
    // below read the element with id media.
    static QVariant inPlayer(PlayerWindow *window, const QString &script) { return evaluateNow(window->page(), script); }
    static double currentTime(PlayerWindow *window) {
        return inPlayer(window, "document.getElementById('media').currentTime").toDouble();
    }
    static bool paused(PlayerWindow *window) {
        return inPlayer(window, "document.getElementById('media').paused").toBool();
    }
    static bool seekTo(PlayerWindow *window, double seconds) {
        // The flag is reset and a one-time seeked listener is added before currentTime is set, so
        // a seek that completes immediately is still recorded and a flag left by an earlier seek
        // does not count.
        inPlayer(window, QStringLiteral("window.__seeked = false; const m = document.getElementById('media');"
                                        " m.addEventListener('seeked', () => { window.__seeked = true; }, {once: true});"
                                        " m.currentTime = %1;")
                             .arg(seconds));
        QElapsedTimer timer;
        timer.start();
        // Polls the page flag every 20 ms; after 20 seconds without a seeked event it returns
        // false for the caller's QVERIFY.
        while (timer.elapsed() < 20000) {
            if (inPlayer(window, "window.__seeked").toBool())
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    QTemporaryDir m_media;
    // Optional so init can put a new temporary directory in place for each test and cleanup can
    // remove it.
    std::optional<QTemporaryDir> m_support;
    std::unique_ptr<LessonLibrary> m_library;
    std::unique_ptr<ThemeController> m_themes;
    std::unique_ptr<QWidget> m_owner;
    LessonWindows *m_windows = nullptr;
};

void LessonPlayerTest::playsStoredLessons_data() {
    QTest::addColumn<bool>("audio");
    // false plays the MP4 video lesson and true the MP3 audio one.
    QTest::newRow("H.264 and AAC in MP4") << false;
    QTest::newRow("MP3") << true;
}

void LessonPlayerTest::playsStoredLessons() {
    QFETCH(bool, audio);
    const QString key = audio ? storeAudio() : storeVideo();
    QVERIFY(!key.isEmpty());
    PlayerWindow *window = openPlaying(key);
    QVERIFY(window);
    QCOMPARE(window->problem(), LessonProblem::None);
    const QString title = audio ? audioTitle : videoTitle;
    QCOMPARE(window->windowTitle(), title);
    QCOMPARE(inPlayer(window, "document.getElementById('title').textContent").toString(), title);
    // An audio lesson shows its title and artwork area instead of a picture.
    QCOMPARE(inPlayer(window, "document.body.classList.contains('audio')").toBool(), audio);
    QCOMPARE(inPlayer(window, "document.getElementById('audio-art').hidden").toBool(), !audio);
    // The first frame need not be at zero, so progress is measured from where the media stood
    // then: more than half a second within 15 seconds.
    const double start = currentTime(window);
    QTRY_VERIFY_WITH_TIMEOUT(currentTime(window) > start + 0.5, 15000);
    QVERIFY(!paused(window));
    // The elapsed time is written in Persian digits.
    QVERIFY(inPlayer(window, "document.getElementById('elapsed').textContent").toString().contains(u'۰'));
}

void LessonPlayerTest::seekFetchesARangeAndLands() {
    const QString key = storeVideo();
    QVERIFY(!key.isEmpty());
    PlayerWindow *window = openPlaying(key);
    QVERIFY(window);
    // The spy is made after the lesson is playing, so it records only the requests the seek
    // causes. Each emission carries the key first and the starting offset of the part served
    // second.
    QSignalSpy served(m_windows->schemeHandler(), &LessonSchemeHandler::lessonServed);
    // 25 seconds into the 30-second lesson, a point the engine has not read yet, so it must ask
    // for a later part of the file.
    QVERIFY(seekTo(window, 25.0));
    QVERIFY(std::abs(currentTime(window) - 25.0) < 0.5);
    // The engine asked for a part of the file that starts past its beginning.
    bool ranged = false;
    // A request from offset 0 does not count; any emission for this key with an offset above 0
    // sets ranged.
    for (const QList<QVariant> &call : served)
        ranged = ranged || (call.at(0).toString() == key && call.at(1).toLongLong() > 0);
    QVERIFY2(ranged, qPrintable(QStringLiteral("%1 requests, none for a later part").arg(served.size())));
}

void LessonPlayerTest::positionSurvivesClosingAndReopening() {
    const QString key = storeVideo();
    QVERIFY(!key.isEmpty());
    PlayerWindow *window = openPlaying(key);
    QVERIFY(window);
    // Playback is let run past 12.5 seconds so the saved position comes from playing after the
    // seek, not from the seek alone.
    QVERIFY(seekTo(window, 12.0));
    QTRY_VERIFY_WITH_TIMEOUT(currentTime(window) > 12.5, 10000);
    const double left = currentTime(window);
    // The QPointer becomes null once the window is deleted, so the saved position is read only
    // after the window has gone.
    QPointer<PlayerWindow> closing(window);
    window->close();
    QTRY_VERIFY(!closing);

    // The outer optional says the read finished; the inner one says a position was saved for the
    // key, hence the two checks and the double dereference.
    const auto saved = finish(LessonPositions::read(key));
    QVERIFY(saved && *saved);
    QVERIFY2(std::abs(**saved - left) < 0.5, qPrintable(QStringLiteral("saved %1, left at %2").arg(**saved).arg(left)));

    // The resumed time may be up to a second off, because playback goes on between the resume and
    // this read.
    window = openPlaying(key);
    QVERIFY(window);
    QVERIFY2(std::abs(currentTime(window) - left) < 1.0,
             qPrintable(QStringLiteral("resumed at %1, left at %2").arg(currentTime(window)).arg(left)));
}

void LessonPlayerTest::openingAnotherLessonReplacesTheFirst() {
    const QString video = storeVideo();
    const QString audio = storeAudio();
    PlayerWindow *first = openPlaying(video);
    QVERIFY(first);
    PlayerWindow *second = openPlaying(audio);
    // The second lesson opens in the same window rather than a new one, and the page's title and
    // media address follow the new key.
    QCOMPARE(second, first);
    QCOMPARE(second->lessonKey(), audio);
    QCOMPARE(inPlayer(second, "document.getElementById('title').textContent").toString(), audioTitle);
    QVERIFY(inPlayer(second, "document.getElementById('media').src").toString().endsWith(audio));
}

// While the downloads window is open a hidden player has its page loaded,
// also after the user closed the player; closing the downloads window frees
// a player that was never used.
void LessonPlayerTest::downloadsWindowKeepsAPlayerReady() {
    const QString key = storeAudio();
    // Opening the downloads window creates a hidden player window that already has its page.
    m_windows->showDownloads();
    QPointer<PlayerWindow> ready = m_windows->playerWindow();
    QVERIFY(ready && ready->page() && ready->isHidden());
    // The first argument of loadFinished is true only when the page loaded without error.
    QSignalSpy loaded(ready->page(), &QWebEnginePage::loadFinished);
    QVERIFY(loaded.wait(20000));
    QVERIFY(loaded.first().first().toBool());

    // Playing a lesson uses the prepared window instead of making another.
    QCOMPARE(openPlaying(key), ready.data());
    ready->close();
    QTRY_VERIFY(!ready);
    // The replacement player appears some time after the close, hence the retrying check; the
    // assignment keeps the new window for the checks that follow.
    QTRY_VERIFY((ready = m_windows->playerWindow()));
    QVERIFY(ready->page() && ready->isHidden());

    // With the downloads window closed, the unused player is freed and none takes its place.
    m_windows->downloadsWindow()->close();
    QTRY_VERIFY(!ready);
    QVERIFY(!m_windows->playerWindow());
}

void LessonPlayerTest::keyboardDrivesThePlayer() {
    const QString key = storeVideo();
    PlayerWindow *window = openPlaying(key);
    QVERIFY(window);
    // Keys go to the view's focus proxy, the widget that receives input for the web content.
    QWebEngineView *view = window->findChild<QWebEngineView *>();
    QVERIFY(view && view->focusProxy());
    window->activateWindow();
    QWidget *keys = view->focusProxy();
    keys->setFocus();
    // The first frame can be on screen a moment before the resume command
    // starts playback; keys are pressed once it plays.
    QTRY_VERIFY(!paused(window));

    QTest::keyClick(keys, Qt::Key_Space);
    QTRY_VERIFY(paused(window));
    const double before = currentTime(window);
    // Right moves forward by 10 seconds and Left back by 10: paused at 3.2 gives 13.2, then 3.2
    // again, each within half a second.
    QTest::keyClick(keys, Qt::Key_Right);
    QTRY_VERIFY(std::abs(currentTime(window) - (before + 10)) < 0.5);
    QTest::keyClick(keys, Qt::Key_Left);
    QTRY_VERIFY(std::abs(currentTime(window) - before) < 0.5);
    QTest::keyClick(keys, Qt::Key_M);
    QTRY_VERIFY(inPlayer(window, "document.getElementById('media').muted").toBool());
    QTest::keyClick(keys, Qt::Key_Space);
    QTRY_VERIFY(!paused(window));
    // Full screen is checked both on the window and as the page's fullscreen class.
    QTest::keyClick(keys, Qt::Key_F);
    QTRY_VERIFY(window->isFullScreen());
    QTRY_VERIFY(inPlayer(window, "document.body.classList.contains('fullscreen')").toBool());
    // Escape leaves full screen first, then closes the window.
    QTest::keyClick(keys, Qt::Key_Escape);
    QTRY_VERIFY(!window->isFullScreen());
    QPointer<PlayerWindow> closing(window);
    // The second Escape closes the window, which the QPointer sees once it is deleted.
    QTest::keyClick(keys, Qt::Key_Escape);
    QTRY_VERIFY(!closing);
}

void LessonPlayerTest::schemeRefusesWhatIsNotAStoredLesson_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("reason");
    // Each row names how the address is formed and a piece of text the refusal reason must
    // contain.
    QTest::newRow("unknown key") << "unknown" << "no stored lesson";
    QTest::newRow("key in capitals") << "capitals" << "not a lesson key";
    QTest::newRow("encoded path") << "encoded" << "not a lesson key";
    QTest::newRow("path after the key") << "deeper" << "not a lesson key";
    QTest::newRow("record pointing outside the store") << "outside" << "outside the store";
    QTest::newRow("removed file") << "removed" << "gone";
}

void LessonPlayerTest::schemeRefusesWhatIsNotAStoredLesson() {
    QFETCH(QString, situation);
    QFETCH(QString, reason);
    // The player page, on a lesson it may play, asks for the address.
    const QString playing = storeAudio();
    // The request comes from the player page itself, which may load lessons, so any refusal is the
    // scheme's own ruling on the address.
    PlayerWindow *window = openPlaying(playing);
    QVERIFY(window);

    QString url;
    if (situation == "unknown") {
        // A key with no stored record.
        url = lessonMediaUrl("0123456789abcdef").toString();
    } else if (situation == "capitals") {
        // The stored key in capitals is refused as not a lesson key, before any lookup, even
        // though it names a stored lesson.
        url = "pexal-lesson://player/lesson/" + playing.toUpper();
    } else if (situation == "encoded") {
        url = "pexal-lesson://player/lesson/..%2F..%2F..%2Fetc%2Fpasswd";
    } else if (situation == "deeper") {
        url = "pexal-lesson://player/lesson/" + playing + "/..%2Fsecret.mp4";
    } else if (situation == "outside") {
        // A record whose path names a copy of a lesson outside the store.
        const QString outside = m_support->path() + "/elsewhere/lesson.mp4";
        QDir().mkpath(QFileInfo(outside).absolutePath());
        QVERIFY(QFile::copy(videoFile(), outside));
        // The record is added under its own hashed address, so its key is valid while its path
        // points outside the store.
        auto record = DownloadRecord::forDownload(videoUrl, outside, 1797940800000);
        QVERIFY(record);
        const auto added = finish(store().addOrUpdateDownload(record->hashedUrl, *record));
        QVERIFY(added && added->ok());
        url = lessonMediaUrl(record->hashedUrl).toString();
    } else if (situation == "removed") {
        // The record stays while its file is deleted from the store's directory, giving a known
        // key whose file is gone.
        const QString key = storeVideo();
        QVERIFY(!key.isEmpty());
        const auto name = storedFileName(videoUrl);
        QVERIFY(QFile::remove(downloadFileDirectory(*store().storageDirectory(), name->firstLevel,
                                                    name->secondLevel) + "/" + name->hashedName));
        url = lessonMediaUrl(key).toString();
    }

    // The spies and the log capture begin only now, so the opening of the playing lesson is not
    // counted.
    QSignalSpy refused(m_windows->schemeHandler(), &LessonSchemeHandler::requestRefused);
    QSignalSpy served(m_windows->schemeHandler(), &LessonSchemeHandler::lessonServed);
    LogCapture log;
    QCOMPARE(loadInPage(window->page(), url), QStringLiteral("{\"value\":\"error\"}"));
    QVERIFY(served.isEmpty());
    QVERIFY(!refused.isEmpty());
    // The reason is the first argument of the first refusal, printed in full when it does not
    // match.
    QVERIFY2(refused.first().first().toString().contains(reason), qPrintable(refused.first().first().toString()));
    // One diagnostics line per refused request.
    QCOMPARE(log.count("Lesson request refused: "), refused.size());
}

void LessonPlayerTest::rangeBeyondTheEndIsRefused() {
    const QString key = storeAudio();
    PlayerWindow *window = openPlaying(key);
    QVERIFY(window);
    // The file size is the total in the expected Content-Range and the start of the range that
    // lies past the end.
    const qint64 size = QFileInfo(audioFile()).size();
    const QString request = QStringLiteral(
        "new Promise(done => { const x = new XMLHttpRequest(); x.open('GET', '%1'); x.setRequestHeader('Range', '%2');"
        " x.responseType = 'arraybuffer';"
        " x.onload = () => done({status: x.status, length: x.response.byteLength,"
        "                        range: x.getResponseHeader('Content-Range')});"
        " x.onerror = () => done({error: true}); x.send(); })");
    const QString url = lessonMediaUrl(key).toString();

    // A part inside the file: 206 with exactly that part.
    QCOMPARE(awaitInPage(window->page(), request.arg(url, "bytes=100-199")),
             QStringLiteral("{\"value\":{\"status\":206,\"length\":100,\"range\":\"bytes 100-199/%1\"}}").arg(size));
    // A part that starts at the end fails, with its one line, and the
    // process goes on.
    QSignalSpy served(m_windows->schemeHandler(), &LessonSchemeHandler::lessonServed);
    LogCapture log;
    // The last byte is at offset size minus one, so a range starting at size asks for nothing in
    // the file.
    QCOMPARE(awaitInPage(window->page(), request.arg(url, QStringLiteral("bytes=%1-").arg(size))),
             QStringLiteral("{\"value\":{\"error\":true}}"));
    QCOMPARE(log.count("Lesson request refused: a range beyond the end of the file."), 1);
    // So do forms the engine would read its own way.
    for (const char *odd : {"bytes=+1000-", "bytes=1000-,"})
        QCOMPARE(awaitInPage(window->page(), request.arg(url, QLatin1String(odd))),
                 QStringLiteral("{\"value\":{\"error\":true}}"));
    // Each of the two odd forms is refused with the unknown-form line, giving two lines.
    QCOMPARE(log.count("Lesson request refused: a range header of an unknown form."), 2);
    QVERIFY(served.isEmpty());
    // The lesson still plays.
    QVERIFY(!paused(window));
}

void LessonPlayerTest::otherPagesCannotLoadLessons() {
    const QString key = storeAudio();
    // The player's own profile is the only one that serves the scheme at
    // all; a web page in it still has no access to the scheme's files.
    QWebEngineProfile *profile = m_windows->playerProfile();
    LoopbackHttpServer server;
    server.route("/page", LoopbackResponse::ok("<!doctype html><title>other</title>", "text/html"));
    QVERIFY(server.listen());
    QSignalSpy served(m_windows->schemeHandler(), &LessonSchemeHandler::lessonServed);
    // A page from the loopback server, once in the player's profile and once in the ordinary one,
    // asks for both the lesson and the player page's script; each load must fail and no lesson may
    // be served.
    for (QWebEngineProfile *other : {profile, webEngineProfile()}) {
        QWebEnginePage page(other);
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.load(server.url("/page"));
        QVERIFY(loaded.wait(20000));
        QCOMPARE(loadInPage(&page, lessonMediaUrl(key).toString()), QStringLiteral("{\"value\":\"error\"}"));
        QCOMPARE(loadInPage(&page, lessonPlayerPageUrl().toString() + "player.js"),
                 QStringLiteral("{\"value\":\"error\"}"));
    }
    QVERIFY(served.isEmpty());
}

void LessonPlayerTest::windowExplainsUnplayableLessons_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<LessonProblem>("problem");
    QTest::newRow("file gone") << "gone" << LessonProblem::Gone;
    QTest::newRow("zero bytes") << "empty" << LessonProblem::Empty;
    QTest::newRow("not media") << "text" << LessonProblem::NotMedia;
    QTest::newRow("unreadable") << "directory" << LessonProblem::Unreadable;
    QTest::newRow("damaged video the engine cannot decode") << "damaged" << LessonProblem::NotMedia;
}

void LessonPlayerTest::windowExplainsUnplayableLessons() {
    QFETCH(QString, situation);
    QFETCH(LessonProblem, problem);
    const QString key = storeVideo();
    QVERIFY(!key.isEmpty());
    const auto name = storedFileName(videoUrl);
    // The stored file is found from the store's directory and the two levels and name derived from
    // the address. It is removed first, so "gone" stays removed and each other case writes its own
    // content there.
    const QString path = downloadFileDirectory(*store().storageDirectory(), name->firstLevel, name->secondLevel) +
                         "/" + name->hashedName;
    QVERIFY(QFile::remove(path));
    if (situation == "empty") {
        QVERIFY(writeFile(path, {}));
    } else if (situation == "text") {
        QVERIFY(writeFile(path, "<html><body>Not Found</body></html>\n"));
    } else if (situation == "directory") {
        // A directory put where the file was cannot be read as a file.
        QVERIFY(QDir().mkpath(path));
    } else if (situation == "damaged") {
        // An MP4 box header, then noise: it sniffs as video and does not play.
        QByteArray bytes("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);
        for (int i = 0; i < 200000; ++i)
            bytes.append(char((i * 7919) % 251));
        QVERIFY(writeFile(path, bytes));
    }
    // open rather than openPlaying, since no first frame will come.
    PlayerWindow *window = open(key);
    QVERIFY(window);
    // The problem may be decided only after the engine fails on the media, so the check retries
    // for up to 20 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(window->problem(), problem, 20000);
    QCOMPARE(window->findChild<QLabel *>("playerProblem")->text(), lessonProblemText(problem));
    QPushButton *remove = window->findChild<QPushButton *>("playerRemove");
    QVERIFY(remove->isVisible());

    QSignalSpy removed(window, &PlayerWindow::lessonRemoved);
    remove->click();
    // The remove button must end in lessonRemoved, after which the store no longer lists the key.
    QVERIFY(removed.wait(10000));
    const auto listed = finish(store().storedDownloads());
    QVERIFY(listed && listed->ok());
    for (const StoredDownload &record : listed->value())
        QVERIFY(record.key != key);
}

void LessonPlayerTest::lightAndDarkPictures() {
    // Pictures are saved only when this variable names a directory; the checks run either way.
    const QString directory = qEnvironmentVariable("PEXAL_SCREENSHOT_DIR");
    const QString video = storeVideo();
    const QString audio = storeAudio();
    for (const bool dark : {false, true}) {
        m_themes->setDark(dark);
        for (const QString &key : {video, audio}) {
            PlayerWindow *window = openPlaying(key);
            QVERIFY(window);
            // A fixed place and size make the grabbed rectangle and the tested pixel land on the
            // same part of the window each time.
            window->move(0, 0);
            window->resize(800, 520);
            // Pausing keeps the video picture still while the screen is grabbed.
            inPlayer(window, "document.getElementById('media').pause()");
            QTRY_COMPARE(inPlayer(window, "document.documentElement.classList.contains('dark')").toBool(), dark);
            // The screen as drawn (the web view's pixels are only there): the
            // control bar follows the theme once the page has painted it.
            QImage picture;
            const auto barIsDark = [&] {
                // The whole screen's area under the window is grabbed. Pixel (400, 515) sits near
                // the bottom middle of the 800 by 520 window, in the control bar, and a lightness
                // below 128 counts as dark.
                picture = QGuiApplication::primaryScreen()->grabWindow(0, window->x(), window->y(), 800, 520).toImage();
                return picture.pixelColor(400, 515).lightness() < 128;
            };
            QTRY_COMPARE(barIsDark(), dark);
            if (!directory.isEmpty())
                picture.save(QStringLiteral("%1/player-%2-%3.png")
                                 .arg(directory, key == video ? "video" : "audio", dark ? "dark" : "light"));
        }
        m_windows->showDownloads();
        DownloadsWindow *downloads = m_windows->downloadsWindow();
        // The downloads window must list both stored lessons and offer play in either theme.
        QTRY_COMPARE(downloads->lessonList()->count(), 2);
        QVERIFY(downloads->findChild<QPushButton *>("downloadsPlay")->isEnabled());
        if (!directory.isEmpty())
            downloads->grab().save(QStringLiteral("%1/downloads-play-%2.png").arg(directory, dark ? "dark" : "light"));
        downloads->close();
    }
}

int main(int argc, char **argv) {
    pexal::test::FreshEngineHome home;
    // QtWebEngine requires custom URL schemes to be registered before the application object
    // exists, so this comes before QApplication.
    registerLessonUrlScheme();
    QApplication app(argc, argv);
    LessonPlayerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "lesson_player_test.moc"
