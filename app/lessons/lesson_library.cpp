/*
 * Owns one download store for the support directory and the catalog that watches it, and keeps a
 * single flag for whether any lesson is listed. Counting starts only with the first countLessons
 * call; after that, each storeChanged from the catalog counts again. m_counting and m_countAgain
 * fold any changes made during a count into one more pass. checkLesson reads the store's records,
 * picks the one whose key matches and hands it to checkStoredLesson. listenToHost installs the
 * host channel's handler, then asks once for a request made earlier; both paths end in
 * downloadsRequested.
 */
#include "app/lessons/lesson_library.h"

#include "app/common/startup_diagnostics.h"
#include "app/lessons/lesson_address.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/downloads_catalog.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"

#include <QPointer>

#include <utility>

namespace pexal {

namespace {

// root is always set; documents stays unset when there is no path service, the call fails, or the
// directory comes back empty.
LessonPlaces platformPlaces() {
    LessonPlaces places;
    places.root = HomeDownloads::supportDirectory();
    if (const std::shared_ptr<PathService> paths = services().paths) {
        const Expected<QString> documents = paths->documentsDirectory();
        if (documents && !documents->isEmpty())
            places.documents = *documents;
    }
    return places;
}

} // namespace

LessonLibrary::LessonLibrary(const Timing &timing, QObject *parent) : LessonLibrary(platformPlaces(), timing, parent) {}

// m_store is built from m_places.root, which works only because m_places is declared before
// m_store; the catalog is parented to this library.
LessonLibrary::LessonLibrary(LessonPlaces places, const Timing &timing, QObject *parent)
    : QObject(parent), m_places(std::move(places)),
      m_store(DownloadStore::forDirectory(m_places.root, downloadStoreOptions(timing))),
      m_catalog(new DownloadsCatalog(m_store, this)) {
    // Store changes before the first countLessons call are ignored, so no listing runs until
    // someone wants the count.
    connect(m_catalog, &DownloadsCatalog::storeChanged, this, [this] {
        if (m_countWanted)
            countAgain();
    });
}

LessonLibrary::~LessonLibrary() {
    if (m_hostChannel)
        m_hostChannel->setMethodCallHandler({});
}

void LessonLibrary::attachPage(HomeDownloads *downloads) { m_catalog->attachPage(downloads); }

void LessonLibrary::countLessons() {
    // exchange returns the previous value, so only the first call starts a count; later calls
    // return because changes already recount.
    if (std::exchange(m_countWanted, true))
        return;
    countAgain();
}

void LessonLibrary::countAgain() {
    // One count at a time; a change during it counts once more after it.
    if (m_counting) {
        m_countAgain = true;
        return;
    }
    // Runs the coroutine without awaiting it; recount guards itself against the library's
    // destruction.
    runDetached(recount());
}

QCoro::Task<> LessonLibrary::recount() {
    // The listing is awaited, and the library may be gone when it completes; self is checked
    // before any member is touched.
    QPointer<LessonLibrary> self(this);
    m_counting = true;
    do {
        // Cleared at the start of each pass, so a change that arrives during the awaited listing
        // sets it again and forces one more pass.
        m_countAgain = false;
        auto listing = m_catalog->list();
        const DownloadsListing result = co_await std::move(listing);
        if (!self)
            co_return;
        // A listing that reports a problem counts as no lessons, just as an empty one does.
        const bool available = result.problem.isEmpty() && !result.lessons.isEmpty();
        // Emits only on a change: two passes that both find lessons signal once.
        if (available != m_hasLessons) {
            m_hasLessons = available;
            Q_EMIT lessonsAvailableChanged(available);
        }
    } while (m_countAgain);
    m_counting = false;
}

QCoro::Task<LessonCheck> LessonLibrary::checkLesson(QString key) {
    // A malformed key never reaches the store; a missing record yields the Unknown problem.
    if (!isLessonKey(key))
        co_return checkStoredLesson(m_places, key, std::nullopt);
    // Copies the store pointer and places into the coroutine frame, so the code after the wait
    // uses no member of the library.
    const std::shared_ptr<DownloadStore> store = m_store;
    const LessonPlaces places = m_places;
    auto reading = store->storedDownloads();
    const Expected<QList<StoredDownload>> records = co_await std::move(reading);
    std::optional<StoredDownload> record;
    // A failed read leaves record empty, which is reported like an unknown key.
    if (records) {
        for (const StoredDownload &candidate : *records) {
            if (candidate.key == key) {
                record = candidate;
                break;
            }
        }
    }
    co_return checkStoredLesson(places, key, record);
}

void LessonLibrary::listenToHost() {
    const std::shared_ptr<BinaryMessenger> messenger = services().appMessenger;
    // Without an application messenger, no channel is made and the host's requests are never
    // heard.
    if (!messenger)
        return;
    m_hostChannel = std::make_unique<MethodChannel>(lessonsChannelName(), messenger);
    QPointer<LessonLibrary> self(this);
    m_hostChannel->setMethodCallHandler([self](MethodCall call) -> QCoro::Task<MethodResult> {
        // The library may be destroyed while the channel still calls; such calls are answered as
        // not implemented.
        if (!self)
            co_return MethodResult::notImplemented();
        if (call.method == QLatin1String("showDownloads")) {
            Q_EMIT self->downloadsRequested();
            co_return MethodResult::success(true);
        }
        co_return MethodResult::notImplemented();
    });
    // Asked only once the handler is installed, so later requests arrive through the handler and
    // an earlier one through this answer.
    runDetached(takeEarlierRequest());
}

QCoro::Task<> LessonLibrary::takeEarlierRequest() {
    QPointer<LessonLibrary> self(this);
    auto question = m_hostChannel->invokeMethod(QStringLiteral("takeDownloadsRequest"));
    const MethodResult answer = co_await std::move(question);
    // Only a successful answer of true counts; an error or false emits nothing.
    if (self && answer.isSuccess() && answer.value().toBool())
        Q_EMIT self->downloadsRequested();
}

} // namespace pexal
