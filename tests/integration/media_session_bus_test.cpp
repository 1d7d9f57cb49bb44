// The media session as the desktop meets it: a private session bus, the MPRIS
// player of the client, playerctl as the desktop's controls, and a real page
// in the real web engine that announces its lesson and hears the controls as
// DOM events.

#include "app/lessons/lesson_library.h"
#include "app/player_handler/player_handler.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/components/lesson_scheme_handler.h"
#include "app/ui/components/lesson_windows.h"
#include "app/ui/components/player_window.h"
#include "app/ui/pages/home_page.h"
#include "app/ui/theme/theme_controller.h"
#include "demo/server/loopback_http_server.h"
#include "demo/server/tone_wav.h"
#include "plugins/media_session/linux_mpris_media_session.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/lesson_fixture.h"
#include "tests/support/private_session_bus.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <optional>

using namespace pexal;
using namespace pexal::test;

namespace {

// A lesson page like the web application's: it announces its lesson and
// records every media event the client dispatches to it.
const QByteArray appPage = R"(<!doctype html><html><head><meta charset=utf-8></head><body><main>lesson</main>
<audio id=player loop src="/media/tone.wav"></audio>
<script>
window.__events = [];
window.addEventListener('flutterAudioEvent', e => window.__events.push({name: 'flutterAudioEvent', type: e.detail.type, data: e.detail.data}));
window.addEventListener('flutterAudioProgress', e => window.__events.push({name: 'flutterAudioProgress', currentTime: e.detail.currentTime}));
</script></body></html>)";

// Fixed device and platform values; the cases compare none of them, they only let a HomePage be
// built.
HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// Runs playerctl against the private bus while this process keeps answering
// the bus (a blocking wait would starve our own player). Gives stdout, trimmed.
QString playerctl(const QStringList &arguments, int *exitCode = nullptr) {
    QProcess process;
    process.start(QStringLiteral("playerctl"), arguments);
    QElapsedTimer timer;
    timer.start();
    // Waits up to 10 s in slices of at most 10 ms, dispatching events in each so this process can
    // answer playerctl's calls to its own MPRIS player meanwhile.
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    // A playerctl that outlives the bound is killed and reaped, so the QProcess is never destroyed
    // while running; whatever it printed is still returned.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    // Read only after the process has ended, by itself or by the kill above.
    if (exitCode)
        *exitCode = process.exitCode();
    // Trimming drops playerctl's trailing newline, so "Playing\n" compares equal to "Playing".
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Polls `probe` with the event loop running until it answers `expected` (bounded).
template <typename Probe> QString waitFor(Probe probe, const QString &expected, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    // Probes once before any wait, so an answer already there costs nothing; on timeout the last
    // answer is returned, letting callers QCOMPARE it against the expected value and see what
    // actually came.
    QString last = probe();
    while (last != expected && timer.elapsed() < timeoutMs) {
        // qWait keeps the event loop running between probes, so bus calls, the web engine and the
        // server all progress.
        QTest::qWait(30);
        last = probe();
    }
    return last;
}

// Runs a handler operation to its end with the event loop running (bounded).
bool complete(QCoro::Task<> task) {
    // done is set only by the wrapper coroutine below, after the handler's task has finished; run
    // holds that wrapper while the loop spins.
    bool done = false;
    auto run = [](QCoro::Task<> inner, bool *finished) -> QCoro::Task<> {
        co_await std::move(inner);
        *finished = true;
    }(std::move(task), &done);
    QElapsedTimer timer;
    timer.start();
    // A false result means the operation did not finish within 5 s.
    while (!done && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done;
}

// A property of our player read over the bus, as a desktop reads it.
QVariant busProperty(const QString &interface, const QString &name) {
    // A standard Properties.Get call on the player's object path, made asynchronously so the loop
    // below can keep running while the reply is pending.
    QDBusMessage get = QDBusMessage::createMethodCall(LinuxMprisMediaSession::serviceName(),
                                                      QStringLiteral("/org/mpris/MediaPlayer2"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << name;
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(get);
    QElapsedTimer timer;
    timer.start();
    while (!pending.isFinished() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    // A timeout or an error reply gives an invalid QVariant, which reads as an empty string or
    // false in the comparisons.
    if (!pending.isFinished() || pending.isError())
        return {};
    // The single reply argument is a QDBusVariant; it is unwrapped to the plain value.
    return pending.reply().arguments().value(0).value<QDBusVariant>().variant();
}

// The service name without the "org.mpris.MediaPlayer2." prefix: the form in which playerctl -l
// lists a player and -p selects it.
QString ownName() { return LinuxMprisMediaSession::serviceName().mid(QStringLiteral("org.mpris.MediaPlayer2.").size()); }

} // namespace

// Set in main before any case runs; failingBusKeepsTheFirstHandler connects to its address and
// busGoingAwayIsHarmless stops it.
pexal::test::PrivateSessionBus *privateBus = nullptr;

// Each case builds its own MPRIS session with startSession and initialize; init and cleanup reset
// the player handler and the services around every case and give each case a fresh artwork
// directory.
class MediaSessionBusTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // The session bus here is the private bus started in main.
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        m_server.route("/app", LoopbackResponse::ok(appPage));
        // A 10 s tone, long enough for the engine to register a player of its own, which
        // desktopControlsDriveARealPage checks does not show.
        m_server.route("/media/tone.wav", LoopbackResponse::ok(makeToneWav(440.0, 10000), "audio/wav"));
        QFile png(QStringLiteral(PEXAL_DEMO_WEB_ROOT "/lesson-artwork.png"));
        QVERIFY(png.open(QIODevice::ReadOnly));
        m_server.route("/art.png", LoopbackResponse::ok(png.readAll(), "image/png"));
        // Two artwork sources that must be rejected: HTML sent as HTML, and JSON falsely sent as
        // image/png; failedArtworkPublishesNone uses both.
        m_server.route("/not-an-image.png", LoopbackResponse::ok("<html>nope</html>", "text/html"));
        m_server.route("/claims-to-be-an-image.png",
                       LoopbackResponse::ok(R"({"error": "no such picture"})", "image/png"));
        // Routes are added before listening.
        QVERIFY(m_server.listen());
    }
    void init() {
        // Cleared before the handler reset so each case starts from the first handler with no
        // media session attached.
        services().clear();
        resetPlayerHandler();
        // emplace replaces any earlier directory; a temporary directory that cannot be created
        // fails the case here.
        QVERIFY(m_artwork.emplace().isValid());
    }
    void cleanup() {
        resetPlayerHandler();
        services().clear();
        m_artwork.reset();
    }

    void failingBusKeepsTheFirstHandler_data();
    void failingBusKeepsTheFirstHandler();
    void desktopControlsDriveARealPage();
    void failedArtworkPublishesNone_data();
    void failedArtworkPublishesNone();
    void desktopControlsDriveTheLessonPlayer();
    void busGoingAwayIsHarmless();

private:
    // Artwork goes into an "art" subdirectory so failedArtworkPublishesNone can check that nothing
    // was written there; raise only counts calls in m_raises.
    std::shared_ptr<LinuxMprisMediaSession> startSession(QString connectionName = {}) {
        LinuxMprisMediaSession::Options options;
        options.artworkDirectory = m_artwork->path() + QStringLiteral("/art");
        options.connectionName = std::move(connectionName);
        options.raise = [this] { ++m_raises; };
        return std::make_shared<LinuxMprisMediaSession>(std::move(options));
    }

    // Runs initAudioService to its end with the loop spinning, for up to 10 s; a run that does not
    // finish becomes a failed result carrying a message, so callers can print error().
    Expected<void> initialize(std::shared_ptr<MediaSessionService> service) {
        std::optional<Expected<void>> result;
        auto run = [](std::shared_ptr<MediaSessionService> s, std::optional<Expected<void>> *out) -> QCoro::Task<> {
            Expected<void> value = co_await initAudioService(std::move(s));
            out->emplace(std::move(value));
        }(std::move(service), &result);
        QElapsedTimer timer;
        timer.start();
        while (!result && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        return result.value_or(Expected<void>(fail(QStringLiteral("initAudioService did not finish"))));
    }

    // The home page on the loopback lesson page, once its bridge is there.
    std::unique_ptr<HomePage> openHomePage() {
        // Polls until the bridge object and the page's __events array both exist; "objectobject"
        // is the two typeof results joined. On a 30 s timeout the page is returned anyway and
        // later evaluations fail the case.
        auto home = std::make_unique<HomePage>(inputs(), m_server.url("/app").toString());
        home->resize(800, 600);
        home->show();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            // The web view may not have made its view yet, so a null is tolerated.
            QWebEnginePage *page = home->webView()->view() ? home->webView()->view()->page() : nullptr;
            if (page && evaluateNow(page, "typeof window.pexalBridge + typeof window.__events").toString() == "objectobject")
                break;
            QTest::qWait(50);
        }
        return home;
    }

    static QWebEnginePage *pageOf(HomePage &home) { return home.webView()->view()->page(); }

    void callMedia(QWebEnginePage *page, const QString &argumentsJson) {
        // The JSON array is spread into arguments: callMedia(page, "[\"pause\"]") calls
        // callHandler('onMediaEvent', 'pause').
        evaluateNow(page, QStringLiteral("window.pexalBridge.callHandler('onMediaEvent', ...%1)").arg(argumentsJson));
    }

    QString lessonItem(const QString &artwork) const {
        // The title is Persian text so that non-ASCII metadata is checked end to end through the
        // bridge and the bus.
        const QJsonObject item{{"url", m_server.url("/media/tone.wav").toString()},
                               {"title", QStringLiteral("درس ۱: آشنایی")},
                               {"artist", "Pexal"},
                               {"album", "Basics"},
                               {"artwork", artwork}};
        // The item goes over as a JSON string, the second element of ["init", "<item text>"], not
        // as a nested object.
        const QString text = QString::fromUtf8(QJsonDocument(item).toJson(QJsonDocument::Compact));
        return QString::fromUtf8(QJsonDocument(QJsonArray{"init", text}).toJson(QJsonDocument::Compact));
    }

    static QJsonArray events(QWebEnginePage *page) {
        // Read through JSON.stringify; a result that does not parse gives an empty array.
        return QJsonDocument::fromJson(evaluateNow(page, "JSON.stringify(window.__events)").toString().toUtf8())
            .array();
    }

    LoopbackHttpServer m_server;
    // Optional so init can recreate the directory for every case and cleanup can delete it.
    std::optional<QTemporaryDir> m_artwork;
    // Never reset between cases; desktopControlsDriveARealPage only checks that it is above zero.
    int m_raises = 0;
};

void MediaSessionBusTest::failingBusKeepsTheFirstHandler_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("reason");
    // The expected reason is only required to be a substring of the error.
    QTest::newRow("name taken") << "taken" << "refused the name";
    QTest::newRow("no bus") << "none" << "No D-Bus session bus";
}

void MediaSessionBusTest::failingBusKeepsTheFirstHandler() {
    QFETCH(QString, situation);
    QFETCH(QString, reason);
    QString connectionName;
    // Connected in both rows; in the "taken" row it claims the player's service name first, so the
    // session's own request for it is refused.
    QDBusConnection squatter = QDBusConnection::connectToBus(privateBus->address(), QStringLiteral("squatter"));
    if (situation == QLatin1String("taken")) {
        QVERIFY(squatter.registerService(LinuxMprisMediaSession::serviceName()));
    } else {
        connectionName = QStringLiteral("no-such-bus");
        // A named connection to a socket path that does not exist; the session is told to use it
        // by name.
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), connectionName);
    }
    const Expected<void> result = initialize(startSession(connectionName));
    // Released before the checks below, so a failing check cannot leave the name held or the
    // connections open for later cases.
    squatter.unregisterService(LinuxMprisMediaSession::serviceName());
    QDBusConnection::disconnectFromBus(QStringLiteral("squatter"));
    QDBusConnection::disconnectFromBus(QStringLiteral("no-such-bus"));
    QVERIFY(!result.ok());
    QVERIFY2(result.error().contains(reason), qPrintable(result.error()));
    // The first handler stays and still takes actions.
    QVERIFY(complete(playerHandler()->pause()));
    QVERIFY(!playerHandler()->isPlaying());
    // No player is listed at all: the failed session registered nothing, and the squatter has
    // already let go of the name.
    QCOMPARE(playerctl({"-l"}), QString());
}

void MediaSessionBusTest::desktopControlsDriveARealPage() {
    const auto session = startSession();
    const Expected<void> started = initialize(session);
    QVERIFY2(started.ok(), qPrintable(started.error()));
    // Attached only after initialize succeeded, so the home page's media calls reach this session.
    services().mediaSession = session;
    auto home = openHomePage();
    QWebEnginePage *page = pageOf(*home);

    callMedia(page, lessonItem(m_server.url("/art.png").toString()));
    // The artwork arrives in the background, then shows as a local file.
    const QString format = QStringLiteral("{{title}}|{{artist}}|{{album}}|{{mpris:artUrl}}");
    // The format joins four fields with "|"; sections 0 to 2 keep title, artist and album, leaving
    // out the art URL, which may not be set yet while the artwork downloads.
    const QString metadata = waitFor([&] { return playerctl({"metadata", "--format", format}).section(u'|', 0, 2); },
                                     QStringLiteral("درس ۱: آشنایی|Pexal|Basics"));
    QCOMPARE(metadata, QStringLiteral("درس ۱: آشنایی|Pexal|Basics"));
    const QString artUrl = waitFor(
        [&] {
            const QString url = playerctl({"metadata", "mpris:artUrl"});
            return url.startsWith(QLatin1String("file://")) ? QStringLiteral("file") : url;
        },
        QStringLiteral("file"));
    QCOMPARE(artUrl, QStringLiteral("file"));
    const QString artFile = QUrl(playerctl({"metadata", "mpris:artUrl"})).toLocalFile();
    // The artwork was copied into this case's temporary directory, not merely referenced on the
    // server.
    QVERIFY(artFile.startsWith(m_artwork->path()));
    QFile art(artFile);
    QVERIFY(art.open(QIODevice::ReadOnly));
    // A PNG file begins with the byte 0x89 followed by "PNG".
    QVERIFY(art.read(8).startsWith("\x89PNG"));
    QVERIFY(!playerctl({"metadata", "mpris:trackid"}).isEmpty());
    const QString root = QStringLiteral("org.mpris.MediaPlayer2");
    QCOMPARE(busProperty(root, "Identity").toString(), QStringLiteral("Pexal"));
    QCOMPARE(busProperty(root, "DesktopEntry").toString(), QStringLiteral("pexal")); // packaging/pexal.desktop
    QCOMPARE(busProperty(root, "CanQuit").toBool(), false);
    QCOMPARE(busProperty(root, "CanRaise").toBool(), true);
    const QString player = QStringLiteral("org.mpris.MediaPlayer2.Player");
    for (const char *can : {"CanPlay", "CanPause", "CanSeek", "CanControl"})
        QVERIFY2(busProperty(player, can).toBool(), can);
    for (const char *cannot : {"CanGoNext", "CanGoPrevious"})
        QVERIFY2(!busProperty(player, cannot).toBool(), cannot);

    // The page's own audio plays: still one player for this window on the bus.
    evaluateNow(page, "document.getElementById('player').play().then(() => window.__played = true, e => window.__played = String(e))");
    QCOMPARE(waitFor([&] { return evaluateNow(page, "String(window.__played)").toString(); }, "true"), QString("true"));
    // currentTime past 0.5 s shows the audio is really advancing, not just started.
    QCOMPARE(waitFor([&] { return evaluateNow(page, "String(document.getElementById('player').currentTime > 0.5)").toString(); },
                     "true"),
             QString("true"));
    // The engine would register a player of its own while the audio plays
    // (only for media of 5 s or more, hence the 10 s lesson).
    QElapsedTimer watch;
    watch.start();
    // For 1.5 s every listing must be exactly our name; a second player from the engine would add
    // a line.
    while (watch.elapsed() < 1500)
        QCOMPARE(playerctl({"-l"}), ownName());

    // Every status change reaches a follower.
    QProcess follow;
    // Started before the steps so it sees every status change; it prints each new status on its
    // own line.
    follow.start(QStringLiteral("playerctl"), {"--follow", "status"});
    QVERIFY(follow.waitForStarted());
    QString followed;
    auto followedLines = [&] {
        // readAllStandardOutput drains the buffer, so output is accumulated across probes.
        followed += QString::fromUtf8(follow.readAllStandardOutput());
        return followed.trimmed();
    };
    QCOMPARE(waitFor(followedLines, "Playing"), QString("Playing"));

    struct Step {
        QStringList command;
        QJsonObject event;
    };
    // Each playerctl command must add exactly one page event, equal to the listed object;
    // play-pause while playing yields a pause.
    const QList<Step> steps = {
        {{"pause"}, {{"name", "flutterAudioEvent"}, {"type", "pause"}, {"data", QJsonArray{}}}},
        {{"play"}, {{"name", "flutterAudioEvent"}, {"type", "play"}, {"data", QJsonArray{}}}},
        {{"position", "15-"}, {{"name", "flutterAudioProgress"}, {"currentTime", -10}}},
        {{"position", "15+"}, {{"name", "flutterAudioProgress"}, {"currentTime", 10}}},
        {{"play-pause"}, {{"name", "flutterAudioEvent"}, {"type", "pause"}, {"data", QJsonArray{}}}},
        {{"stop"}, {{"name", "flutterAudioEvent"}, {"type", "stop"}, {"data", QJsonArray{}}}},
    };
    for (const Step &step : steps) {
        // Counting first and waiting for exactly one more event makes a missing or duplicated
        // event fail the step.
        const int before = int(events(page).size());
        int code = -1;
        playerctl(step.command, &code);
        QCOMPARE(code, 0);
        QCOMPARE(waitFor([&] { return QString::number(events(page).size()); }, QString::number(before + 1)),
                 QString::number(before + 1));
        QCOMPARE(events(page).last().toObject(), step.event);
    }
    QCOMPARE(playerctl({"status"}), QStringLiteral("Stopped"));
    // The initial Playing, then pause, play, play-pause and stop, in order; the two seeks change
    // no status and print nothing.
    const QString allStatuses = QStringLiteral("Playing\nPaused\nPlaying\nPaused\nStopped");
    QCOMPARE(waitFor(followedLines, allStatuses), allStatuses);
    // Killed and reaped before the case goes on so the follower does not outlive it.
    follow.kill();
    follow.waitForFinished();

    // Raise reaches the window; Next does nothing.
    QCOMPARE(waitFor([&] {
                 // Each probe sends another Raise without waiting for its reply, until the raise
                 // callback has counted at least one.
                 QDBusMessage call = QDBusMessage::createMethodCall(LinuxMprisMediaSession::serviceName(),
                                                                    "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2",
                                                                    "Raise");
                 QDBusConnection::sessionBus().asyncCall(call);
                 return QString::number(m_raises > 0);
             }, "1"), QString("1"));
    const int before = int(events(page).size());
    // CanGoNext is false, so after 200 ms no new event may have reached the page.
    playerctl({"next"});
    QTest::qWait(200);
    QCOMPARE(int(events(page).size()), before);

    // A page that is gone hears nothing more; the player still answers.
    home.reset();
    playerctl({"play"});
    QCOMPARE(waitFor([&] { return playerctl({"status"}); }, "Playing"), QString("Playing"));
}

// Only bytes the image reader knows as an image are kept, whatever the
// server calls them.
void MediaSessionBusTest::failedArtworkPublishesNone_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("a page") << "/not-an-image.png";
    QTest::newRow("not an image, declared one") << "/claims-to-be-an-image.png";
}

void MediaSessionBusTest::failedArtworkPublishesNone() {
    QFETCH(QString, path);
    const auto session = startSession();
    QVERIFY(initialize(session).ok());
    auto home = openHomePage();
    QWebEnginePage *page = pageOf(*home);
    // Cleared so the request check below only sees this case's artwork fetch.
    m_server.clearRequests();
    callMedia(page, lessonItem(m_server.url(path).toString()));
    // The album appearing shows the init call was handled and its metadata published.
    QCOMPARE(waitFor([&] { return playerctl({"metadata", "album"}); }, "Basics"), QString("Basics"));
    // Waits until the server has served the artwork URL, so the check below comes after the fetch.
    QTRY_VERIFY(std::any_of(m_server.requests().cbegin(), m_server.requests().cend(),
                            [&](const LoopbackRequest &request) { return request.path() == path.toUtf8(); }));
    // A short grace period for the fetched bytes to be examined before checking that nothing was
    // published.
    QTest::qWait(300);
    QCOMPARE(playerctl({"metadata", "mpris:artUrl"}), QString());
    // Rejected bytes leave no file behind in the artwork directory.
    QVERIFY(QDir(m_artwork->path() + "/art").isEmpty());
}

// The last case: it ends the private bus.
void MediaSessionBusTest::busGoingAwayIsHarmless() {
    // Declared last among the test slots, and Qt runs them in declaration order, so stopping the
    // bus here cannot affect another case.
    const auto session = startSession();
    QVERIFY(initialize(session).ok());
    auto home = openHomePage();
    QWebEnginePage *page = pageOf(*home);
    callMedia(page, lessonItem(m_server.url("/art.png").toString()));
    QCOMPARE(waitFor([&] { return playerctl({"status"}); }, "Playing"), QString("Playing"));
    privateBus->stop();
    // Waits until Qt has noticed that the bus is gone.
    QTRY_VERIFY(!QDBusConnection::sessionBus().isConnected());
    // With the bus gone, a pause from the page must still reach the handler and come back to the
    // page as an event.
    callMedia(page, "[\"pause\"]");
    QTRY_VERIFY(!playerHandler()->isPlaying());
    QCOMPARE(events(page).last().toObject().value("type").toString(), QString("pause"));
}

// The lesson player takes the desktop's controls while it has a lesson: the
// web page's media is paused, playerctl shows the lesson's title and plays
// and pauses the player, and closing the player gives the controls back.
void MediaSessionBusTest::desktopControlsDriveTheLessonPlayer() {
    const auto session = startSession();
    const Expected<void> started = initialize(session);
    QVERIFY2(started.ok(), qPrintable(started.error()));
    services().mediaSession = session;
    QStringList page;
    // A page item that is playing before the lesson starts; its actions are recorded in page by
    // the callback below.
    const MediaItem pageItem{"https://cdn.example.com/page.mp4", QStringLiteral("درس صفحه"), {}, {}, {}, true};
    playerHandler()->setAudioPlayer(pageItem, [&page](const QString &action, const QList<double> &) { page << action; });
    QVERIFY(complete(playerHandler()->play()));
    // -p limits playerctl to our player.
    QCOMPARE(waitFor([] { return playerctl({"-p", ownName(), "status"}); }, "Playing"), QString("Playing"));

    QTemporaryDir dir;
    // An empty string means the lesson file was encoded.
    QCOMPARE(encodeLesson(dir.filePath("talk.mp3"), LessonMedia::Audio, 20), QString());
    const LessonPlaces places{dir.filePath("support"), dir.filePath("Documents")};
    LessonLibrary library(places);
    const QString title = QStringLiteral("گفت‌وگوی درس نهم");
    const auto key = storeLesson(*library.store(), "https://cdn.example.com/c/9/talk.mp3", dir.filePath("talk.mp3"), title);
    QVERIFY(key);
    ThemeController themes(lightTheme(), darkTheme(), std::chrono::milliseconds(0));
    auto owner = std::make_unique<QWidget>();
    auto *windows = new LessonWindows(&library, &themes, owner.get());
    // Cleared so that only actions caused by opening the lesson are recorded.
    page.clear();
    windows->play(*key);
    PlayerWindow *player = windows->playerWindow();
    QSignalSpy firstFrame(player, &PlayerWindow::firstFrameShown);
    QVERIFY(firstFrame.wait(30000));
    const auto mediaPaused = [player] {
        return evaluateNow(player->page(), "String(document.getElementById('media').paused)").toString();
    };

    // Opening the lesson paused the page's item exactly once.
    QCOMPARE(page, QStringList{"pause"});
    QCOMPARE(waitFor([] { return playerctl({"-p", ownName(), "metadata", "title"}); }, title), title);
    QCOMPARE(waitFor([] { return playerctl({"-p", ownName(), "status"}); }, "Playing"), QString("Playing"));
    playerctl({"-p", ownName(), "pause"});
    QCOMPARE(waitFor(mediaPaused, "true"), QString("true"));
    QCOMPARE(waitFor([] { return playerctl({"-p", ownName(), "status"}); }, "Paused"), QString("Paused"));
    playerctl({"-p", ownName(), "play-pause"});
    QCOMPARE(waitFor(mediaPaused, "false"), QString("false"));
    QCOMPARE(waitFor([] { return playerctl({"-p", ownName(), "status"}); }, "Playing"), QString("Playing"));
    // While the lesson runs, the desktop controls drive the player window; the page hears nothing
    // more.
    QCOMPARE(page, QStringList{"pause"});

    player->close();
    // Closing the player returns the controls to the page item, shown as Paused because the lesson
    // paused it.
    QCOMPARE(waitFor([] { return playerctl({"-p", ownName(), "metadata", "title"}); }, pageItem.title), pageItem.title);
    QCOMPARE(waitFor([] { return playerctl({"-p", ownName(), "status"}); }, "Paused"), QString("Paused"));
    playerctl({"-p", ownName(), "play"});
    // Play now reaches the page's callback again.
    QTRY_COMPARE(page, (QStringList{"pause", "play"}));
}

int main(int argc, char **argv) {
    // Qt's session bus, the web engine's and playerctl's are all this one.
    pexal::test::PrivateSessionBus bus;
    if (!bus.start()) {
        qWarning("cannot start a private session bus (dbus-daemon)");
        return 1;
    }
    // Published for the cases that need the bus's address or must stop it.
    privateBus = &bus;
    pexal::test::FreshEngineHome home;
    registerLessonUrlScheme();
    QApplication app(argc, argv);
    MediaSessionBusTest test;
    const int code = QTest::qExec(&test, argc, argv);
    // Stops the bus at the end of the run; busGoingAwayIsHarmless may already have stopped it.
    bus.stop();
    return code;
}

#include "media_session_bus_test.moc"
