#include "app/ui/components/http_cache_clearing.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <QWebEngineProfile>

#include <stdexcept>

namespace pexal {

namespace {

using namespace std::chrono_literals;

// The disk cache keeps one file per entry and stream, named after the hash of
// the entry's key ("0123456789abcdef_0", "_1", "_s"); its index files are
// rewritten rather than removed and are not watched.
QStringList cacheEntryFiles(const QString &cacheRoot) {
    static const QRegularExpression entryName(QStringLiteral("^[0-9a-f]{16}_(0|1|s)$"));
    QStringList files;
    QDirIterator it(cacheRoot, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (entryName.match(it.fileName()).hasMatch())
            files.append(it.filePath());
    }
    return files;
}

// Gone, or written again after the clearing began (a request of the new
// build's page that was already under way).
bool cleared(const QString &file, const QDateTime &began) {
    const QFileInfo info(file);
    return !info.exists() || info.lastModified() >= began || info.birthTime() >= began;
}

} // namespace

QCoro::Task<> clearHttpCacheAndWait(QWebEngineProfile *profileArgument, std::chrono::milliseconds limit) {
    QPointer<QWebEngineProfile> profile(profileArgument);
    if (!profile)
        throw std::runtime_error("The web view has no profile.");
    const QString root = profile->cachePath();
    const QStringList before = root.isEmpty() || profile->isOffTheRecord() ? QStringList() : cacheEntryFiles(root);
    const QDateTime began = QDateTime::currentDateTime().addMSecs(-1);
    profile->clearHttpCache();

    QStringList remaining = before;
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick;
    tick.setInterval(5ms);
    tick.start();
    while (true) {
        remaining.removeIf([&](const QString &file) { return cleared(file, began); });
        if (remaining.isEmpty())
            co_return;
        if (elapsed.elapsed() >= limit.count())
            throw std::runtime_error(QStringLiteral("%1 cache entries were still on disk after %2 ms.")
                                         .arg(remaining.size())
                                         .arg(limit.count())
                                         .toStdString());
        co_await qCoro(&tick, &QTimer::timeout);
        if (!profile)
            throw std::runtime_error("The web view's profile went away while its cache was cleared.");
    }
}

} // namespace pexal
