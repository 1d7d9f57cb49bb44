// The media session handler, its start-up and the page side: what the handler
// publishes and tells the page for each control, the "onMediaEvent" argument
// rules, and the scripts that reach the page while it is alive.

#include "app/player_handler/player_handler.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/media_bridge.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/fake_web_view.h"
#include "tests/support/log_capture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Lets MediaProcessingState be a QTest column type and be fetched with QFETCH.
Q_DECLARE_METATYPE(pexal::MediaProcessingState)

using namespace pexal;
using namespace pexal::test;

namespace {

// Runs the event loop until the task is done (bounded); false on time-out.
template <typename T> bool complete(QCoro::Task<T> task, T *out = nullptr, QString *failure = nullptr) {
    // Wraps the task in a coroutine that stores its value and sets the flag. The flag is set
    // whether the task returns or throws a std::exception, so a throwing task still counts as done
    // and only its message reaches failure. The wrapper is held in a local while the event loop
    // spins.
    bool done = false;
    auto wrapper = [](QCoro::Task<T> inner, bool *finished, T *value, QString *error) -> QCoro::Task<> {
        try {
            T result = co_await std::move(inner);
            if (value)
                *value = std::move(result);
        } catch (const std::exception &e) {
            if (error)
                *error = QString::fromUtf8(e.what());
        }
        *finished = true;
    }(std::move(task), &done, out, failure);
    QElapsedTimer timer;
    timer.start();
    // Spins for at most 5000 ms in total. Each processEvents call waits no more than 20 ms, so the
    // flag is rechecked at least that often.
    while (!done && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done;
}

// Turns a void task into one that yields 0, so the template above, with T as int, can drive it.
bool complete(QCoro::Task<> task) {
    auto wrapped = [](QCoro::Task<> inner) -> QCoro::Task<int> {
        co_await std::move(inner);
        co_return 0;
    }(std::move(task));
    return complete(std::move(wrapped));
}

// Calls "onMediaEvent" as the bridge would; the rejection text, if any.
QString callMedia(FakeWebView &view, const QJsonArray &arguments) {
    QString failure;
    const std::optional<QJsonValue> answer = view.call(QStringLiteral("onMediaEvent"), arguments, &failure,
                                                       std::chrono::seconds(5));
    if (answer)
        return answer->isNull() ? QString() : QStringLiteral("answered a value");
    return failure.startsWith(QLatin1String("no answer")) ? QStringLiteral("no answer") : failure;
}

// A media session service whose start the test holds, fails or lets through.
class FakeMediaSession final : public MediaSessionService {
public:
    Gate *hold = nullptr;
    bool fails = false;
    std::shared_ptr<MediaSessionHandler> built;
    std::optional<MediaSessionConfig> config;

    QCoro::Task<Expected<std::shared_ptr<MediaSessionHandler>>> start(MediaSessionConfig settings,
                                                                        MediaSessionHandlerBuilder builder) override {
        config = settings;
        if (hold)
            co_await hold->wait();
        if (fails)
            co_return fail(QStringLiteral("the bus refused the name"));
        built = builder();
        // Returns another owner of the handler kept in built, so playerHandler() can be compared
        // with it by pointer.
        co_return std::shared_ptr<MediaSessionHandler>(built);
    }
};

// One call to the page callback, with its action and values. The defaulted == lets whole lists of
// events be compared with QCOMPARE.
struct PageEvent {
    QString action;
    QList<double> values;
    bool operator==(const PageEvent &) const = default;
};

// The item travels as compact JSON text, because "init" rejects a bare object (see the "JSON text"
// row).
QString item(const QJsonObject &object) { return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)); }

// A complete item with all five keys. Each argument row removes or changes one key of a copy.
QJsonObject lesson() {
    return QJsonObject{{"url", "http://127.0.0.1:8917/media/lesson-1.wav"},
                       {"title", "Lesson 1"},
                       {"artist", "Pexal"},
                       {"album", "Basics"},
                       {"artwork", "http://127.0.0.1:8917/art.png"}};
}

// The script expected for an action that carries no values: a flutterAudioEvent whose type is the
// action and whose data is an empty list.
QString playEvent(const char *type) {
    return QStringLiteral("window.dispatchEvent(new CustomEvent('flutterAudioEvent', { detail: {type: \"") +
           QLatin1String(type) + QStringLiteral("\", data: []} }))");
}

} // namespace

class MediaSessionTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<PlayerHandler> handler;
    // Every call the handler made to the callback installed by attachPage, in order.
    QList<PageEvent> events;

    // Gives the handler an item and a callback that records into events. As
    // initPublishesItemThenStateThenKeepsCallback shows, this publishes the item and then the
    // state.
    void attachPage() {
        handler->setAudioPlayer(MediaItem{QStringLiteral("lesson"), QStringLiteral("Lesson"), {}, {}, QUrl(), true},
                                [this](const QString &action, const QList<double> &values) {
                                    events.append({action, values});
                                });
    }

    // A home page with a recording web view; the process-wide handler is fresh.
    struct Page {
        // The state keeps a pointer to this view. Keeping Page on the heap keeps that address
        // stable when the unique_ptr is moved.
        std::unique_ptr<HomePageState> state;
        FakeWebView view;
    };
    // Creates a home page state for the base address and hooks it to the recording view. Because
    // evaluationResult is null, every page callback answers null.
    std::unique_ptr<Page> openPage() {
        auto page = std::make_unique<Page>();
        page->state = std::make_unique<HomePageState>(HomePageInputs{}, QStringLiteral("http://127.0.0.1:8917"));
        page->view.evaluationResult = QVariant(); // the page's callbacks answer nothing
        page->state->handleWebViewCreated(&page->view);
        return page;
    }

    // Keeps only the scripts that dispatch a window event, the form the media scripts take, and
    // drops every other script the page state ran.
    QStringList mediaScripts(const FakeWebView &view) const {
        QStringList out;
        for (const QString &script : view.scripts)
            if (script.startsWith(QLatin1String("window.dispatchEvent(")))
                out << script;
        return out;
    }

private Q_SLOTS:
    // Clears the service registry and the process-wide handler before each test, so nothing from
    // an earlier test is visible. It then makes a test-local handler with an empty event list.
    void init() {
        services().clear();
        resetPlayerHandler();
        handler = std::make_unique<PlayerHandler>();
        events.clear();
    }
    // Destroys the local handler before resetting the global one and clearing the services.
    void cleanup() {
        handler.reset();
        resetPlayerHandler();
        services().clear();
    }

    // ---- PlayerHandler

    void operations_data() {
        // Each row starts playing or paused, runs one operation, and gives the state to expect and
        // the single page event to expect.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("startPlaying");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<MediaProcessingState>("processing");
        QTest::addColumn<QString>("pageAction");
        QTest::addColumn<QList<double>>("pageValues");
        const auto ready = MediaProcessingState::Ready;
        const auto idle = MediaProcessingState::Idle;
        QTest::newRow("play from paused") << "play" << false << true << ready << "play" << QList<double>{};
        QTest::newRow("pause") << "pause" << true << false << ready << "pause" << QList<double>{};
        QTest::newRow("stop ends idle") << "stop" << true << false << idle << "stop" << QList<double>{};
        // Rewind and fast forward tell the page to seek by -10 and 10 and leave playing as it was.
        QTest::newRow("rewind keeps playing") << "rewind" << true << true << ready << "seek" << QList<double>{-10};
        QTest::newRow("rewind keeps paused") << "rewind" << false << false << ready << "seek" << QList<double>{-10};
        QTest::newRow("fast forward") << "fastForward" << true << true << ready << "seek" << QList<double>{10};
        // A removed task and a dismissed notification both act as stop: the handler ends Idle and
        // the page hears "stop".
        QTest::newRow("task removed stops") << "onTaskRemoved" << true << false << idle << "stop" << QList<double>{};
        QTest::newRow("notification dismissed stops")
            << "onNotificationDeleted" << true << false << idle << "stop" << QList<double>{};
        // The media button toggles, so it pauses while playing and plays while paused.
        QTest::newRow("media button while playing") << "click" << true << false << ready << "pause" << QList<double>{};
        QTest::newRow("media button while paused") << "click" << false << true << ready << "play" << QList<double>{};
    }
    // Attaches the page and pauses first if the row starts paused. It then clears events so the
    // setup pause is not counted, and runs the operation by name.
    void operations() {
        QFETCH(QString, operation);
        QFETCH(bool, startPlaying);
        QFETCH(bool, playing);
        QFETCH(MediaProcessingState, processing);
        QFETCH(QString, pageAction);
        QFETCH(QList<double>, pageValues);
        attachPage();
        if (!startPlaying)
            QVERIFY(complete(handler->pause()));
        events.clear();
        int published = 0;
        connect(handler.get(), &MediaSessionHandler::playbackStateChanged, this, [&] { ++published; });

        const QHash<QString, std::function<QCoro::Task<>()>> calls = {
            {"play", [&] { return handler->play(); }},
            {"pause", [&] { return handler->pause(); }},
            {"stop", [&] { return handler->stop(); }},
            {"rewind", [&] { return handler->rewind(); }},
            {"fastForward", [&] { return handler->fastForward(); }},
            {"onTaskRemoved", [&] { return handler->onTaskRemoved(); }},
            {"onNotificationDeleted", [&] { return handler->onNotificationDeleted(); }},
            {"click", [&] { return handler->click(); }},
        };
        QVERIFY(complete(calls.value(operation)()));

        QCOMPARE(handler->isPlaying(), playing);
        // At least one publication is required, but the exact number is not fixed.
        QVERIFY(published >= 1);
        const MediaPlaybackState &state = handler->playbackState();
        QCOMPARE(state.processingState, processing);
        QCOMPARE(state.playing, playing);
        // Speed is 1.0 while playing and 0.0 while paused or stopped.
        QCOMPARE(state.speed, playing ? 1.0 : 0.0);
        // Three controls are published: rewind, a toggle whose action and label follow playing,
        // and fast forward. All three appear in the compact view, and the system actions are
        // rewind and fast forward.
        QCOMPARE(state.controls.size(), 3);
        QCOMPARE(state.controls.at(0).action, MediaAction::Rewind);
        QCOMPARE(state.controls.at(1).action, playing ? MediaAction::Pause : MediaAction::Play);
        QCOMPARE(state.controls.at(1).label, playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
        QCOMPARE(state.controls.at(2).label, QStringLiteral("Fast Forward"));
        QCOMPARE(state.compactControlIndices, (QList<int>{0, 1, 2}));
        QCOMPARE(state.systemActions, (QList<MediaAction>{MediaAction::Rewind, MediaAction::FastForward}));
        // Each operation sends exactly one event to the page.
        QCOMPARE(events, (QList<PageEvent>{{pageAction, pageValues}}));
    }

    // Requests the handler does not define publish nothing and tell nobody.
    void undefinedRequestsDoNothing() {
        // Seek and both skips are called with a page attached. None of them may publish, change
        // the state or reach the page.
        attachPage();
        const MediaPlaybackState before = handler->playbackState();
        int published = 0;
        connect(handler.get(), &MediaSessionHandler::playbackStateChanged, this, [&] { ++published; });
        QVERIFY(complete(handler->seek(std::chrono::milliseconds(12500))));
        QVERIFY(complete(handler->skipToNext()));
        QVERIFY(complete(handler->skipToPrevious()));
        QCOMPARE(published, 0);
        QCOMPARE(handler->playbackState(), before);
        QVERIFY(events.isEmpty());
    }

    // No page is attached, so there is no callback. Rewind leaves the state playing at speed 1.0,
    // and pause still flips playing, yet events stays empty.
    void beforeInitControlsChangeStateButTellNobody() {
        QVERIFY(handler->isPlaying());
        QVERIFY(complete(handler->rewind()));
        QVERIFY(handler->playbackState().playing);
        QCOMPARE(handler->playbackState().speed, 1.0);
        QVERIFY(complete(handler->pause()));
        QVERIFY(!handler->playbackState().playing);
        QVERIFY(events.isEmpty());
    }

    // The callback stays installed after attaching. Two identical plays give two page events even
    // though the second one changes nothing.
    void initPublishesItemThenStateThenKeepsCallback() {
        QStringList order;
        connect(handler.get(), &MediaSessionHandler::mediaItemChanged, this, [&] { order << "item"; });
        connect(handler.get(), &MediaSessionHandler::playbackStateChanged, this, [&] { order << "state"; });
        attachPage();
        QCOMPARE(order, (QStringList{"item", "state"}));
        // The first published state shows the pause control: isPlaying starts true.
        QCOMPARE(handler->playbackState().controls.at(1).action, MediaAction::Pause);
        QVERIFY(events.isEmpty());
        QVERIFY(complete(handler->play()));
        QVERIFY(complete(handler->play()));
        QCOMPARE(events, (QList<PageEvent>{{"play", {}}, {"play", {}}}));
    }

    // ---- initAudioService

    void playerHandlerFailsBeforeInit() { QVERIFY_THROWS_EXCEPTION(std::logic_error, playerHandler()); }

    // initAudioService installs a first handler before awaiting the service start. Only after the
    // gate opens is that handler replaced by the one the builder made. The checks in between read
    // the settings recorded while the start is still held.
    void initStoresFirstHandlerBeforeWaitingThenTheBuiltOne() {
        auto service = std::make_shared<FakeMediaSession>();
        Gate gate;
        service->hold = &gate;
        // The result starts as a failure, so only a finished initAudioService can make it ok.
        Expected<void> result = fail(QStringLiteral("not finished"));
        bool done = false;
        auto run = [](std::shared_ptr<MediaSessionService> s, Expected<void> *out, bool *finished) -> QCoro::Task<> {
            *out = co_await initAudioService(std::move(s));
            *finished = true;
        }(service, &result, &done);
        QVERIFY(!done);
        const std::shared_ptr<PlayerHandler> first = playerHandler();
        QVERIFY(first);
        QCOMPARE(service->config->notificationChannelName, QStringLiteral("Pexal Playback Channel"));
        QCOMPARE(service->config->fastForwardInterval, std::chrono::milliseconds(15000));
        QCOMPARE(service->config->rewindInterval, std::chrono::milliseconds(15000));
        gate.open();
        QTRY_VERIFY(done);
        QVERIFY(result.ok());
        QVERIFY(playerHandler() != first);
        // Casts to the base type so the global handler can be compared by pointer with the one
        // kept in built.
        QCOMPARE(std::static_pointer_cast<MediaSessionHandler>(playerHandler()), service->built);
    }

    void failedStartKeepsFirstHandler_data() {
        QTest::addColumn<bool>("registered");
        QTest::newRow("service refuses") << true;
        QTest::newRow("no service") << false;
    }
    // A refusing service and no service at all both return an error. The first handler stays in
    // place, and a page "pause" still answers null and stops it playing.
    void failedStartKeepsFirstHandler() {
        QFETCH(bool, registered);
        auto service = std::make_shared<FakeMediaSession>();
        service->fails = true;
        Expected<void> result;
        QVERIFY(complete(initAudioService(registered ? service : nullptr), &result));
        QVERIFY(!result.ok());
        QVERIFY(!result.error().isEmpty());
        // Page actions still change the first handler.
        const auto page = openPage();
        QCOMPARE(callMedia(page->view, QJsonArray{"pause"}), QString());
        QVERIFY(!playerHandler()->isPlaying());
    }

    // ---- "onMediaEvent"

    void mediaEventArguments_data() {
        // rejection is text expected in a refused call, errorLine is text expected in the one
        // logged error line, and itemPublished means an item and a callback were installed.
        QTest::addColumn<QJsonArray>("arguments");
        QTest::addColumn<QString>("rejection");   // fragment of the rejection, empty: answered null
        QTest::addColumn<QString>("errorLine");   // fragment of the "Error: " line, empty: none
        QTest::addColumn<bool>("itemPublished");

        // Each copy changes one key of the full item. The broken artwork gets a space in its host
        // and an invalid percent escape.
        const QJsonObject full = lesson();
        QJsonObject bare = full;
        bare.remove("artist");
        bare.remove("album");
        QJsonObject nullArtist = full;
        nullArtist["artist"] = QJsonValue::Null;
        QJsonObject noArtwork = full;
        noArtwork.remove("artwork");
        QJsonObject numberArtist = full;
        numberArtist["artist"] = 7;
        QJsonObject noTitle = full;
        noTitle.remove("title");
        QJsonObject badArtwork = full;
        badArtwork["artwork"] = "http://exa mple.com/%zz";

        // An empty list is answered null. A non-string action, or an "init" or "seek" without its
        // second argument, is refused.
        QTest::newRow("empty list") << QJsonArray{} << "" << "" << false;
        QTest::newRow("non-string action") << QJsonArray{42} << "action" << "" << false;
        QTest::newRow("init without item") << QJsonArray{"init"} << "second argument" << "" << false;
        QTest::newRow("seek without position") << QJsonArray{"seek"} << "second argument" << "" << false;
        // An empty text is answered null, logs no error and publishes nothing.
        QTest::newRow("init empty text") << QJsonArray{"init", ""} << "" << "" << false;
        QTest::newRow("init full") << QJsonArray{"init", item(full)} << "" << "" << true;
        QTest::newRow("init without artist and album") << QJsonArray{"init", item(bare)} << "" << "" << true;
        QTest::newRow("init null artist") << QJsonArray{"init", item(nullArtist)} << "" << "" << true;
        // Items that are not usable JSON object text are answered null, but each writes exactly
        // one error line naming the problem.
        QTest::newRow("init object, not text") << QJsonArray{"init", full} << "" << "JSON text" << false;
        QTest::newRow("init not JSON") << QJsonArray{"init", "{title:"} << "" << "not JSON" << false;
        QTest::newRow("init JSON array") << QJsonArray{"init", "[1]"} << "" << "not a JSON object" << false;
        // A missing artwork or title, or an artist that is a number, logs an error naming the key.
        // A missing artist and album, or a null artist, is accepted.
        QTest::newRow("init without artwork") << QJsonArray{"init", item(noArtwork)} << "" << "\"artwork\"" << false;
        QTest::newRow("init without title") << QJsonArray{"init", item(noTitle)} << "" << "\"title\"" << false;
        QTest::newRow("init number artist") << QJsonArray{"init", item(numberArtist)} << "" << "\"artist\"" << false;
        // An unusable artwork address costs the picture, not the item.
        QTest::newRow("init broken artwork URL") << QJsonArray{"init", item(badArtwork)} << "" << "" << true;
        // An action the page handler does not know is answered null and does nothing.
        QTest::newRow("unknown action") << QJsonArray{"rewind", 3} << "" << "" << false;
    }
    // Initialises with no service, so only the first handler exists. It then sends one argument
    // list through the bridge and checks the answer, the logged errors and what was published.
    void mediaEventArguments() {
        QFETCH(QJsonArray, arguments);
        QFETCH(QString, rejection);
        QFETCH(QString, errorLine);
        QFETCH(bool, itemPublished);
        // The cast gives the template its T. A bare nullptr could not be deduced as a T pointer.
        QVERIFY(complete(initAudioService(nullptr), static_cast<Expected<void> *>(nullptr)));
        // Declared before the page: closing the page stops the player, which
        // still reports that change to the counter.
        int stateChanges = 0;
        const auto page = openPage();
        const std::shared_ptr<PlayerHandler> player = playerHandler();
        connect(player.get(), &MediaSessionHandler::playbackStateChanged, this, [&] { ++stateChanges; });

        LogCapture log;
        const QString failure = callMedia(page->view, arguments);
        if (rejection.isEmpty())
            QCOMPARE(failure, QString());
        else
            QVERIFY2(failure.contains(rejection), qPrintable(failure));
        const int errors = log.count(QStringLiteral("Error: "));
        if (errorLine.isEmpty()) {
            QCOMPARE(errors, 0);
        } else {
            QCOMPARE(errors, 1);
            QVERIFY2(log.lines().join('\n').contains(errorLine), qPrintable(log.lines().join('\n')));
        }
        // A published item, an installed callback and one state change go together. A refused or
        // invalid call leaves all three unchanged.
        QCOMPARE(player->mediaItem().has_value(), itemPublished);
        QCOMPARE(player->hasPageEventCallback(), itemPublished);
        QCOMPARE(stateChanges, itemPublished ? 1 : 0);
        QVERIFY(player->isPlaying()); // no argument above changes it
        QVERIFY(mediaScripts(page->view).isEmpty());
    }

    // The id is the item's url. A null artist and a missing album both become nullopt, and the
    // artwork text becomes artUri.
    void initBuildsTheItem() {
        QVERIFY(complete(initAudioService(nullptr), static_cast<Expected<void> *>(nullptr)));
        const auto page = openPage();
        QJsonObject bare = lesson();
        bare.remove("album");
        bare["artist"] = QJsonValue::Null;
        QCOMPARE(callMedia(page->view, QJsonArray{"init", item(bare)}), QString());
        const MediaItem built = *playerHandler()->mediaItem();
        QCOMPARE(built.id, QStringLiteral("http://127.0.0.1:8917/media/lesson-1.wav"));
        QCOMPARE(built.title, QStringLiteral("Lesson 1"));
        QCOMPARE(built.artist, std::nullopt);
        QCOMPARE(built.album, std::nullopt);
        QCOMPARE(built.artUri, QUrl(QStringLiteral("http://127.0.0.1:8917/art.png")));
        QVERIFY(built.playable);
    }

    // The artwork address is read as the page's URL parser would: what a
    // browser percent-encodes is encoded, a relative address is resolved
    // against the page, and one that is still no URL is left out.
    void artworkAddress_data() {
        QTest::addColumn<QString>("artwork");
        QTest::addColumn<QUrl>("artUri");
        QTest::newRow("absolute") << "http://127.0.0.1:8917/art.png" << QUrl("http://127.0.0.1:8917/art.png");
        // Non-ASCII letters and spaces are expected in percent-encoded form, while the parentheses
        // stay literal.
        QTest::newRow("spaces and Persian letters")
            << "http://127.0.0.1:8917/covers/درس ۱ (نسخه 2).png"
            << QUrl::fromEncoded("http://127.0.0.1:8917/covers/%D8%AF%D8%B1%D8%B3%20%DB%B1%20(%D9%86%D8%B3%D8%AE%D9%87%202).png");
        // Leading and trailing whitespace, including the newline, is dropped before parsing.
        QTest::newRow("surrounding spaces") << "  http://127.0.0.1:8917/a.png\n" << QUrl("http://127.0.0.1:8917/a.png");
        QTest::newRow("relative to the page") << "../covers/a b.png" << QUrl("http://127.0.0.1:8917/courses/covers/a%20b.png");
        // An address that is still no URL leaves artUri empty. The item is kept, and one "Media
        // artwork skipped" line is logged.
        QTest::newRow("space in the host") << "http://exa mple.com/a.png" << QUrl();
        QTest::newRow("empty") << "" << QUrl();
    }
    // The page address is set before "init", so relative artwork resolves against it.
    void artworkAddress() {
        QFETCH(QString, artwork);
        QFETCH(QUrl, artUri);
        QVERIFY(complete(initAudioService(nullptr), static_cast<Expected<void> *>(nullptr)));
        const auto page = openPage();
        page->view.current = QUrl(QStringLiteral("http://127.0.0.1:8917/courses/7/lesson?x=1"));
        QJsonObject object = lesson();
        object["artwork"] = artwork;
        LogCapture log;
        QCOMPARE(callMedia(page->view, QJsonArray{"init", item(object)}), QString());
        QCOMPARE(log.count(QStringLiteral("Error: ")), 0);
        // The skip line appears exactly when the expected artUri is empty.
        QCOMPARE(log.count(QStringLiteral("Media artwork skipped")), artUri.isEmpty() ? 1 : 0);
        const std::optional<MediaItem> built = playerHandler()->mediaItem();
        QVERIFY(built.has_value());
        QCOMPARE(built->artUri, artUri);
        QCOMPARE(built->title, QStringLiteral("Lesson 1"));
    }

    // Every form of position, whether decimal text, a negative number, a word or null, is answered
    // null. None of them changes the state, sends a script or logs an error.
    void seekChangesNothing_data() {
        QTest::addColumn<QJsonValue>("position");
        QTest::newRow("decimal text") << QJsonValue("12.5");
        QTest::newRow("number") << QJsonValue(-3.25);
        QTest::newRow("not a number") << QJsonValue("soon");
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    }
    void seekChangesNothing() {
        QFETCH(QJsonValue, position);
        QVERIFY(complete(initAudioService(nullptr), static_cast<Expected<void> *>(nullptr)));
        const auto page = openPage();
        QCOMPARE(callMedia(page->view, QJsonArray{"init", item(lesson())}), QString());
        const MediaPlaybackState before = playerHandler()->playbackState();
        LogCapture log;
        QCOMPARE(callMedia(page->view, QJsonArray{"seek", position}), QString());
        QCOMPARE(playerHandler()->playbackState(), before);
        QVERIFY(mediaScripts(page->view).isEmpty());
        QCOMPARE(log.count(QStringLiteral("Error: ")), 0);
    }

    // No initAudioService runs after init() cleared the global handler. Both calls still answer
    // null, and each writes the same error line once, giving two lines.
    void actionsWithoutHandlerWriteOneErrorLine() {
        const auto page = openPage();
        LogCapture log;
        QCOMPARE(callMedia(page->view, QJsonArray{"play"}), QString());
        QCOMPARE(callMedia(page->view, QJsonArray{"init", item(lesson())}), QString());
        QCOMPARE(log.count(QStringLiteral("Error: playerHandler has not been initialized")), 2);
    }

    // ---- Page callback

    void dispatchScripts_data() {
        // Compares mediaEventScript's output with the literal script for an action and its values.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<QString>("script");
        QTest::newRow("play") << "play" << QList<double>{} << playEvent("play");
        QTest::newRow("stop") << "stop" << QList<double>{} << playEvent("stop");
        // Whatever an action holds stays inside its string literal.
        QTest::newRow("quotes and a script end")
            << "x'}));alert(1);//\"</script>" << QList<double>{}
            << "window.dispatchEvent(new CustomEvent('flutterAudioEvent', { detail: "
               "{type: \"x'}));alert(1);//\\\"</script>\", data: []} }))";
        QTest::newRow("line separator and backslash")
            << QStringLiteral("a\u2028b\\") << QList<double>{}
            << "window.dispatchEvent(new CustomEvent('flutterAudioEvent', { detail: "
               "{type: \"a\\u2028b\\\\\", data: []} }))";
        // A seek with one value becomes a flutterAudioProgress event whose currentTime is that
        // value.
        QTest::newRow("rewind") << "seek" << QList<double>{-10}
                                << "window.dispatchEvent(new CustomEvent('flutterAudioProgress', { detail: "
                                   "{currentTime: -10} }))";
        QTest::newRow("fast forward") << "seek" << QList<double>{10}
                                      << "window.dispatchEvent(new CustomEvent('flutterAudioProgress', { detail: "
                                         "{currentTime: 10} }))";
    }
    void dispatchScripts() {
        QFETCH(QString, action);
        QFETCH(QList<double>, values);
        QFETCH(QString, script);
        QCOMPARE(mediaEventScript(action, values), script);
    }

    // The page's own actions come back as events, each script also on the console.
    void pageActionsEchoToThePage() {
        QVERIFY(complete(initAudioService(nullptr), static_cast<Expected<void> *>(nullptr)));
        const auto page = openPage();
        QCOMPARE(callMedia(page->view, QJsonArray{"init", item(lesson())}), QString());
        LogCapture log;
        for (const char *action : {"pause", "play", "stop"})
            QCOMPARE(callMedia(page->view, QJsonArray{action}), QString());
        QVERIFY(complete(playerHandler()->fastForward()));
        const QStringList expected = {playEvent("pause"), playEvent("play"), playEvent("stop"),
                                      mediaEventScript("seek", {10})};
        QCOMPARE(mediaScripts(page->view), expected);
        for (const QString &script : expected)
            QVERIFY(log.lines().contains(script));
        QCOMPARE(playerHandler()->playbackState().processingState, MediaProcessingState::Ready);
        QVERIFY(!playerHandler()->isPlaying());
    }

    // Scripts are cleared before dispose. The stop that dispose causes, which may land after an
    // event loop turn, must therefore also send nothing to the page.
    void disposedPageStopsThePlayerAndHearsNothing() {
        QVERIFY(complete(initAudioService(nullptr), static_cast<Expected<void> *>(nullptr)));
        const auto page = openPage();
        QCOMPARE(callMedia(page->view, QJsonArray{"init", item(lesson())}), QString());
        page->view.scripts.clear();
        page->state->dispose();
        QTRY_VERIFY(!playerHandler()->isPlaying());
        QCOMPARE(playerHandler()->playbackState().processingState, MediaProcessingState::Idle);
        // System controls still change the published state.
        QVERIFY(complete(playerHandler()->play()));
        QVERIFY(playerHandler()->playbackState().playing);
        QVERIFY(complete(playerHandler()->rewind()));
        // Destroys the state while the view lives on in Page, so its script list can still be
        // read.
        page->state.reset();
        QVERIFY(complete(playerHandler()->pause()));
        QVERIFY(mediaScripts(page->view).isEmpty());
    }
};


// Runs without a GUI application. Its event loop is the one that complete and QTRY_VERIFY spin.
QTEST_GUILESS_MAIN(MediaSessionTest)
#include "media_session_test.moc"
