#pragma once

#include "app/player_handler/player_handler.h"

#include <QObject>

#include <optional>

namespace pexal {

// The lesson player's share of the desktop media controls. While the player
// has a lesson, the controls show that lesson and drive the player; the web
// page's media is paused when the player takes them, and gets them back
// (its item and its callback) when the player lets go. When the page starts
// media of its own meanwhile, the page has them: the player pauses.
class LessonMediaSession final : public QObject {
    Q_OBJECT
public:
    explicit LessonMediaSession(QObject *parent = nullptr);
    ~LessonMediaSession() override;

    // The player shows `item`; system controls reach `toPlayer`. Pauses the
    // page first when the page holds the controls. A later call replaces the
    // item and callback and keeps what the page had.
    void begin(MediaItem item, PageEventCallback toPlayer);
    // The player started or paused by itself (its own button, its keys).
    void setPlaying(bool playing);
    // The player closed: the controls show paused and return to the page.
    void end();
    bool active() const { return m_active; }

private:
    void pageTookOver();

    bool m_active = false;
    MediaItem m_item;
    PageEventCallback m_toPlayer;
    QMetaObject::Connection m_itemWatch;
    std::optional<MediaItem> m_pageItem;
    PageEventCallback m_pageCallback;
};

} // namespace pexal
