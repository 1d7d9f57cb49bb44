#pragma once

#include "app/ui/pages/home/downloads_catalog.h"
#include "app/ui/theme/app_theme.h"

#include <QWidget>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace pexal {

// The downloads window: the stored lessons with their size and date, the
// transfers under way with their progress, the space the lessons take, and
// "play", "remove" and "show in folder" for the selected lesson. Right to
// left, in the application's theme; every action is reachable from the
// keyboard (arrows to choose, Enter or a double click to play, Delete to
// remove, Escape to close).
class DownloadsWindow final : public QWidget {
    Q_OBJECT
public:
    DownloadsWindow(DownloadsCatalog *catalog, const AppTheme &theme, QWidget *parent = nullptr);

    void setTheme(const AppTheme &theme);
    // Reads the store again; the window shows the result when it comes.
    void refresh();

    // The lessons shown now (for tests and accessibility tools).
    const DownloadsListing &listing() const { return m_listing; }
    QListWidget *lessonList() const { return m_lessons; }
    // The transfers under way, one progress bar each: named by the lesson's
    // title, its value the share received.
    QWidget *transferArea() const { return m_transfers; }
    QList<QProgressBar *> transferBars() const;

Q_SIGNALS:
    // A listing has been shown.
    void listingShown();
    // The user asked to play the lesson stored under `key`.
    void playRequested(const QString &key);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showListing(DownloadsListing listing);
    void showTransfers();
    void updateActions();
    void removeSelected();
    void playSelected();
    void showSelectedInFolder();
    const StoredLessonRow *selectedLesson() const;

    DownloadsCatalog *m_catalog;
    AppTheme m_theme;
    DownloadsListing m_listing;
    quint64 m_generation = 0;
    bool m_removing = false;
    bool m_firstListing = true;
    QLabel *m_summary;
    QLabel *m_notice; // a removal that did not happen
    QLabel *m_transfersHeading;
    QWidget *m_transfers;
    QStackedWidget *m_body;
    QListWidget *m_lessons;
    QLabel *m_empty;
    QLabel *m_problem;
    QPushButton *m_play;
    QPushButton *m_remove;
    QPushButton *m_showInFolder;
    QPushButton *m_close;
};

} // namespace pexal
