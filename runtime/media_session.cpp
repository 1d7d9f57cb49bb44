/*
 * Implements the playback state's action lookup and the handler's standard behaviour. Publishing
 * replaces the stored value and emits its change signal at once. Most requests finish without
 * doing anything, while stop, click and onNotificationDeleted are built on publishing and on the
 * other virtual requests, so a subclass's overrides take effect through them.
 */
#include "runtime/media_session.h"


namespace pexal {

bool MediaPlaybackState::offers(MediaAction action) const {
    if (systemActions.contains(action))
        return true;
    for (const MediaControl &control : controls)
        if (control.action == action)
            return true;
    return false;
}

MediaSessionHandler::MediaSessionHandler(QObject *parent) : QObject(parent) {}

MediaSessionHandler::~MediaSessionHandler() = default;

void MediaSessionHandler::publishPlaybackState(MediaPlaybackState state) {
    m_playbackState = std::move(state);
    Q_EMIT playbackStateChanged();
}

void MediaSessionHandler::publishMediaItem(std::optional<MediaItem> item) {
    m_mediaItem = std::move(item);
    Q_EMIT mediaItemChanged();
}

QCoro::Task<> MediaSessionHandler::play() { co_return; }
QCoro::Task<> MediaSessionHandler::pause() { co_return; }

QCoro::Task<> MediaSessionHandler::stop() {
    // Copies the whole published state, so only the processing state changes and the controls,
    // position and the rest keep their values.
    MediaPlaybackState idle = m_playbackState;
    idle.processingState = MediaProcessingState::Idle;
    // Publishing is synchronous: the published state shows idle on return.
    publishPlaybackState(std::move(idle));
    co_return;
}

QCoro::Task<> MediaSessionHandler::rewind() { co_return; }
QCoro::Task<> MediaSessionHandler::fastForward() { co_return; }
QCoro::Task<> MediaSessionHandler::seek(std::chrono::milliseconds) { co_return; }
QCoro::Task<> MediaSessionHandler::skipToNext() { co_return; }
QCoro::Task<> MediaSessionHandler::skipToPrevious() { co_return; }

// play() and pause() are virtual, so a subclass's own versions run here; the choice reads the
// published playing flag.
QCoro::Task<> MediaSessionHandler::click() {
    if (m_playbackState.playing) {
        auto task = pause();
        co_await std::move(task);
    } else {
        auto task = play();
        co_await std::move(task);
    }
}

QCoro::Task<> MediaSessionHandler::onTaskRemoved() { co_return; }

QCoro::Task<> MediaSessionHandler::onNotificationDeleted() {
    auto task = stop();
    co_await std::move(task);
}

} // namespace pexal
