#include "app/lessons/lesson_media_session.h"

#include "runtime/async.h"

#include <stdexcept>

namespace pexal {

namespace {

// The process-wide handler, or null before the media session was started.
std::shared_ptr<PlayerHandler> currentHandler() {
    try {
        return playerHandler();
    } catch (const std::logic_error &) {
        return nullptr;
    }
}

} // namespace

LessonMediaSession::LessonMediaSession(QObject *parent) : QObject(parent) {}

LessonMediaSession::~LessonMediaSession() {
    if (m_active)
        end();
}

void LessonMediaSession::begin(MediaItem item, PageEventCallback toPlayer) {
    const std::shared_ptr<PlayerHandler> handler = currentHandler();
    if (!handler)
        return;
    if (!m_active) {
        m_pageItem = handler->mediaItem();
        m_pageCallback = handler->pageEventCallback();
        // The page's media stops while a lesson plays here; the page is told
        // through its own callback, which still holds the controls. The
        // lesson shows as playing once the player says it plays.
        if (handler->isPlaying())
            runDetached(handler->pause());
        m_active = true;
    }
    m_item = item;
    m_toPlayer = toPlayer;
    disconnect(m_itemWatch);
    handler->setAudioPlayer(std::move(item), std::move(toPlayer));
    m_itemWatch = connect(handler.get(), &MediaSessionHandler::mediaItemChanged, this, [this] {
        const std::shared_ptr<PlayerHandler> current = currentHandler();
        if (m_active && current && current->mediaItem() != std::optional<MediaItem>(m_item))
            pageTookOver();
    });
}

void LessonMediaSession::pageTookOver() {
    m_active = false;
    disconnect(m_itemWatch);
    m_pageItem.reset();
    m_pageCallback = {};
    if (const PageEventCallback toPlayer = m_toPlayer)
        toPlayer(QStringLiteral("pause"), {});
}

void LessonMediaSession::setPlaying(bool playing) {
    const std::shared_ptr<PlayerHandler> handler = currentHandler();
    if (!m_active || !handler || handler->isPlaying() == playing)
        return;
    runDetached(playing ? handler->play() : handler->pause());
}

void LessonMediaSession::end() {
    if (!m_active)
        return;
    m_active = false;
    disconnect(m_itemWatch);
    const std::shared_ptr<PlayerHandler> handler = currentHandler();
    if (!handler)
        return;
    // Paused while the player still holds the callback, then handed back
    // without a word to the page: it was paused when the player took over.
    if (handler->isPlaying())
        runDetached(handler->pause());
    if (m_pageItem) {
        handler->setAudioPlayer(*m_pageItem, m_pageCallback);
    } else {
        handler->setAudioPlayer(MediaItem{}, m_pageCallback);
        handler->publishMediaItem(std::nullopt);
    }
    m_pageItem.reset();
    m_pageCallback = {};
}

} // namespace pexal
