#pragma once

#include "runtime/platform_services.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace pexal {

class ArtworkCache;
class MprisObject;

// The desktop's media controls on Linux: an MPRIS 2 player on the session
// bus, one per process, named org.mpris.MediaPlayer2.pexal.instance<pid> at
// /org/mpris/MediaPlayer2. The handler's published state and item become the
// player's properties (each change announced with PropertiesChanged); the
// bus's method calls become the handler's requests.
class LinuxMprisMediaSession final : public MediaSessionService {
public:
    struct Options {
        // Brings the main window forward; absent: the player cannot raise.
        std::function<void()> raise;
        // Where artwork files are kept; empty: the cache location's "media_artwork".
        QString artworkDirectory;
        // Tests pass a connection of their own; empty name: the session bus.
        QString connectionName;
    };

    explicit LinuxMprisMediaSession(Options options = {});
    ~LinuxMprisMediaSession() override;

    QCoro::Task<Expected<std::shared_ptr<MediaSessionHandler>>> start(MediaSessionConfig config,
                                                                        MediaSessionHandlerBuilder builder) override;

    static QString serviceName();

private:
    QDBusConnection connection() const;
    void stopServing();

    Options m_options;
    std::unique_ptr<MprisObject> m_object;
    bool m_registeredObject = false;
    bool m_registeredService = false;
};

} // namespace pexal
