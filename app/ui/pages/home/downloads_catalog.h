#pragma once

#include "app/downloads/download_store.h"
#include "app/downloads/download_transfer.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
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

// The downloads window's view of the home page's downloads: the stored
// lessons (read off the event loop's thread, so a slow disk or a large
// directory never holds the window up), the transfers under way, and the
// window's actions.
class DownloadsCatalog final : public QObject {
    Q_OBJECT
public:
    explicit DownloadsCatalog(HomeDownloads *downloads, QObject *parent = nullptr);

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
    QPointer<HomeDownloads> m_downloads;
};

} // namespace pexal
