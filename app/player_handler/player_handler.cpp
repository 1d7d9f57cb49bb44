/*
 * Implements the media session handler that passes system playback controls on to the page, and
 * the process-wide slot that holds it. Each control updates m_isPlaying where it applies,
 * republishes transformState, then forwards an action through the page callback if one is set.
 * initAudioService fills the slot with a fresh handler at once, then replaces it with the handler
 * the media session service builds. playerHandler throws until the slot is filled, and
 * resetPlayerHandler empties it.
 */
#include "app/player_handler/player_handler.h"

#include "pexal/build_config.h"

#include <stdexcept>

namespace pexal {

namespace {

// A function-local static: the slot exists on first use and is shared by every caller in the
// process.
std::shared_ptr<PlayerHandler> &currentHandler() {
    static std::shared_ptr<PlayerHandler> handler;
    return handler;
}

MediaControl control(MediaAction action, const char *label, const char *icon) {
    return MediaControl{action, QString::fromLatin1(label), QString::fromLatin1(icon)};
}

} // namespace

PlayerHandler::PlayerHandler(QObject *parent) : MediaSessionHandler(parent) {}

MediaPlaybackState PlayerHandler::transformState(bool isPlaying) {
    MediaPlaybackState state;
    // Only the middle control swaps between Pause and Play, so compact indices 0, 1 and 2 always
    // cover rewind, play/pause and fast forward.
    state.controls = {
        control(MediaAction::Rewind, "Rewind", "media-seek-backward"),
        isPlaying ? control(MediaAction::Pause, "Pause", "media-playback-pause")
                  : control(MediaAction::Play, "Play", "media-playback-start"),
        control(MediaAction::FastForward, "Fast Forward", "media-seek-forward"),
    };
    state.compactControlIndices = {0, 1, 2};
    state.systemActions = {MediaAction::Rewind, MediaAction::FastForward};
    state.processingState = MediaProcessingState::Ready;
    state.playing = isPlaying;
    // Speed follows the flag: 1.0 while playing, 0.0 otherwise.
    state.speed = isPlaying ? 1.0 : 0.0;
    state.queueIndex = 0;
    return state;
}

void PlayerHandler::tellPage(const QString &action, const QList<double> &values) {
    // A copy: the callback may replace itself through a new "init".
    if (const PageEventCallback callback = m_pageEventCallback)
        callback(action, values);
}

QCoro::Task<> PlayerHandler::play() {
    m_isPlaying = true;
    publishPlaybackState(transformState(m_isPlaying));
    tellPage(QStringLiteral("play"), {});
    co_return;
}

QCoro::Task<> PlayerHandler::pause() {
    m_isPlaying = false;
    publishPlaybackState(transformState(m_isPlaying));
    tellPage(QStringLiteral("pause"), {});
    co_return;
}

QCoro::Task<> PlayerHandler::stop() {
    m_isPlaying = false;
    publishPlaybackState(transformState(m_isPlaying));
    tellPage(QStringLiteral("stop"), {});
    // The base stop runs only after the page has been told "stop".
    auto standard = MediaSessionHandler::stop();
    co_await std::move(standard);
}

QCoro::Task<> PlayerHandler::rewind() {
    publishPlaybackState(transformState(m_isPlaying));
    // Rewinding tells the page to seek by -10 and leaves the playing flag unchanged.
    tellPage(QStringLiteral("seek"), {-10});
    co_return;
}

QCoro::Task<> PlayerHandler::fastForward() {
    publishPlaybackState(transformState(m_isPlaying));
    tellPage(QStringLiteral("seek"), {10});
    co_return;
}

QCoro::Task<> PlayerHandler::onTaskRemoved() {
    // Removing the task runs this handler's stop first, so the page hears "stop" before the base
    // behaviour runs.
    auto stopping = stop();
    co_await std::move(stopping);
    auto standard = MediaSessionHandler::onTaskRemoved();
    co_await std::move(standard);
}

void PlayerHandler::setAudioPlayer(MediaItem item, PageEventCallback callback) {
    // m_isPlaying starts true, so a first init publishes a playing state. The callback is stored
    // only after both publishes.
    publishMediaItem(std::move(item));
    publishPlaybackState(transformState(m_isPlaying));
    m_pageEventCallback = std::move(callback);
}

std::shared_ptr<PlayerHandler> playerHandler() {
    if (!currentHandler())
        throw std::logic_error("playerHandler has not been initialized");
    return currentHandler();
}

void resetPlayerHandler() { currentHandler().reset(); }

MediaSessionConfig audioServiceConfig() {
    MediaSessionConfig config;
    // The notification channel id reuses the application id.
    config.notificationChannelId = QString::fromUtf8(build::applicationId);
    config.notificationChannelName = QStringLiteral("Pexal Playback Channel");
    config.notificationIcon = QStringLiteral("mipmap/ic_launcher");
    config.notificationOngoing = true;
    config.resumeOnClick = true;
    config.openAppOnClick = true;
    config.showNotificationBadge = false;
    config.stopForegroundOnPause = true;
    config.fastForwardInterval = std::chrono::seconds(15);
    config.rewindInterval = std::chrono::seconds(15);
    config.preloadArtwork = false;
    return config;
}

QCoro::Task<Expected<void>> initAudioService(std::shared_ptr<MediaSessionService> service) {
    // Page actions find a handler even while the service is starting.
    currentHandler() = std::make_shared<PlayerHandler>();
    if (!service)
        co_return fail(QStringLiteral("No media session service is registered"));
    auto starting = service->start(audioServiceConfig(), [] { return std::make_shared<PlayerHandler>(); });
    Expected<std::shared_ptr<MediaSessionHandler>> started = co_await std::move(starting);
    if (!started)
        co_return fail(started.error());
    // A handler of another class fails the start and leaves the first handler in the slot.
    auto built = std::dynamic_pointer_cast<PlayerHandler>(started.value());
    if (!built)
        co_return fail(QStringLiteral("The media session service built no player handler"));
    currentHandler() = std::move(built);
    co_return Expected<void>();
}

} // namespace pexal
