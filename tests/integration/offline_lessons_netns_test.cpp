// The way to stored lessons without a connection, as users meet it: the
// whole application (root screen, splash, home page with the real Linux
// connectivity monitor) runs inside a network namespace that has only
// loopback, so it is offline for real; the offline notice's link opens the
// downloads window, "پخش" opens the player, and the lesson plays.
//
// One program, two roles: run plainly, it makes the namespace and runs
// itself inside it (where PEXAL_NETNS_INSIDE is set) and reports how that
// went. Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN); skipped with the
// reason otherwise.

#include "app/lessons/lesson_library.h"
#include "app/ui/components/downloads_window.h"
#include "app/ui/components/home_connection_issue.h"
#include "app/ui/components/lesson_scheme_handler.h"
#include "app/ui/components/lesson_windows.h"
#include "app/ui/components/player_window.h"
#include "app/ui/components/webview_error_page.h"
#include "app/ui/my_app.h"
#include "app/ui/pages/home_page.h"
#include "app/ui/theme/theme_controller.h"
#include "plugins/connectivity/linux_connectivity_monitor.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/test_root_view.h"
#include "tests/support/lesson_fixture.h"

#include <QApplication>
#include <QScreen>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace pexal;
using namespace pexal::test;

namespace {

constexpr int kCommandWaitMs = 10000;
const char insideVariable[] = "PEXAL_NETNS_INSIDE";

QString ip(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(kCommandWaitMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return QStringLiteral("ip %1: %2")
            .arg(arguments.join(u' '), QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return {};
}

} // namespace

// Outside: the namespace and the run inside it.
class OfflineLessonsNetnsTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        m_namespace = QStringLiteral("pexal-lessons-%1").arg(QCoreApplication::applicationPid());
        const QString error = ip({"netns", "add", m_namespace});
        if (!error.isEmpty())
            QSKIP(qPrintable("cannot create a network namespace (needs root): " + error));
        m_created = true;
        QCOMPARE(ip({"-n", m_namespace, "link", "set", "lo", "up"}), QString());
    }
    void cleanupTestCase() {
        if (m_created)
            QCOMPARE(ip({"netns", "delete", m_namespace}), QString());
    }

    void offlineNoticeLeadsToAPlayingLesson() {
        QProcess inside;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(insideVariable), QStringLiteral("1"));
        inside.setProcessEnvironment(environment);
        inside.setProcessChannelMode(QProcess::MergedChannels);
        inside.start(QStringLiteral("ip"), {"netns", "exec", m_namespace, QCoreApplication::applicationFilePath()});
        QVERIFY2(inside.waitForStarted(kCommandWaitMs), qPrintable(inside.errorString()));
        QVERIFY(inside.waitForFinished(180000));
        const QString output = QString::fromUtf8(inside.readAll());
        QVERIFY2(inside.exitStatus() == QProcess::NormalExit && inside.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains("PASS   : OfflineLessonsFlow::offlineNoticeLeadsToAPlayingLesson()"),
                 qPrintable(output));
    }

private:
    QString m_namespace;
    bool m_created = false;
};

// Inside: the application, offline.
class OfflineLessonsFlow final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void offlineNoticeLeadsToAPlayingLesson() {
        // Only loopback here: the kernel monitor says offline.
        auto monitor = std::make_shared<LinuxConnectivityMonitor>(std::nullopt);
        QVERIFY(monitor->start());
        QVERIFY(monitor->currentKinds().isEmpty() || monitor->currentKinds() == QList{ConnectionKind::None});

        QTemporaryDir dir;
        const QString support = dir.filePath("support");
        QCOMPARE(encodeLesson(dir.filePath("lesson.mp4"), LessonMedia::Video, 20), QString());
        {
            auto store = DownloadStore::forDirectory(support);
            QVERIFY(storeLesson(*store, "https://cdn.example.com/c/3/offline.mp4", dir.filePath("lesson.mp4"),
                                QStringLiteral("درس سوم: بدون اینترنت")));
        }
        auto root = std::make_shared<TestRootView>();
        services().rootView = root;
        services().connectivity = monitor;
        services().secureStore = std::make_shared<FakeSecureStore>();
        services().deviceInfo = std::make_shared<FakeDeviceInfo>();
        services().packageInfo = std::make_shared<FakePackageInfo>();
        services().paths = std::make_shared<FakePaths>(support);

        // Nothing answers on loopback either: the app's own page cannot load.
        auto *app = new MyApp(QStringLiteral("http://127.0.0.1:9/"));
        root->setRootWidget(app);
        HomePage *home = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((home = qobject_cast<HomePage *>(app->currentScreen())), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(home->state()->isOffline(), 10000);
        // The notice's widgets are made when it is first called for.
        QTRY_VERIFY_WITH_TIMEOUT(home->connectionIssue(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(home->connectionIssue()->currentPage(), ConnectionIssuePage::Offline, 10000);
        auto *link = home->connectionIssue()->findChild<QPushButton *>("webview-lessons-link");
        QVERIFY(link);
        QTRY_VERIFY_WITH_TIMEOUT(link->isVisible(), 10000);

        // The notice as drawn, light and dark, when pictures are asked for.
        if (const QString pictures = qEnvironmentVariable("PEXAL_SCREENSHOT_DIR"); !pictures.isEmpty()) {
            for (const bool dark : {false, true}) {
                app->themes()->setDark(dark);
                QTest::qWait(600);
                QWidget *window = root->window();
                QGuiApplication::primaryScreen()
                    ->grabWindow(0, window->x(), window->y(), window->width(), window->height())
                    .save(QStringLiteral("%1/offline-notice-link-%2.png").arg(pictures, dark ? "dark" : "light"));
            }
            app->themes()->setDark(false);
        }

        QTest::mouseClick(link, Qt::LeftButton);
        DownloadsWindow *downloads = app->lessonWindows()->downloadsWindow();
        QVERIFY(downloads);
        QTRY_VERIFY(downloads->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(downloads->lessonList()->count(), 1, 10000);

        QTest::mouseClick(downloads->findChild<QPushButton *>("downloadsPlay"), Qt::LeftButton);
        PlayerWindow *player = app->lessonWindows()->playerWindow();
        QVERIFY(player);
        QSignalSpy firstFrame(player, &PlayerWindow::firstFrameShown);
        QVERIFY(firstFrame.wait(60000));
        const auto position = [player] {
            return evaluateNow(player->page(), "document.getElementById('media').currentTime").toDouble();
        };
        const double start = position();
        QTRY_VERIFY_WITH_TIMEOUT(position() > start + 0.5, 15000);
        QVERIFY(home->state()->isOffline());
        services().clear();
    }
};

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsSet(insideVariable)) {
        pexal::test::FreshEngineHome home;
        registerLessonUrlScheme();
        QApplication app(argc, argv);
        OfflineLessonsFlow flow;
        return QTest::qExec(&flow, argc, argv);
    }
    QCoreApplication app(argc, argv);
    OfflineLessonsNetnsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "offline_lessons_netns_test.moc"
