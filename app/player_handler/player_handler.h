#pragma once

#include "runtime/expected.h"
#include "runtime/media_session.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace pexal {

// How the handler reaches the page: an action ("play", "pause", "stop",
// "seek") and its numbers.
using PageEventCallback = std::function<void(const QString &action, const QList<double> &values)>;

// The media session handler: system controls change the playing flag, publish
// the playback state and tell the page, once the page has given its callback.
class PlayerHandler final : public MediaSessionHandler {
    Q_OBJECT
public:
    explicit PlayerHandler(QObject *parent = nullptr);

    bool isPlaying() const { return m_isPlaying; }
    bool hasPageEventCallback() const { return bool(m_pageEventCallback); }
    // Who the system's controls reach now; the lesson player takes it over
    // while it plays and hands it back when it closes.
    PageEventCallback pageEventCallback() const { return m_pageEventCallback; }

    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> rewind() override;
    QCoro::Task<> fastForward() override;
    QCoro::Task<> onTaskRemoved() override;

    // The page's "init": publishes the item, then the playback state, then
    // keeps the callback for later system controls.
    void setAudioPlayer(MediaItem item, PageEventCallback callback);

    // The state published after every operation, derived from isPlaying.
    static MediaPlaybackState transformState(bool isPlaying);

private:
    void tellPage(const QString &action, const QList<double> &values);

    bool m_isPlaying = true;
    PageEventCallback m_pageEventCallback;
};

// The process-wide handler. Throws std::logic_error before initAudioService
// has run once.
std::shared_ptr<PlayerHandler> playerHandler();
// Tests start each case without a handler.
void resetPlayerHandler();

// The service's presentation settings.
MediaSessionConfig audioServiceConfig();

// Stores a first handler at once, then starts `service` (when there is one)
// and, when it is ready, stores the handler the service built in its place.
// A failure leaves the first handler; page actions then change only its state.
QCoro::Task<Expected<void>> initAudioService(std::shared_ptr<MediaSessionService> service);

} // namespace pexal
