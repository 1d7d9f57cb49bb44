#pragma once

// What App and the OS media controls share: the published playback state and
// media item, the handler base class the media session service calls for
// system controls, and the service that starts it.

#include "runtime/expected.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace pexal {

enum class MediaAction { Stop, Pause, Play, PlayPause, Rewind, FastForward, SkipToPrevious, SkipToNext, Seek };

// A button of the system's media controls. `icon` is the freedesktop icon
// name the service shows for the action.
struct MediaControl {
    MediaAction action = MediaAction::Play;
    QString label;
    QString icon;

    friend bool operator==(const MediaControl &, const MediaControl &) = default;
};

enum class MediaProcessingState { Idle, Loading, Buffering, Ready, Completed, Error };

struct MediaPlaybackState {
    QList<MediaControl> controls;
    // Indices into `controls` shown in the compact view.
    QList<int> compactControlIndices;
    // Actions the service offers besides the buttons.
    QList<MediaAction> systemActions;
    MediaProcessingState processingState = MediaProcessingState::Idle;
    bool playing = false;
    double speed = 1.0;
    int queueIndex = 0;
    std::chrono::milliseconds position{0};

    bool offers(MediaAction action) const;
    friend bool operator==(const MediaPlaybackState &, const MediaPlaybackState &) = default;
};

struct MediaItem {
    QString id;
    QString title;
    std::optional<QString> artist;
    std::optional<QString> album;
    QUrl artUri;
    bool playable = true;

    friend bool operator==(const MediaItem &, const MediaItem &) = default;
};

// How the service presents itself. Not every OS has a use for every value.
struct MediaSessionConfig {
    QString notificationChannelId;
    QString notificationChannelName;
    std::optional<QString> notificationChannelDescription;
    QString notificationIcon;
    std::optional<QString> notificationColor;
    bool notificationOngoing = false;
    bool resumeOnClick = true;
    bool openAppOnClick = true;
    bool showNotificationBadge = false;
    bool stopForegroundOnPause = true;
    std::chrono::milliseconds fastForwardInterval{10000};
    std::chrono::milliseconds rewindInterval{10000};
    bool preloadArtwork = false;
};

// The handler the media session service talks to. It publishes the playback
// state and the current media item (each keeps its latest value and announces
// every change) and answers the system's requests. The standard behaviour of a
// request is to do nothing, except where noted; subclasses define their own.
class MediaSessionHandler : public QObject {
    Q_OBJECT
public:
    explicit MediaSessionHandler(QObject *parent = nullptr);
    ~MediaSessionHandler() override;

    const MediaPlaybackState &playbackState() const { return m_playbackState; }
    const std::optional<MediaItem> &mediaItem() const { return m_mediaItem; }

    void publishPlaybackState(MediaPlaybackState state);
    void publishMediaItem(std::optional<MediaItem> item);

    virtual QCoro::Task<> play();
    virtual QCoro::Task<> pause();
    // Standard: the processing state becomes idle; answers once the published
    // state shows it.
    virtual QCoro::Task<> stop();
    virtual QCoro::Task<> rewind();
    virtual QCoro::Task<> fastForward();
    virtual QCoro::Task<> seek(std::chrono::milliseconds position);
    virtual QCoro::Task<> skipToNext();
    virtual QCoro::Task<> skipToPrevious();
    // A press of the headset or keyboard play/pause button. Standard: play
    // when the published state is not playing, pause otherwise.
    virtual QCoro::Task<> click();
    // The application's task is removed. Standard: nothing.
    virtual QCoro::Task<> onTaskRemoved();
    // The user dismissed the system's now-playing notification. Standard: stop.
    virtual QCoro::Task<> onNotificationDeleted();

Q_SIGNALS:
    void playbackStateChanged();
    void mediaItemChanged();

private:
    MediaPlaybackState m_playbackState;
    std::optional<MediaItem> m_mediaItem;
};

using MediaSessionHandlerBuilder = std::function<std::shared_ptr<MediaSessionHandler>()>;

// The OS media controls. `start` builds the handler once the service can take
// requests and answers it; a failure means the system's controls are absent.
class MediaSessionService {
public:
    virtual ~MediaSessionService() = default;
    virtual QCoro::Task<Expected<std::shared_ptr<MediaSessionHandler>>> start(MediaSessionConfig config,
                                                                                MediaSessionHandlerBuilder builder) = 0;
};

} // namespace pexal
