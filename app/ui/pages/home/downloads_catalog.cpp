/*
 * Builds what the downloads window shows from the download store and, when a home page is
 * attached, its transfer engine. list() reads the store's records and then checks the files on
 * Qt's thread pool, giving rows sorted newest first with a byte total. Removal goes through the
 * attached page, so the page is told, and goes straight to the store otherwise. The Persian
 * formatting helpers turn sizes, Jalali dates and percentages into text for the window.
 */
#include "app/ui/pages/home/downloads_catalog.h"

#include "app/ui/pages/home/downloads.h"
#include "runtime/platform_services.h"

#include <QCalendar>
#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QLocale>
#include <QtConcurrent/QtConcurrentRun>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace pexal {

namespace {

QLocale persian() { return QLocale(QLocale::Persian, QLocale::Iran); }

// The file-system half of a listing: whether the directory can be read and
// which files are still there, with their sizes.
DownloadsListing scanFiles(std::optional<QString> root, QList<StoredDownload> records) {
    // Runs on a pool thread and takes only values, so it must not reach any QObject.
    DownloadsListing listing;
    const QFileInfo rootInfo(root.value_or(QString()));
    // A missing root, a path that is not a directory, or a directory that cannot be read each
    // gives a listing that has only the problem text.
    if (!root || !rootInfo.isDir() || !rootInfo.isReadable() || !QDir(*root).isReadable()) {
        listing.problem = QStringLiteral("پوشهٔ دانلودها خوانده نمی‌شود. دسترسی به آن را بررسی کنید.");
        return listing;
    }
    for (const StoredDownload &record : records) {
        const QFileInfo file(record.filePath);
        // A record whose file is gone, or is not a regular file, is skipped. It adds nothing to
        // the total.
        if (!file.isFile())
            continue;
        StoredLessonRow row;
        row.key = record.key;
        row.title = record.title;
        row.filePath = record.filePath;
        row.size = file.size();
        // A timestamp of zero or less leaves completed invalid.
        if (record.timestamp > 0)
            row.completed = QDateTime::fromMSecsSinceEpoch(record.timestamp);
        listing.totalBytes += row.size;
        listing.lessons.append(std::move(row));
    }
    // A stable sort by descending completion time; rows with equal times keep the store's record
    // order.
    std::stable_sort(listing.lessons.begin(), listing.lessons.end(),
                     [](const StoredLessonRow &a, const StoredLessonRow &b) { return a.completed > b.completed; });
    return listing;
}

QString fileNameOf(const QString &url) {
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QString persianDataSize(qint64 bytes) {
    const QLocale locale = persian();
    static const char *const units[] = {"کیلوبایت", "مگابایت", "گیگابایت", "ترابایت"};
    // Under 1024 bytes, the byte count is written as a whole number with the byte unit; this
    // includes zero and negative counts.
    if (bytes < 1024)
        return locale.toString(bytes) + QStringLiteral(" بایت");
    double value = static_cast<double>(bytes);
    int unit = -1;
    // Each division moves one unit up, and past units[3] the value stays in it. For example, 1536
    // bytes becomes 1.5 in units[0] with one decimal, and 10485760 becomes 10 in units[1] with
    // none.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return locale.toString(value, 'f', value < 10 ? 1 : 0) + QLatin1Char(' ') + QString::fromUtf8(units[unit]);
}

QString persianDate(const QDateTime &when) {
    if (!when.isValid())
        return {};
    return persian().toString(when.toLocalTime().date(), QStringLiteral("d MMMM yyyy"),
                              QCalendar(QCalendar::System::Jalali));
}

QString persianPercent(qint64 received, qint64 total) {
    if (total <= 0)
        return {};
    // For example, 512 of 2048 gives 25. The clamp keeps a received count above the total, or a
    // negative one, between 0 and 100.
    const qint64 percent = std::clamp<qint64>(received * 100 / total, 0, 100);
    return persian().toString(percent) + QStringLiteral("٪");
}

DownloadsCatalog::DownloadsCatalog(HomeDownloads *downloads, QObject *parent) : QObject(parent) {
    if (!downloads)
        return;
    // Without downloads, m_store stays null: list() then reports the store as unavailable, and
    // remove() returns false.
    m_store = downloads->sharedStore();
    connect(m_store.get(), &DownloadStore::databaseSaved, this, &DownloadsCatalog::storeChanged);
    attachPage(downloads);
}

DownloadsCatalog::DownloadsCatalog(std::shared_ptr<DownloadStore> store, QObject *parent)
    : QObject(parent), m_store(std::move(store)) {
    if (m_store)
        connect(m_store.get(), &DownloadStore::databaseSaved, this, &DownloadsCatalog::storeChanged);
}

void DownloadsCatalog::attachPage(HomeDownloads *downloads) {
    // The earlier page's transfer signal is cut before the new one is connected. transfersChanged
    // is emitted on every call, detaching included.
    disconnect(m_transferConnection);
    m_downloads = downloads;
    if (downloads)
        m_transferConnection = connect(downloads->transfer(), &DownloadTransfer::transferChanged, this,
                                       &DownloadsCatalog::transfersChanged);
    Q_EMIT transfersChanged();
}

QCoro::Task<DownloadsListing> DownloadsCatalog::list() {
    QPointer<DownloadsCatalog> self(this);
    if (!m_store)
        co_return DownloadsListing{QStringLiteral("دانلودها در دسترس نیستند."), {}, 0};
    // The local copy keeps the store alive through the awaits, even if this catalog goes away.
    const std::shared_ptr<DownloadStore> store = m_store;
    const std::optional<QString> root = store->storageDirectory();
    auto reading = store->storedDownloads();
    Expected<QList<StoredDownload>> records = co_await std::move(reading);
    // The catalog went away during the read, so an empty listing is returned and nothing else is
    // touched.
    if (!self)
        co_return DownloadsListing{};
    if (!records) {
        DownloadsListing listing;
        listing.problem = QStringLiteral("فهرست دانلودها خوانده نمی‌شود.");
        co_return listing;
    }
    QList<StoredDownload> values = std::move(records).value();
    // On Qt's shared thread pool: scanFiles works on plain values and touches
    // no object of ours. The future completes on this event loop.
    QFuture<DownloadsListing> scan = QtConcurrent::run(scanFiles, root, std::move(values));
    DownloadsListing listing = co_await scan;
    co_return listing;
}

QList<TransferRow> DownloadsCatalog::transfers() const {
    QList<TransferRow> out;
    if (!m_downloads)
        return out;
    for (const auto &transfer : m_downloads->transfer()->activeTransferList()) {
        // A transfer without a title shows the last segment of its URL path instead.
        const QString title = transfer.title.isEmpty() ? fileNameOf(transfer.url) : transfer.title;
        out.append(TransferRow{title, transfer.received, transfer.total});
    }
    return out;
}

QCoro::Task<bool> DownloadsCatalog::remove(QString key) {
    // With a page attached, the removal goes through it so that the page hears of it.
    if (m_downloads) {
        auto removal = m_downloads->removeStoredDownload(std::move(key));
        const bool removed = co_await std::move(removal);
        co_return removed;
    }
    if (!m_store)
        co_return false;
    const std::shared_ptr<DownloadStore> store = m_store;
    auto removal = store->removeStoredDownload(std::move(key));
    const StoredRemoval removed = co_await std::move(removal);
    co_return removed.outcome == StoredRemoval::Outcome::Removed;
}

bool DownloadsCatalog::showInFolder(const QString &filePath) const {
    const std::shared_ptr<UrlOpener> opener = services().urlOpener;
    if (!opener || filePath.isEmpty())
        return false;
    // This opens the containing directory, found from the absolute path of the file, not the file
    // itself.
    return opener->openUrl(QUrl::fromLocalFile(QFileInfo(filePath).absolutePath()));
}

} // namespace pexal
