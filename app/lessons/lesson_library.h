#pragma once

#include "app/common/timing.h"
#include "app/lessons/stored_lesson.h"
#include "runtime/method_channel.h"

#include <QCoroTask>
#include <QObject>

#include <memory>

namespace pexal {

class DownloadStore;
class DownloadsCatalog;
class HomeDownloads;

// The stored lessons as the whole application sees them, with or without a
// web page: the store of the support directory, the downloads window's
// catalog of it, whether it holds any lesson, the checks that come before
// playing one, and the host's requests for the downloads window.
class LessonLibrary final : public QObject {
    Q_OBJECT
public:
    // The platform's support and documents directories.
    explicit LessonLibrary(const Timing &timing = Timing::product(), QObject *parent = nullptr);
    LessonLibrary(LessonPlaces places, const Timing &timing = Timing::product(), QObject *parent = nullptr);
    ~LessonLibrary() override;

    const LessonPlaces &places() const { return m_places; }
    DownloadStore *store() const { return m_store.get(); }
    const std::shared_ptr<DownloadStore> &sharedStore() const { return m_store; }
    DownloadsCatalog *catalog() const { return m_catalog; }

    // The home page's downloads: its transfers show in the downloads window
    // and its page hears of removals. Null detaches.
    void attachPage(HomeDownloads *downloads);

    // Whether a playable-looking lesson (a record whose file is there) is
    // stored; false until the first count is in. The first call of
    // countLessons() counts, and from then on every change of the store
    // counts again.
    bool hasLessons() const { return m_hasLessons; }
    void countLessons();

    // The record under `key` and its file, checked for playing.
    QCoro::Task<LessonCheck> checkLesson(QString key);

    // Installs this library's end of the lessons host channel and takes a
    // request the host received before.
    void listenToHost();

Q_SIGNALS:
    void lessonsAvailableChanged(bool available);
    // The host asked for the downloads window (a launch with --downloads).
    void downloadsRequested();

private:
    void countAgain();
    QCoro::Task<> recount();
    QCoro::Task<> takeEarlierRequest();

    LessonPlaces m_places;
    std::shared_ptr<DownloadStore> m_store;
    DownloadsCatalog *m_catalog;
    bool m_counting = false;
    bool m_countAgain = false;
    bool m_countWanted = false;
    bool m_hasLessons = false;
    std::unique_ptr<MethodChannel> m_hostChannel;
};

} // namespace pexal
