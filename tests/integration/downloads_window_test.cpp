// The downloads window against a real store on disk: what it lists, removal
// (disk, database and the page's callback), the empty and unreadable states,
// "show in folder", transfers under way, and the keyboard.

#include "app/ui/components/downloads_window.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/downloads_catalog.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "app/ui/theme/app_theme.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/platform_services.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/unit/download_fixtures.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace pexal;
using namespace pexal::test;

namespace {

// The page as the downloads see it: the scripts it was asked to run.
class ScriptRecorder final : public WebViewController {
public:
    QStringList scripts;
    void loadUrl(const QUrl &) override {}
    void reload() override {}
    void goBack() override {}
    bool canGoBack() const override { return false; }
    QUrl currentUrl() const override { return {}; }
    QCoro::Task<QVariant> evaluate(QString script) override {
        scripts.append(script);
        co_return QVariant(QStringLiteral("ok"));
    }
    void evaluateWithoutWaiting(const QString &script) override { scripts.append(script); }
    void clearCaches() override {}
    void focus() override {}
    void registerBridgeHandler(const QString &, BridgeHandler) override {}
};

struct Fixture {
    QTemporaryDir support;
    ScriptRecorder page;
    std::unique_ptr<HomeDownloads> downloads;
    std::unique_ptr<DownloadsCatalog> catalog;
    std::unique_ptr<DownloadsWindow> window;

    explicit Fixture(std::optional<QString> root = std::nullopt) {
        downloads = std::make_unique<HomeDownloads>(root ? root : std::optional<QString>(support.path()),
                                                    [this] { return &page; });
        catalog = std::make_unique<DownloadsCatalog>(downloads.get());
    }

    DownloadStore &store() { return *downloads->store(); }

    // Opens the window and waits for its first listing.
    bool open(const AppTheme &theme = lightTheme()) {
        window = std::make_unique<DownloadsWindow>(catalog.get(), theme);
        QSignalSpy shown(window.get(), &DownloadsWindow::listingShown);
        window->show();
        return shown.wait(10000);
    }

    QWidget *shownBody() const { return window->findChild<QStackedWidget *>()->currentWidget(); }
    QStringList lessonTexts() const {
        QStringList out;
        for (int i = 0; i < window->lessonList()->count(); ++i)
            out.append(window->lessonList()->item(i)->text());
        return out;
    }
    QString summary() const { return window->findChild<QLabel *>("downloadsSummary")->text(); }
};

// A stored lesson with its record, `title` given by the page or not.
std::optional<DownloadRecord> storeLesson(DownloadStore &store, const QString &url, const QByteArray &bytes,
                                          const QString &title, qint64 timestamp) {
    const QString path = storeFile(*store.storageDirectory(), url, bytes);
    const auto made = DownloadRecord::forDownload(url, path, timestamp);
    if (path.isEmpty() || !made)
        return std::nullopt;
    DownloadRecord record = made.value();
    record.title = title;
    const auto added = finish(store.addOrUpdateDownload(record.hashedUrl, record));
    if (!added || !added->ok())
        return std::nullopt;
    return record;
}

// Makes one thing fail while it lives: the next file write past one byte
// (a file size limit) or the deletion of `path` (the immutable flag).
class FaultScope final {
public:
    enum Kind { FullDisk, Immutable };
    FaultScope(Kind kind, const QString &path) : m_kind(kind), m_path(path) {
        if (kind == FullDisk) {
            m_handler = std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &m_previous);
            rlimit limited = m_previous;
            limited.rlim_cur = 1;
            active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
        } else {
            active = setImmutable(true);
        }
    }
    ~FaultScope() {
        if (m_kind == FullDisk) {
            setrlimit(RLIMIT_FSIZE, &m_previous);
            std::signal(SIGXFSZ, m_handler);
        } else if (active) {
            setImmutable(false);
        }
    }
    bool active = false;

private:
    bool setImmutable(bool on) const {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    Kind m_kind;
    QString m_path;
    rlimit m_previous{};
    void (*m_handler)(int) = nullptr;
};

// 1 Dey 1405 in the Persian calendar, at noon UTC.
constexpr qint64 dey1st1405 = 1797940800000;

} // namespace

class DownloadsWindowTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { services().clear(); }
    void cleanup() { services().clear(); }

    void listsLessonsAndRemovesFromKeyboard();
    void emptyAndUnreadableStates_data();
    void emptyAndUnreadableStates();
    void failedRemovalIsShownAsFailed_data();
    void failedRemovalIsShownAsFailed();
    void titlesArePlainText();
    void playsAndShowsFolderOfSelectedLesson();
    void transfersShowLiveProgress();
    void lightAndDarkPictures();
};

void DownloadsWindowTest::listsLessonsAndRemovesFromKeyboard() {
    Fixture f;
    const auto titled = storeLesson(f.store(), "https://cdn.example.com/c/1/intro.mp4", QByteArray(3 * 1024, 'a'),
                                    QString::fromUtf8("درس اول: آشنایی"), dey1st1405);
    const auto untitled = storeLesson(f.store(), "https://cdn.example.com/c/1/%D8%AA%D9%85%D8%B1%DB%8C%D9%86.mp3",
                                      QByteArray(1536 * 1024, 'b'), QString(), dey1st1405 + 86400000);
    // A record whose file is gone is not listed.
    const auto gone = storeLesson(f.store(), "https://cdn.example.com/c/1/gone.mp4", "g", "Gone", dey1st1405);
    QVERIFY(titled && untitled && gone);
    QVERIFY(QFile::remove(gone->filePath));
    QVERIFY(f.open());

    // Newest first; the page's title, else the file name; size and Persian date.
    QCOMPARE(f.shownBody(), f.window->lessonList());
    QCOMPARE(f.lessonTexts(), (QStringList{QString::fromUtf8("تمرین.mp3\n۱٫۵ مگابایت، ۲ دی ۱۴۰۵"),
                                           QString::fromUtf8("درس اول: آشنایی\n۳٫۰ کیلوبایت، ۱ دی ۱۴۰۵")}));
    QCOMPARE(f.summary(), QString::fromUtf8("۲ درس، فضای استفاده‌شده: ۱٫۵ مگابایت"));
    QCOMPARE(f.window->layoutDirection(), Qt::RightToLeft);

    // Down to the second lesson and Delete: gone from disk, database and list.
    f.window->activateWindow();
    f.window->lessonList()->setFocus();
    QTest::keyClick(f.window->lessonList(), Qt::Key_Down);
    QCOMPARE(f.window->lessonList()->currentRow(), 1);
    QSignalSpy shown(f.window.get(), &DownloadsWindow::listingShown);
    f.page.scripts.clear();
    QTest::keyClick(f.window->lessonList(), Qt::Key_Delete);
    QVERIFY(shown.wait(10000));
    QVERIFY(!QFileInfo::exists(titled->filePath));
    QVERIFY(QFileInfo::exists(untitled->filePath));
    QVERIFY(!databaseKeys(*f.store().storageDirectory()).contains(titled->hashedUrl));
    QCOMPARE(f.lessonTexts().size(), 1);
    QVERIFY(f.lessonTexts()[0].startsWith(QString::fromUtf8("تمرین.mp3")));
    // The page hears of it through an event of its own (its effect in a real
    // page is in downloads_page_test), never as a failed download.
    QCOMPARE(f.page.scripts, QStringList{downloadRemovedScript("https://cdn.example.com/c/1/intro.mp4")});
    QVERIFY(f.window->findChild<QLabel *>("downloadsNotice")->isHidden());

    // Removing the last one leaves the empty state; Escape closes.
    QTest::keyClick(f.window->lessonList(), Qt::Key_Delete);
    QVERIFY(shown.wait(10000));
    QCOMPARE(f.shownBody()->objectName(), QString("downloadsEmpty"));
    // Only the record whose file had gone before is left, for maintenance.
    QCOMPARE(databaseKeys(*f.store().storageDirectory()), QStringList{gone->hashedUrl});
    QTest::keyClick(f.window.get(), Qt::Key_Escape);
    QVERIFY(!f.window->isVisible());
}

void DownloadsWindowTest::emptyAndUnreadableStates_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("shown");
    QTest::newRow("nothing stored") << "empty" << "downloadsEmpty";
    QTest::newRow("support directory is a file") << "file" << "downloadsProblem";
    QTest::newRow("database cannot be read") << "bad database" << "downloadsProblem";
}

void DownloadsWindowTest::emptyAndUnreadableStates() {
    QFETCH(QString, kind);
    QFETCH(QString, shown);
    QTemporaryDir parent;
    QString root = parent.path();
    if (kind == "file") {
        root = parent.filePath("support");
        QVERIFY(writeFile(root, "not a directory"));
    } else if (kind == "bad database") {
        QVERIFY(writeFile(parent.filePath(".pexal_downloads_db.json"), "{broken"));
    }
    Fixture f(root);
    QVERIFY(f.open());
    QCOMPARE(f.shownBody()->objectName(), shown);
    QVERIFY(!f.window->findChild<QPushButton *>("downloadsPlay")->isEnabled());
    QVERIFY(!f.window->findChild<QPushButton *>("downloadsRemove")->isEnabled());
    QVERIFY(!f.window->findChild<QPushButton *>("downloadsShowInFolder")->isEnabled());
    if (shown == "downloadsProblem")
        QVERIFY(!f.window->findChild<QLabel *>("downloadsProblem")->text().isEmpty());
}

// A removal that could not change the database or delete the file leaves the
// lesson as it was, says so, and tells the page nothing.
void DownloadsWindowTest::failedRemovalIsShownAsFailed_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("database cannot be written") << "database";
    QTest::newRow("file cannot be deleted") << "file";
}

void DownloadsWindowTest::failedRemovalIsShownAsFailed() {
    QFETCH(QString, fault);
    Fixture f;
    const auto lesson = storeLesson(f.store(), "https://cdn.example.com/c/2/a.mp4", "lesson", "A", dey1st1405);
    QVERIFY(lesson);
    QVERIFY(f.open());
    const QByteArray database = readFile(*f.store().storageDirectory() + "/.pexal_downloads_db.json");
    f.page.scripts.clear();
    QSignalSpy shown(f.window.get(), &DownloadsWindow::listingShown);
    f.window->lessonList()->setFocus();
    {
        // A file size limit fails the database's write as a full disk would,
        // and an immutable file cannot be deleted: both bind root too.
        const FaultScope faults(fault == "database" ? FaultScope::FullDisk : FaultScope::Immutable, lesson->filePath);
        if (!faults.active)
            QSKIP("This file system cannot make a file immutable");
        QTest::keyClick(f.window->lessonList(), Qt::Key_Delete);
        QVERIFY(shown.wait(10000));
    }
    QCOMPARE(f.lessonTexts().size(), 1);
    QVERIFY(QFileInfo::exists(lesson->filePath));
    QCOMPARE(databaseKeys(*f.store().storageDirectory()), QStringList{lesson->hashedUrl});
    QCOMPARE(readFile(*f.store().storageDirectory() + "/.pexal_downloads_db.json"), database);
    auto *notice = f.window->findChild<QLabel *>("downloadsNotice");
    QVERIFY(!notice->isHidden());
    QCOMPARE(notice->text(), QString::fromUtf8("حذف درس انجام نشد. دوباره امتحان کنید."));
    QCOMPARE(f.page.scripts, QStringList{});

    // Tried again once the fault is gone, it is removed and the notice goes.
    QTest::keyClick(f.window->lessonList(), Qt::Key_Delete);
    QVERIFY(shown.wait(10000));
    QVERIFY(!QFileInfo::exists(lesson->filePath));
    QVERIFY(notice->isHidden());
    QCOMPARE(f.page.scripts.size(), 1);
}

// The page names its lessons: whatever markup a title holds is shown as
// text, in the list and in its tooltip.
void DownloadsWindowTest::titlesArePlainText() {
    Fixture f;
    const QString title = QString::fromUtf8("<img src=\"file:///etc/hostname\"><b>درس</b> & <a href=\"x\">بعدی</a>");
    QVERIFY(storeLesson(f.store(), "https://cdn.example.com/c/3/a.mp4", "x", title, dey1st1405));
    QVERIFY(f.open());
    QListWidgetItem *item = f.window->lessonList()->item(0);
    QVERIFY(item->text().startsWith(title + '\n'));
    // What a tooltip shows: rich text when Qt takes it for such, else the text.
    const QString tip = item->toolTip();
    QTextDocument shownTip;
    if (Qt::mightBeRichText(tip))
        shownTip.setHtml(tip);
    else
        shownTip.setPlainText(tip);
    QCOMPARE(shownTip.toPlainText(), title);
}

void DownloadsWindowTest::playsAndShowsFolderOfSelectedLesson() {
    auto opener = std::make_shared<FakeUrlOpener>();
    services().urlOpener = opener;
    Fixture f;
    const auto first = storeLesson(f.store(), "https://cdn.example.com/a.mp4", "x", "A", dey1st1405);
    const auto second = storeLesson(f.store(), "https://cdn.example.com/b.mp4", "y", "B", dey1st1405 + 1000);
    QVERIFY(first && second);
    QVERIFY(f.open());
    QSignalSpy play(f.window.get(), &DownloadsWindow::playRequested);
    // Enter, a double click and the button play the selected lesson.
    f.window->lessonList()->setFocus();
    QTest::keyClick(f.window->lessonList(), Qt::Key_Down);
    QTest::keyClick(f.window->lessonList(), Qt::Key_Return);
    QListWidget *list = f.window->lessonList();
    const QRect firstRow = list->visualItemRect(list->item(0));
    // A double click as the mouse makes it: a click, then the second press.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, firstRow.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, firstRow.center());
    f.window->findChild<QPushButton *>("downloadsPlay")->click();
    QCOMPARE(play.size(), 3);
    QCOMPARE(play.at(0).first().toString(), first->hashedUrl);
    QCOMPARE(play.at(1).first().toString(), second->hashedUrl);
    QCOMPARE(play.at(2).first().toString(), second->hashedUrl);
    QVERIFY(opener->opened.isEmpty());
    f.window->findChild<QPushButton *>("downloadsShowInFolder")->click();
    QCOMPARE(opener->opened, (QList<QUrl>{QUrl::fromLocalFile(QFileInfo(second->filePath).absolutePath())}));
}

void DownloadsWindowTest::transfersShowLiveProgress() {
    LoopbackHttpServer server;
    QVERIFY(server.listen());
    constexpr qint64 total = 48 * 4096;
    server.route("/lesson.mp4", LoopbackResponse::slowBody(total, 4096, 40));
    Timing timing;
    timing.downloadProgressInterval = std::chrono::milliseconds(100);
    Fixture f;
    f.downloads = std::make_unique<HomeDownloads>(std::optional<QString>(f.support.path()),
                                                  [&f] { return &f.page; }, timing);
    f.catalog = std::make_unique<DownloadsCatalog>(f.downloads.get());
    QVERIFY(f.open());
    QVERIFY(f.window->transferArea()->isHidden());

    std::optional<bool> stored;
    auto waiter = [](QCoro::Task<bool> task, std::optional<bool> *out) -> QCoro::Task<> {
        out->emplace(co_await std::move(task));
    }(f.downloads->transfer()->download(server.url("/lesson.mp4").toString(), QString::fromUtf8("درس زنده")),
      &stored);
    // One progress bar per transfer, named by its lesson, its value the share received.
    QTRY_VERIFY_WITH_TIMEOUT(f.window->transferBars().size() == 1 &&
                                 f.window->transferBars()[0]->accessibleDescription().contains(QString::fromUtf8("٪")) &&
                                 f.window->transferBars()[0]->value() > 0,
                             10000);
    QVERIFY(f.window->transferArea()->isVisible());
    QCOMPARE(f.window->transferBars()[0]->accessibleName(), QString::fromUtf8("درس زنده"));
    // When it ends, it moves to the stored lessons.
    QTRY_VERIFY_WITH_TIMEOUT(stored.has_value(), 15000);
    QVERIFY(*stored);
    QTRY_VERIFY_WITH_TIMEOUT(f.lessonTexts().size() == 1, 10000);
    QVERIFY(f.lessonTexts()[0].startsWith(QString::fromUtf8("درس زنده")));
    QVERIFY(f.window->transferArea()->isHidden());
}

void DownloadsWindowTest::lightAndDarkPictures() {
    const QString directory = qEnvironmentVariable("PEXAL_SCREENSHOT_DIR");
    for (const bool dark : {false, true}) {
        Fixture f;
        QVERIFY(storeLesson(f.store(), "https://cdn.example.com/c/1/intro.mp4", QByteArray(3 * 1024 * 1024, 'a'),
                            QString::fromUtf8("درس اول: آشنایی با ساختار دوره"), dey1st1405));
        QVERIFY(storeLesson(f.store(), "https://cdn.example.com/c/1/lesson-2.mp3", QByteArray(700 * 1024, 'b'),
                            QString(), dey1st1405 + 86400000));
        const AppTheme theme = dark ? darkTheme() : lightTheme();
        QVERIFY(f.open(theme));
        // The theme's own colours reach the window.
        QCOMPARE(f.window->palette().color(QPalette::Window), theme.surface);
        const QImage picture = f.window->grab().toImage();
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.pixelColor(4, 4).lightness() < 128, dark);
        if (!directory.isEmpty())
            picture.save(directory + (dark ? "/downloads-window-dark.png" : "/downloads-window-light.png"));
    }
}

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    DownloadsWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "downloads_window_test.moc"
