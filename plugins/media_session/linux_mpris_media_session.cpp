/*
 * Puts the app's media session on the Linux desktop as an MPRIS 2 player on D-Bus. start builds an
 * MprisObject around the handler, attaches the root and player adaptors, exports the object and
 * then claims the service name; if either step fails, stopServing undoes what was done.
 * MprisObject keeps a snapshot of the player properties that the adaptors' getters read. announce
 * recomputes that snapshot whenever the handler signals and sends PropertiesChanged for the keys
 * that differ. Bus method calls go through MprisObject, which checks the snapshot's Can* flags and
 * starts the handler's task detached. Remote artwork is replaced by a local file from
 * ArtworkCache, and the item is announced again when the file arrives.
 */
#include "plugins/media_session/linux_mpris_media_session.h"

#include "plugins/media_session/artwork_cache.h"
#include "runtime/async.h"

#include <QCryptographicHash>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QStandardPaths>

namespace pexal {

namespace {

// Both interfaces live on this one path, and PropertiesChanged is emitted from it as well.
const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString rootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
// MPRIS reserves this track id for "no current item"; Metadata carries it when the handler has no
// item.
const QString noTrack = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");

// A valid object path per item: the item's identifier is any text.
QDBusObjectPath trackId(const QString &itemId) {
    // An item id may hold characters an object path forbids. Its SHA-1 in hex is 40 characters of
    // 0-9 and a-f only, so the last path element is always valid, and equal ids give equal paths.
    const QByteArray hash = QCryptographicHash::hash(itemId.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/pexal/track/t") + QString::fromLatin1(hash));
}

} // namespace

// The exported object: holds the handler, turns its state into the two
// interfaces' properties and its requests into handler calls.
class MprisObject final : public QObject {
    Q_OBJECT
public:
    // The artwork cache is given this object as its parent, so it is destroyed together with the
    // object.
    MprisObject(std::shared_ptr<MediaSessionHandler> handler, MediaSessionConfig config,
                std::function<void()> raise, QString artworkDirectory, QDBusConnection connection)
        : m_handler(std::move(handler)), m_config(std::move(config)), m_raise(std::move(raise)),
          m_connection(std::move(connection)),
          m_artwork(new ArtworkCache(std::move(artworkDirectory), ArtworkCache::Limits{}, this)) {
        // Playback changes go straight to announce. Item changes first settle the artwork in
        // itemChanged, which then announces.
        connect(m_handler.get(), &MediaSessionHandler::playbackStateChanged, this, &MprisObject::announce);
        connect(m_handler.get(), &MediaSessionHandler::mediaItemChanged, this, &MprisObject::itemChanged);
        // A fetch can finish after the item has moved on to other artwork. Comparing with the
        // current source drops such late results, so an old cover never appears on a newer item.
        connect(m_artwork, &ArtworkCache::fetched, this, [this](const QUrl &source, const QUrl &file) {
            if (source != m_artSource)
                return;
            m_artFile = file;
            announce();
        });
        // The snapshot is seeded before any signal arrives. The adaptor getters have values from
        // the first call, and the first announce reports only real changes.
        m_lastPlayer = playerProperties();
    }

    const std::shared_ptr<MediaSessionHandler> &handler() const { return m_handler; }
    bool canRaise() const { return bool(m_raise); }
    void raise() {
        if (m_raise)
            m_raise();
    }

    // Getters read the last announced snapshot, not live state, so a client reads exactly what it
    // was told. A name missing from the map gives an invalid QVariant.
    QVariant player(const char *name) const { return m_lastPlayer.value(QLatin1String(name)); }

    QVariantMap playerProperties() const {
        const MediaPlaybackState &state = m_handler->playbackState();
        QVariantMap p;
        // Idle always reads as Stopped, whatever the playing flag says; in any other processing
        // state the flag chooses between Playing and Paused.
        QString status = QStringLiteral("Stopped");
        if (state.processingState != MediaProcessingState::Idle)
            status = state.playing ? QStringLiteral("Playing") : QStringLiteral("Paused");
        p.insert(QStringLiteral("PlaybackStatus"), status);
        // MPRIS has no rate 0: a paused player says so through its status.
        p.insert(QStringLiteral("Rate"), state.speed > 0 ? state.speed : 1.0);
        p.insert(QStringLiteral("Metadata"), metadata());
        p.insert(QStringLiteral("Volume"), 1.0);
        // MPRIS positions are in microseconds, so the count is scaled by 1000: a count of 2500
        // becomes 2500000. Position is part of the snapshot, so a change of position alone makes
        // announce send it.
        p.insert(QStringLiteral("Position"), qlonglong(state.position.count()) * 1000);
        p.insert(QStringLiteral("MinimumRate"), 1.0);
        p.insert(QStringLiteral("MaximumRate"), 1.0);
        // CanPause mirrors CanPlay. Any one of play, pause or toggle makes both true, so PlayPause
        // is offered whenever any of them is.
        const bool canPlay = state.offers(MediaAction::Play) || state.offers(MediaAction::Pause) ||
                             state.offers(MediaAction::PlayPause);
        p.insert(QStringLiteral("CanPlay"), canPlay);
        p.insert(QStringLiteral("CanPause"), canPlay);
        // Seeking is advertised when the handler offers a seek, a rewind or a fast-forward,
        // because seek below maps onto rewind and fast-forward.
        p.insert(QStringLiteral("CanSeek"), state.offers(MediaAction::Seek) || state.offers(MediaAction::Rewind) ||
                                                state.offers(MediaAction::FastForward));
        p.insert(QStringLiteral("CanGoNext"), state.offers(MediaAction::SkipToNext));
        p.insert(QStringLiteral("CanGoPrevious"), state.offers(MediaAction::SkipToPrevious));
        p.insert(QStringLiteral("CanControl"), true);
        return p;
    }

    // The bus's requests. Each runs on its own; the call is answered at once.
    void play() {
        // The guard uses the last announced flags. A request for an action that is not advertised
        // is dropped, yet the bus call is still answered as successful.
        if (player("CanPlay").toBool())
            runDetached(m_handler->play());
    }
    void pause() {
        if (player("CanPause").toBool())
            runDetached(m_handler->pause());
    }
    void playPause() {
        // The toggle goes to the handler's click and is gated by CanPause, which always equals
        // CanPlay.
        if (player("CanPause").toBool())
            runDetached(m_handler->click());
    }
    // Stop, next and previous are not checked against any flag; they always reach the handler.
    void stop() { runDetached(m_handler->stop()); }
    void seek(qlonglong offsetMicroseconds) {
        // Only the sign of the offset is used. -5000000 rewinds, +1 fast-forwards and 0 does
        // nothing; the size of the offset never reaches the handler.
        if (!player("CanSeek").toBool() || offsetMicroseconds == 0)
            return;
        if (offsetMicroseconds < 0)
            runDetached(m_handler->rewind());
        else
            runDetached(m_handler->fastForward());
    }
    void next() { runDetached(m_handler->skipToNext()); }
    void previous() { runDetached(m_handler->skipToPrevious()); }

private:
    QVariantMap metadata() const {
        QVariantMap m;
        const std::optional<MediaItem> &item = m_handler->mediaItem();
        // With no item, the metadata holds only the NoTrack id, so clients see an empty player
        // rather than stale fields.
        if (!item) {
            m.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(noTrack)));
            return m;
        }
        m.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(trackId(item->id)));
        m.insert(QStringLiteral("xesam:title"), item->title);
        // MPRIS gives xesam:artist as a list of strings, so the single artist is wrapped in one.
        if (item->artist)
            m.insert(QStringLiteral("xesam:artist"), QStringList{*item->artist});
        if (item->album)
            m.insert(QStringLiteral("xesam:album"), *item->album);
        // mpris:artUrl is set only once a local file is known; the remote source address is never
        // published.
        if (!m_artFile.isEmpty())
            m.insert(QStringLiteral("mpris:artUrl"), m_artFile.toString());
        return m;
    }

    void itemChanged() {
        const std::optional<MediaItem> &item = m_handler->mediaItem();
        const QUrl source = item ? item->artUri : QUrl();
        // If the new item has the same artwork source, the file already known is kept. Only a
        // different source, or none, resets it.
        if (source != m_artSource) {
            m_artSource = source;
            m_artFile = QUrl();
            // Until the file is there the item goes without artwork.
            if (!source.isEmpty()) {
                // A cached file is used at once, and cachedFile marks it as used. Otherwise a
                // fetch starts, and the fetched handler in the constructor fills the file in
                // later.
                if (const auto cached = m_artwork->cachedFile(source))
                    m_artFile = *cached;
                else
                    m_artwork->fetch(source);
            }
        }
        // announce runs even when the artwork did not change, because the title, artist or album
        // may have.
        announce();
    }

    // Sends what changed since the last announcement, and nothing when
    // nothing did: QDBusAbstractAdaptor never sends PropertiesChanged itself.
    void announce() {
        // Keys absent from the old snapshot compare against an invalid QVariant, so any new key
        // counts as changed.
        const QVariantMap now = playerProperties();
        QVariantMap changed;
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (m_lastPlayer.value(it.key()) != it.value())
                changed.insert(it.key(), it.value());
        // The snapshot is replaced before sending. A send that goes nowhere still counts as
        // announced, and the same change is not sent twice.
        m_lastPlayer = now;
        if (changed.isEmpty())
            return;
        QDBusMessage signal = QDBusMessage::createSignal(objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        // The arguments follow the Properties signal: the interface name, the changed values, and
        // an empty list of invalidated names.
        signal << playerInterface << changed << QStringList();
        // A bus that went away takes nothing and reports nothing here.
        m_connection.send(signal);
    }

    // The same handler is returned to the caller of start; shared ownership keeps it alive for
    // both.
    std::shared_ptr<MediaSessionHandler> m_handler;
    MediaSessionConfig m_config;
    std::function<void()> m_raise;
    QDBusConnection m_connection;
    ArtworkCache *m_artwork;
    // The artwork address of the current item, or empty when it has none. It decides whether a
    // finished fetch still applies.
    QUrl m_artSource;
    // The local file for m_artSource; it stays empty until the cache has one.
    QUrl m_artFile;
    // The property snapshot that the getters read and announce compares against.
    QVariantMap m_lastPlayer;
};

namespace {

// Exported as the MPRIS root interface. CanQuit and HasTrackList are fixed at false, and Raise
// goes to the callback given in the options.
class MprisRootAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit MprisRootAdaptor(MprisObject *object) : QDBusAbstractAdaptor(object), m_object(object) {}

    bool canQuit() const { return false; }
    // This is true only when a raise callback was supplied.
    bool canRaise() const { return m_object->canRaise(); }
    bool hasTrackList() const { return false; }
    QString identity() const { return QStringLiteral("Pexal"); }
    QString desktopEntry() const {
        // The desktop entry is the application's desktop file name when one is set, with a fixed
        // fallback otherwise.
        const QString name = QGuiApplication::desktopFileName();
        return name.isEmpty() ? QStringLiteral("pexal") : name;
    }
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public Q_SLOTS:
    void Raise() { m_object->raise(); }
    void Quit() {}

private:
    MprisObject *m_object;
};

// Exported as the MPRIS player interface. Each changing property reads MprisObject's snapshot;
// Volume, MinimumRate, MaximumRate and CanControl are constants.
class MprisPlayerAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate WRITE setRate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double MinimumRate READ minimumRate)
    Q_PROPERTY(double MaximumRate READ maximumRate)
    Q_PROPERTY(bool CanGoNext READ canGoNext)
    Q_PROPERTY(bool CanGoPrevious READ canGoPrevious)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPause)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    explicit MprisPlayerAdaptor(MprisObject *object) : QDBusAbstractAdaptor(object), m_object(object) {}

    QString playbackStatus() const { return m_object->player("PlaybackStatus").toString(); }
    double rate() const { return m_object->player("Rate").toDouble(); }
    void setRate(double) {}
    QVariantMap metadata() const { return m_object->player("Metadata").toMap(); }
    double volume() const { return 1.0; }
    void setVolume(double) {}
    qlonglong position() const { return m_object->player("Position").toLongLong(); }
    double minimumRate() const { return 1.0; }
    double maximumRate() const { return 1.0; }
    bool canGoNext() const { return m_object->player("CanGoNext").toBool(); }
    bool canGoPrevious() const { return m_object->player("CanGoPrevious").toBool(); }
    bool canPlay() const { return m_object->player("CanPlay").toBool(); }
    bool canPause() const { return m_object->player("CanPause").toBool(); }
    bool canSeek() const { return m_object->player("CanSeek").toBool(); }
    bool canControl() const { return true; }

public Q_SLOTS:
    // The slots carry the MPRIS method names because the adaptor exports slot names as D-Bus
    // method names. Each one forwards to the matching MprisObject request.
    void Next() { m_object->next(); }
    void Previous() { m_object->previous(); }
    void Pause() { m_object->pause(); }
    void PlayPause() { m_object->playPause(); }
    void Stop() { m_object->stop(); }
    void Play() { m_object->play(); }
    void Seek(qlonglong Offset) { m_object->seek(Offset); }
    void SetPosition(const QDBusObjectPath &TrackId, qlonglong Position) {
        Q_UNUSED(TrackId);
        Q_UNUSED(Position);
    }
    void OpenUri(const QString &Uri) { Q_UNUSED(Uri); }

Q_SIGNALS:
    void Seeked(qlonglong Position);

private:
    MprisObject *m_object;
};

} // namespace

// The artwork directory is settled once, here, so every later start uses the same place.
LinuxMprisMediaSession::LinuxMprisMediaSession(Options options) : m_options(std::move(options)) {
    if (m_options.artworkDirectory.isEmpty())
        m_options.artworkDirectory =
            QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/media_artwork");
}

// Unregistering happens before m_object is destroyed, so the bus is never left pointing at a
// deleted object.
LinuxMprisMediaSession::~LinuxMprisMediaSession() { stopServing(); }

QString LinuxMprisMediaSession::serviceName() {
    // The pid suffix gives each running process its own name. For example, pid 4242 appends
    // "4242", and a second instance does not collide with the first.
    return QStringLiteral("org.mpris.MediaPlayer2.pexal.instance") + QString::number(QCoreApplication::applicationPid());
}

QDBusConnection LinuxMprisMediaSession::connection() const {
    // An empty name means the session bus. Any other name refers to a connection opened elsewhere
    // under that name.
    if (m_options.connectionName.isEmpty())
        return QDBusConnection::sessionBus();
    return QDBusConnection(m_options.connectionName);
}

void LinuxMprisMediaSession::stopServing() {
    // Only what was actually registered is undone; both flags are then reset so that a later start
    // begins clean.
    QDBusConnection bus = connection();
    if (m_registeredService)
        bus.unregisterService(serviceName());
    if (m_registeredObject)
        bus.unregisterObject(objectPath);
    m_registeredService = m_registeredObject = false;
    // Destroying the object also destroys its child adaptors and its artwork cache.
    m_object.reset();
}

QCoro::Task<Expected<std::shared_ptr<MediaSessionHandler>>>
LinuxMprisMediaSession::start(MediaSessionConfig config, MediaSessionHandlerBuilder builder) {
    // A second start is refused while this session is already serving.
    if (m_object)
        co_return fail(QStringLiteral("The media player is already on the bus"));
    QDBusConnection bus = connection();
    if (!bus.isConnected()) {
        // lastError can be invalid when the bus was never reached, so a plain fallback reason is
        // used.
        const QString reason = bus.lastError().isValid() ? bus.lastError().message() : QStringLiteral("not connected");
        co_return fail(QStringLiteral("No D-Bus session bus: ") + reason);
    }
    // Both a missing builder and a builder that returns null end in the same failure.
    std::shared_ptr<MediaSessionHandler> handler = builder ? builder() : nullptr;
    if (!handler)
        co_return fail(QStringLiteral("No media session handler was built"));
    m_object = std::make_unique<MprisObject>(handler, std::move(config), m_options.raise, m_options.artworkDirectory, bus);
    // The adaptors are children of the object. They must exist before registerObject, because
    // ExportAdaptors exports the adaptors present at that moment.
    new MprisRootAdaptor(m_object.get());
    new MprisPlayerAdaptor(m_object.get());
    m_registeredObject = bus.registerObject(objectPath, m_object.get(), QDBusConnection::ExportAdaptors);
    if (!m_registeredObject) {
        // The reason is read before stopServing, which makes further bus calls.
        const QString reason = bus.lastError().message();
        stopServing();
        co_return fail(QStringLiteral("Cannot export the media player object: ") + reason);
    }
    // The name is claimed only after the object is exported, so a client that finds the name also
    // finds the player.
    m_registeredService = bus.registerService(serviceName());
    if (!m_registeredService) {
        const QString reason = bus.lastError().isValid() ? bus.lastError().message()
                                                         : QStringLiteral("the name is taken");
        stopServing();
        co_return fail(QStringLiteral("The session bus refused the name ") + serviceName() + QStringLiteral(": ") +
                       reason);
    }
    // The caller gets the same handler the exported object holds.
    co_return std::shared_ptr<MediaSessionHandler>(handler);
}

} // namespace pexal

#include "linux_mpris_media_session.moc"
