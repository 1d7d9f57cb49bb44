#pragma once

#include <QObject>
#include <QString>

namespace pexal {

// The player page's object on its web channel ("player"). The page calls
// the invokable methods to report what its media element does; the window
// answers through the signals the page listens to. Every report names the
// lesson it is about, so a late report of a lesson already replaced is
// recognised and dropped by the window.
class PlayerPageBridge final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE void pageReady() { Q_EMIT ready(); }
    Q_INVOKABLE void metadataLoaded(const QString &key, double duration) { Q_EMIT metadata(key, duration); }
    Q_INVOKABLE void reportPosition(const QString &key, double seconds) { Q_EMIT position(key, seconds); }
    Q_INVOKABLE void reportPlaying(const QString &key, bool playing) { Q_EMIT playingChanged(key, playing); }
    Q_INVOKABLE void reportEnded(const QString &key) { Q_EMIT ended(key); }
    Q_INVOKABLE void reportFailure(const QString &key, int mediaErrorCode) { Q_EMIT failed(key, mediaErrorCode); }
    Q_INVOKABLE void reportFirstFrame(const QString &key) { Q_EMIT firstFrame(key); }
    Q_INVOKABLE void toggleFullScreen() { Q_EMIT fullScreenToggled(); }
    Q_INVOKABLE void escapePressed() { Q_EMIT escape(); }

Q_SIGNALS:
    // To the page: the theme's colours and the lesson to play (JSON texts),
    // a control ("play", "pause", "stop", "seek" by seconds, "start" at a
    // position), and the window's full-screen state.
    void themeChanged(const QString &json);
    void lessonOpened(const QString &json);
    void command(const QString &action, double value);
    void fullScreenChanged(bool on);

    // From the page, for the window.
    void ready();
    void metadata(const QString &key, double duration);
    void position(const QString &key, double seconds);
    void playingChanged(const QString &key, bool playing);
    void ended(const QString &key);
    void failed(const QString &key, int mediaErrorCode);
    void firstFrame(const QString &key);
    void fullScreenToggled();
    void escape();
};

} // namespace pexal
