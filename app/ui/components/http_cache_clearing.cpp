#include "app/ui/components/http_cache_clearing.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QWebEngineProfile>

#include <stdexcept>

namespace pexal {

namespace {

using namespace std::chrono_literals;

// Requests the engine starts while it is still clearing never finish (seen on
// Qt 6.4), and it says nothing when it is done. What it leaves on disk tells:
// the disk cache keeps one file per entry and stream, named after the hash of
// the entry's key ("0123456789abcdef_0", "_1", "_s"); once it has dropped
// them all it writes its index ("the-real-index") anew. With no entries on
// disk there is nothing to see, and the short settling time below, several
// times what the clearing takes here, has to do.
constexpr auto settlingTime = 150ms;
// How often the disk is looked at while the engine clears.
constexpr auto pollInterval = 5ms;

struct CacheFiles {
    QStringList entries;
    QString index;
};

CacheFiles cacheFiles(const QString &cacheRoot) {
    static const QRegularExpression entryName(QStringLiteral("^[0-9a-f]{16}_(0|1|s)$"));
    CacheFiles files;
    QDirIterator it(cacheRoot, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (entryName.match(it.fileName()).hasMatch())
            files.entries.append(it.filePath());
        else if (it.fileName() == QLatin1String("the-real-index") && it.filePath().contains(QLatin1String("Cache_Data")))
            files.index = it.filePath();
    }
    return files;
}

// Gone, or written again after the clearing began.
bool cleared(const QString &file, const QDateTime &began) {
    const QFileInfo info(file);
    return !info.exists() || info.lastModified() >= began;
}

bool rewritten(const QString &file, const QDateTime &began) {
    const QFileInfo info(file);
    return info.exists() && info.lastModified() >= began;
}

} // namespace

QCoro::Task<> clearHttpCacheAndWait(QWebEngineProfile *profileArgument, std::chrono::milliseconds limit,
                                    Scheduler &scheduler) {
    QPointer<QWebEngineProfile> profile(profileArgument);
    if (!profile)
        throw std::runtime_error("The web view has no profile.");
    const QString root = profile->cachePath();
    const CacheFiles before = root.isEmpty() || profile->isOffTheRecord() ? CacheFiles() : cacheFiles(root);
    // File times may be coarser than the clock.
    const QDateTime began = QDateTime::currentDateTime().addMSecs(-2);
    profile->clearHttpCache();

    QStringList remaining = before.entries;
    const bool indexExpected = !before.entries.isEmpty() && !before.index.isEmpty();
    const Scheduler::Clock::time_point start = scheduler.now();
    while (true) {
        const auto elapsed = scheduler.now() - start;
        remaining.removeIf([&](const QString &file) { return cleared(file, began); });
        const bool done = remaining.isEmpty() && (!indexExpected || rewritten(before.index, began)) &&
                          elapsed >= settlingTime;
        if (done)
            co_return;
        if (elapsed >= limit)
            throw std::runtime_error(QStringLiteral("The engine had not finished clearing its cache after %1 ms "
                                                    "(%2 entries left on disk).")
                                         .arg(limit.count())
                                         .arg(remaining.size())
                                         .toStdString());
        auto wait = sleepFor(scheduler, pollInterval);
        co_await wait;
        if (!profile)
            throw std::runtime_error("The web view's profile went away while its cache was cleared.");
    }
}

} // namespace pexal
