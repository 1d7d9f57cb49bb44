#pragma once

#include "app/downloads/download_store.h"
#include "app/downloads/download_transfer.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QMetaObject>
#include <memory>
#include <QString>

namespace pexal {

class HomeDownloads;

// One stored lesson as the downloads window lists it.
struct StoredLessonRow {
    QString key;      // the URL hash: what removal takes
    QString title;    // the page's title, else the file name
    QString filePath;
    qint64 size = 0;
    QDateTime completed; // invalid when the record has no time
};

// What the downloads window shows about the store.
struct DownloadsListing {
    // Empty when the store could be read; else why not, for the user.
    QString problem;
    QList<StoredLessonRow> lessons; // newest first; records whose file is gone are left out
    qint64 totalBytes = 0;
};

// A transfer under way as the downloads window shows it.
struct TransferRow {
    QString title;
    qint64 received = 0;
    qint64 total = -1;
};

// Sizes and dates the way the Persian screens write them.
QString persianDataSize(qint64 bytes);
QString persianDate(const QDateTime &when);
// The percentage of a transfer, or an empty text while its length is unknown.
QString persianPercent(qint64 received, qint64 total);

// The downloads window's view of the download store: the stored lessons
// (read off the event loop's thread, so a slow disk or a large directory
// never holds the window up), the window's actions and, once a home page is
// attached, its transfers under way. The window works without a page: a
// removal then has no page to tell.
class DownloadsCatalog final : public QObject {
    Q_OBJECT
public:
    // The home page's downloads: their store and their transfers.
    explicit DownloadsCatalog(HomeDownloads *downloads, QObject *parent = nullptr);
    // A store on its own, until a page is attached.
    explicit DownloadsCatalog(std::shared_ptr<DownloadStore> store, QObject *parent = nullptr);

    // The home page whose transfers are shown and whose page hears of
    // removals; null detaches. Its store must be this catalog's.
    void attachPage(HomeDownloads *downloads);
    DownloadStore *store() const { return m_store.get(); }

    QCoro::Task<DownloadsListing> list();
    QList<TransferRow> transfers() const;
    // Removes the lesson's file and record and tells the page.
    QCoro::Task<bool> remove(QString key);
    // Asks the desktop's file manager to show the folder holding `filePath`.
    bool showInFolder(const QString &filePath) const;

Q_SIGNALS:
    // The stored lessons changed: list() again.
    void storeChanged();
    // transfers() changed.
    void transfersChanged();

private:
    std::shared_ptr<DownloadStore> m_store;
    QPointer<HomeDownloads> m_downloads;
    QMetaObject::Connection m_transferConnection;
};

} // namespace pexal
