/*
 * Shows, in a right-to-left window, the lessons a DownloadsCatalog has stored and the transfers it
 * is running. refresh asks the catalog for a listing in a detached coroutine and stamps the
 * request with a generation, so only the newest answer reaches showListing. showListing refills
 * the list, keeps the selection by key and picks which body page to show. showTransfers reuses,
 * adds or deletes TransferBar rows to match the catalog. Every action goes through selectedLesson,
 * which yields a row only while the list page is visible.
 */
#include "app/ui/components/downloads_window.h"

#include "app/ui/components/accessible_roles.h"
#include "runtime/async.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace pexal {

namespace {

// This is a linear blend per channel: t = 0 gives a and t = 1 gives b. Alpha is not blended, so
// the result is opaque.
QColor mixed(const QColor &a, const QColor &b, double t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

// One transfer: the lesson's title and how far it is, over a thin bar. A
// progress bar, so assistive technologies read the title as its name and
// the share received as its value.
class TransferBar final : public QProgressBar {
public:
    explicit TransferBar(QWidget *parent) : QProgressBar(parent) {
        setObjectName(QStringLiteral("downloadsTransfer"));
        setTextVisible(false);
        setMinimumHeight(56);
    }
    void setRow(const TransferRow &row, const QString &details) {
        m_title = row.title;
        m_details = details;
        setAccessibleName(row.title);
        setAccessibleDescription(details);
        // Progress is kept in thousandths so that large byte counts fit an int. For example, 30 MB
        // of 120 MB gives 250. The clamp keeps a received count above the total at 1000.
        if (row.total > 0) {
            setRange(0, 1000);
            setValue(static_cast<int>(std::clamp<qint64>(row.received * 1000 / row.total, 0, 1000)));
        } else {
            setRange(0, 0); // not known yet: a busy bar
        }
        update();
    }
    void setColors(const QColor &text, const QColor &secondary, const QColor &track, const QColor &fill) {
        m_text = text;
        m_secondary = secondary;
        m_track = track;
        m_fill = fill;
        update();
    }
    QString details() const { return m_details; }

protected:
    // This replaces QProgressBar's own drawing. The title, the details and a 4-pixel track share
    // the rect, inset 12 by 6, and the track sits on its bottom edge.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRect area = rect().adjusted(12, 6, -12, -6);
        const QFontMetrics metrics(font());
        const int line = metrics.height();
        QFont bold = font();
        bold.setWeight(QFont::DemiBold);
        p.setFont(bold);
        p.setPen(m_text);
        // Leading edge: the painter mirrors it to the right in a right-to-left window.
        const int flags = Qt::AlignVCenter | Qt::AlignLeft;
        p.drawText(QRect(area.left(), area.top(), area.width(), line),
                   flags, QFontMetrics(bold).elidedText(m_title, Qt::ElideRight, area.width()));
        p.setFont(font());
        p.setPen(m_secondary);
        p.drawText(QRect(area.left(), area.top() + line, area.width(), line), flags, m_details);
        const QRectF track(area.left(), area.bottom() - 4, area.width(), 4);
        p.setPen(Qt::NoPen);
        p.setBrush(m_track);
        p.drawRoundedRect(track, 2, 2);
        // A busy range of 0 to 0 leaves only the empty track, and it also avoids a division by
        // zero.
        if (maximum() > 0) {
            const qreal share = qreal(value() - minimum()) / (maximum() - minimum());
            QRectF done = track;
            done.setWidth(track.width() * share);
            // The fill grows from the leading edge. In a right-to-left window its right side is
            // pinned to the track's right.
            if (isRightToLeft())
                done.moveRight(track.right());
            p.setBrush(m_fill);
            p.drawRoundedRect(done, 2, 2);
        }
    }

private:
    QString m_title;
    QString m_details;
    QColor m_text, m_secondary, m_track, m_fill;
};

// Adds rules on top of the theme sheet. The arguments fill %1 to %9 in order. The list background
// and the disabled play button are blends 3% and 12% of the way toward the text colour.
QString listStyle(const AppTheme &theme) {
    const auto hex = [](const QColor &c) { return c.name(QColor::HexArgb); };
    return QStringLiteral("QListWidget { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                          "  padding: 4px; outline: none; }"
                          "QListWidget::item { padding: 10px 12px; border-radius: 8px; }"
                          "QListWidget::item:selected { background: %4; color: %2; }"
                          "QListWidget:focus { border: 2px solid %5; }"
                          "QLabel#downloadsHeading { font-size: 17pt; font-weight: 600; }"
                          // Playing is the window's main action.
                          "QPushButton#downloadsPlay { background: %6; color: #ffffff; font-weight: 600; }"
                          "QPushButton#downloadsPlay:hover { background: %7; }"
                          "QPushButton#downloadsPlay:disabled { background: %8; color: %9; }")
        .arg(hex(mixed(theme.surface, theme.onSurface, 0.03)), hex(theme.onSurface), hex(theme.outline),
             hex(selectedRowColor(theme)), hex(focusRingColor(theme)), hex(theme.accent),
             hex(mixed(theme.accent, Qt::white, 0.12)), hex(mixed(theme.surface, theme.onSurface, 0.12)),
             hex(theme.onSurfaceVariant));
}

// Each list item has two lines: the title, then the size. The date is added only when persianDate
// gives non-empty text.
QString lessonText(const StoredLessonRow &row) {
    QString details = persianDataSize(row.size);
    if (const QString date = persianDate(row.completed); !date.isEmpty())
        details += QStringLiteral("، ") + date;
    return row.title + QLatin1Char('\n') + details;
}

// With a known total, the text is the percentage followed by "received of total". With no total,
// it is a preparing message that matches the busy bar.
QString transferDetails(const TransferRow &row) {
    if (row.total > 0)
        return persianPercent(row.received, row.total) + QStringLiteral("، ") + persianDataSize(row.received) +
               QStringLiteral(" از ") + persianDataSize(row.total);
    return QStringLiteral("در حال آماده‌سازی…");
}

} // namespace

// Qt::Window makes this a top-level window even when it has a parent. refresh runs last, so
// showListing always finds every widget and the theme in place.
DownloadsWindow::DownloadsWindow(DownloadsCatalog *catalog, const AppTheme &theme, QWidget *parent)
    : QWidget(parent, Qt::Window), m_catalog(catalog) {
    setObjectName(QStringLiteral("pexalScreen"));
    // A window of its own, not an anonymous panel, for assistive technologies.
    setAccessibleRole(this, QAccessible::Window);
    setWindowTitle(QStringLiteral("دانلودهای پکسال"));
    setLayoutDirection(Qt::RightToLeft);
    setFont(appFont());
    resize(560, 600);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);

    auto *heading = new QLabel(QStringLiteral("دانلودها"), this);
    heading->setObjectName(QStringLiteral("downloadsHeading"));
    layout->addWidget(heading);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("downloadsSummary"));
    m_summary->setProperty("secondary", true);
    layout->addWidget(m_summary);
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("downloadsNotice"));
    m_notice->setWordWrap(true);
    m_notice->hide();
    layout->addWidget(m_notice);

    m_transfersHeading = new QLabel(QStringLiteral("در حال دانلود"), this);
    layout->addWidget(m_transfersHeading);
    m_transfers = new QWidget(this);
    m_transfers->setObjectName(QStringLiteral("downloadsTransfers"));
    m_transfers->setAccessibleName(QStringLiteral("دانلودهای در جریان"));
    auto *transferRows = new QVBoxLayout(m_transfers);
    transferRows->setContentsMargins(0, 0, 0, 0);
    transferRows->setSpacing(4);
    layout->addWidget(m_transfers);

    // The body holds three pages: the lesson list, the empty text and the problem text.
    // selectedLesson treats any page but the list as having no selection.
    m_body = new QStackedWidget(this);
    m_lessons = new QListWidget(m_body);
    m_lessons->setObjectName(QStringLiteral("downloadsLessons"));
    m_lessons->setAccessibleName(QStringLiteral("درس‌های ذخیره‌شده"));
    m_lessons->setSelectionMode(QAbstractItemView::SingleSelection);
    m_empty = new QLabel(QStringLiteral("هنوز درسی برای دیدن بدون اینترنت ذخیره نکرده‌اید."), m_body);
    m_empty->setObjectName(QStringLiteral("downloadsEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_empty->setProperty("secondary", true);
    m_problem = new QLabel(m_body);
    m_problem->setObjectName(QStringLiteral("downloadsProblem"));
    m_problem->setAlignment(Qt::AlignCenter);
    m_problem->setWordWrap(true);
    m_body->addWidget(m_lessons);
    m_body->addWidget(m_empty);
    m_body->addWidget(m_problem);
    layout->addWidget(m_body, 1);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_play = new QPushButton(QStringLiteral("پخش"), this);
    m_play->setObjectName(QStringLiteral("downloadsPlay"));
    m_play->setAccessibleName(QStringLiteral("پخش درس انتخاب‌شده"));
    m_remove = new QPushButton(QStringLiteral("حذف"), this);
    m_remove->setObjectName(QStringLiteral("downloadsRemove"));
    m_showInFolder = new QPushButton(QStringLiteral("نمایش در پوشه"), this);
    m_showInFolder->setObjectName(QStringLiteral("downloadsShowInFolder"));
    m_showInFolder->setFlat(true);
    m_close = new QPushButton(QStringLiteral("بستن"), this);
    m_close->setObjectName(QStringLiteral("downloadsClose"));
    m_close->setFlat(true);
    // Enter presses a focused button, as Space does.
    for (QPushButton *button : {m_play, m_remove, m_showInFolder, m_close})
        button->setAutoDefault(true);
    actions->addWidget(m_play);
    actions->addWidget(m_remove);
    actions->addWidget(m_showInFolder);
    actions->addStretch(1);
    actions->addWidget(m_close);
    layout->addLayout(actions);

    setTabOrder(m_lessons, m_play);
    setTabOrder(m_play, m_remove);
    setTabOrder(m_remove, m_showInFolder);
    setTabOrder(m_showInFolder, m_close);

    connect(m_play, &QPushButton::clicked, this, &DownloadsWindow::playSelected);
    connect(m_remove, &QPushButton::clicked, this, &DownloadsWindow::removeSelected);
    connect(m_showInFolder, &QPushButton::clicked, this, &DownloadsWindow::showSelectedInFolder);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    connect(m_lessons, &QListWidget::currentRowChanged, this, &DownloadsWindow::updateActions);
    // itemActivated fires on Enter and on the platform's activating click, so both play the
    // lesson.
    connect(m_lessons, &QListWidget::itemActivated, this, &DownloadsWindow::playSelected);
    // Without a catalog, no lessons or transfers ever appear, the summary keeps its reading text
    // and every action stays off or returns early.
    if (m_catalog) {
        connect(m_catalog, &DownloadsCatalog::storeChanged, this, &DownloadsWindow::refresh);
        connect(m_catalog, &DownloadsCatalog::transfersChanged, this, &DownloadsWindow::showTransfers);
    }

    // The theme must be set before showTransfers, because new bars take their colours from
    // m_theme.
    setTheme(theme);
    m_summary->setText(QStringLiteral("در حال خواندن…"));
    // Until the first listing arrives the empty page is shown. This keeps selectedLesson null, so
    // play, remove and show-in-folder start disabled.
    m_body->setCurrentWidget(m_empty);
    showTransfers();
    updateActions();
    m_lessons->setFocus(Qt::OtherFocusReason);
    refresh();
}

void DownloadsWindow::setTheme(const AppTheme &theme) {
    m_theme = theme;
    // Bars already shown take the new colours here. Bars created later read them from m_theme in
    // showTransfers.
    for (QProgressBar *bar : transferBars())
        static_cast<TransferBar *>(bar)->setColors(theme.onSurface, theme.onSurfaceVariant,
                                                   mixed(theme.surface, theme.onSurface, 0.12), theme.accentText);
    setPalette(paletteFor(theme));
    // The theme sheet comes first, so the list rules and the error colour appended after it win
    // where both style the same thing.
    setStyleSheet(styleSheetFor(theme) + listStyle(theme) +
                  QStringLiteral("QLabel#downloadsProblem, QLabel#downloadsNotice { color: %1; }")
                      .arg(theme.error.name()));
}

void DownloadsWindow::refresh() {
    if (!m_catalog)
        return;
    // Only the newest listing is shown: an older one that arrives late is dropped.
    const quint64 generation = ++m_generation;
    QPointer<DownloadsWindow> self(this);
    QPointer<DownloadsCatalog> catalog(m_catalog);
    // The lambda captures nothing and takes its state as parameters, so the coroutine frame holds
    // its own copies. Captures would live in a lambda object that ends with this statement. The
    // QPointers let it notice if the window or the catalog is destroyed.
    runDetached([](QPointer<DownloadsWindow> self, QPointer<DownloadsCatalog> catalog,
                   quint64 generation) -> QCoro::Task<> {
        if (!catalog)
            co_return;
        auto listing = catalog->list();
        DownloadsListing result = co_await std::move(listing);
        // Say refresh runs twice, so generations 1 and 2 are in flight. When 1 arrives,
        // m_generation is already 2, so that result is dropped.
        if (self && self->m_generation == generation)
            self->showListing(std::move(result));
    }(self, catalog, generation));
}

void DownloadsWindow::showListing(DownloadsListing listing) {
    // The key is read before m_listing is replaced, because selectedLesson returns a pointer into
    // the old listing.
    const QString selectedKey = selectedLesson() ? selectedLesson()->key : QString();
    m_listing = std::move(listing);
    m_lessons->clear();
    int reselect = 0;
    for (const StoredLessonRow &row : m_listing.lessons) {
        auto *item = new QListWidgetItem(lessonText(row), m_lessons);
        // The page chose the title: a tooltip would read it as markup.
        item->setToolTip(Qt::convertFromPlainText(row.title, Qt::WhiteSpaceNormal));
        // reselect stays 0 when the old key is gone, so the first row is chosen. For example, if b
        // was selected and the new listing is c, b, the selection moves to row 1.
        if (row.key == selectedKey)
            reselect = m_lessons->count() - 1;
    }
    // A problem text wins over lessons. The list is still filled but hidden, so selectedLesson
    // returns null and the actions turn off.
    if (!m_listing.problem.isEmpty()) {
        m_problem->setText(m_listing.problem);
        m_body->setCurrentWidget(m_problem);
        m_summary->clear();
    } else if (m_listing.lessons.isEmpty()) {
        m_body->setCurrentWidget(m_empty);
        m_summary->setText(QStringLiteral("فضای استفاده‌شده: ") + persianDataSize(0));
    } else {
        m_body->setCurrentWidget(m_lessons);
        m_lessons->setCurrentRow(std::min(reselect, m_lessons->count() - 1));
        // The list was hidden while the window opened: the keyboard starts
        // on it once it is there, not on whatever took the focus meanwhile.
        if (std::exchange(m_firstListing, false))
            m_lessons->setFocus(Qt::OtherFocusReason);
        m_summary->setText(QStringLiteral("%1 درس، فضای استفاده‌شده: %2")
                               .arg(QLocale(QLocale::Persian, QLocale::Iran).toString(m_listing.lessons.size()),
                                    persianDataSize(m_listing.totalBytes)));
    }
    updateActions();
    // listingShown is emitted after the actions are updated, so listeners see the final state.
    Q_EMIT listingShown();
}

QList<QProgressBar *> DownloadsWindow::transferBars() const {
    // Only direct children of the transfer area count, which are the bars showTransfers creates.
    return m_transfers->findChildren<QProgressBar *>(QString(), Qt::FindDirectChildrenOnly);
}

// Bars are reused across updates. With three bars and two rows, the last bar is deleted; with one
// bar and three rows, two are added. Then each bar takes the row at its index.
void DownloadsWindow::showTransfers() {
    const QList<TransferRow> rows = m_catalog ? m_catalog->transfers() : QList<TransferRow>();
    QList<QProgressBar *> bars = transferBars();
    while (bars.size() > rows.size())
        delete bars.takeLast();
    for (qsizetype i = bars.size(); i < rows.size(); ++i) {
        auto *bar = new TransferBar(m_transfers);
        bar->setColors(m_theme.onSurface, m_theme.onSurfaceVariant,
                       mixed(m_theme.surface, m_theme.onSurface, 0.12), m_theme.accentText);
        m_transfers->layout()->addWidget(bar);
        bars.append(bar);
    }
    for (qsizetype i = 0; i < rows.size(); ++i)
        static_cast<TransferBar *>(bars[i])->setRow(rows[i], transferDetails(rows[i]));
    // With no transfers, the area and its heading hide and give their space to the body.
    m_transfers->setVisible(!rows.isEmpty());
    m_transfersHeading->setVisible(!rows.isEmpty());
}

// The pointer points into m_listing and stays valid until the next showListing. It is null unless
// the list page is shown and the current row is inside the listing.
const StoredLessonRow *DownloadsWindow::selectedLesson() const {
    const int row = m_lessons->currentRow();
    if (m_body->currentWidget() != m_lessons || row < 0 || row >= m_listing.lessons.size())
        return nullptr;
    return &m_listing.lessons.at(row);
}

void DownloadsWindow::updateActions() {
    const bool chosen = selectedLesson() != nullptr;
    m_play->setEnabled(chosen);
    // Remove also stays off while a removal is running, so only one runs at a time.
    m_remove->setEnabled(chosen && !m_removing);
    m_showInFolder->setEnabled(chosen);
}

void DownloadsWindow::removeSelected() {
    const StoredLessonRow *row = selectedLesson();
    if (!row || m_removing || !m_catalog)
        return;
    // m_removing is cleared only when the catalog answers while the window still exists.
    m_removing = true;
    updateActions();
    QPointer<DownloadsWindow> self(this);
    QPointer<DownloadsCatalog> catalog(m_catalog);
    // The key is copied into the coroutine because row points into m_listing, which a refresh may
    // replace before the removal finishes.
    runDetached([](QPointer<DownloadsWindow> self, QPointer<DownloadsCatalog> catalog, QString key) -> QCoro::Task<> {
        if (!catalog)
            co_return;
        auto removal = catalog->remove(key);
        const bool removed = co_await std::move(removal);
        if (!self)
            co_return;
        self->m_removing = false;
        // A failed removal shows the notice, and it stays until a later removal succeeds and hides
        // it. Either way the store is read again.
        self->m_notice->setText(removed ? QString() : QStringLiteral("حذف درس انجام نشد. دوباره امتحان کنید."));
        self->m_notice->setVisible(!removed);
        self->refresh();
    }(self, catalog, row->key));
}

void DownloadsWindow::playSelected() {
    if (const StoredLessonRow *row = selectedLesson())
        Q_EMIT playRequested(row->key);
}

void DownloadsWindow::showSelectedInFolder() {
    if (const StoredLessonRow *row = selectedLesson(); row && m_catalog)
        m_catalog->showInFolder(row->filePath);
}

// Escape closes from anywhere in the window. Delete removes only when the list has focus, so
// elsewhere it keeps its normal meaning. Other keys go to QWidget.
void DownloadsWindow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    if (event->key() == Qt::Key_Delete && focusWidget() == m_lessons) {
        removeSelected();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace pexal
