// The native screens: about dialog, start-up failure screen and the themes
// that follow the OS appearance. Set PEXAL_SCREENSHOT_DIR to keep a picture
// of each screen in light and dark.

#include "app/common/timing.h"
#include "app/ui/components/app_about_dialog.h"
#include "app/ui/components/progress_ring.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/splash_page.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "app/ui/startup_failure_app.h"
#include "app/ui/theme/app_theme.h"
#include "app/ui/theme/theme_controller.h"
#include "pexal/build_config.h"
#include "runtime/platform_services.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace pexal;
using namespace std::chrono_literals;

namespace {

// Saves a grab of the widget as NAME.png in PEXAL_SCREENSHOT_DIR. When the variable is unset or
// empty, nothing is written and the test runs the same way. The result of save is not checked.
void keepScreenshot(QWidget *widget, const QString &name) {
    const QString dir = qEnvironmentVariable("PEXAL_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    widget->grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

} // namespace

// m_appearance is the same object that is registered in services(), so a test can switch the
// appearance that every themed widget reads.
class NativeScreensTest final : public QObject {
    Q_OBJECT

    std::shared_ptr<pexal::test::FakeAppearance> m_appearance;

private Q_SLOTS:
    // Runs before each test: it clears the registry so services set by one test do not carry into
    // the next, then installs a fresh fake appearance. cleanup clears the registry again after
    // each test.
    void init() {
        m_appearance = std::make_shared<pexal::test::FakeAppearance>();
        services().clear();
        services().appearance = m_appearance;
    }
    void cleanup() { services().clear(); }

    void aboutDialogShowsVersionAndOpensTheWebsite_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("dark");
        QTest::newRow("with build number, light") << "1.4.0 (87)" << false;
        QTest::newRow("bare version, dark") << "1.4.0" << true;
    }
    void aboutDialogShowsVersionAndOpensTheWebsite() {
        QFETCH(QString, version);
        QFETCH(bool, dark);
        int opened = 0;
        // The layout direction is set on the application, so it stays right to left for later
        // tests in this process.
        QApplication::setLayoutDirection(Qt::RightToLeft);
        AppAboutDialog dialog(version, [&] { ++opened; }, dark ? darkTheme() : lightTheme());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("aboutName"))->text(), QStringLiteral("Pexal"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("aboutVersion"))->text(), QStringLiteral("Version ") + version);
        // The icon is drawn (88 by 88) above the name, not a widget of its own.
        const QLabel *nameLabel = dialog.findChild<QLabel *>(QStringLiteral("aboutName"));
        const QImage picture = dialog.grab().toImage();
        // The icon's centre lies 16 px plus half of 88 px (44) above the name label's top edge, at
        // its horizontal middle; for a 200 px wide label that is (100, -60) in label coordinates.
        // The point is scaled by devicePixelRatio because the grabbed image is in device pixels,
        // and a pixel that differs from the surface colour shows something is drawn there.
        const QPoint iconCentre = nameLabel->mapTo(&dialog, QPoint(nameLabel->width() / 2, -16 - 44));
        QVERIFY(picture.pixelColor(iconCentre * picture.devicePixelRatio()) !=
                (dark ? darkTheme() : lightTheme()).surface);
        // Exactly two labels, which is how the test shows the icon is not a QLabel.
        QVERIFY(dialog.findChildren<QLabel *>().size() == 2); // the name and the version
        auto *link = dialog.findChild<QPushButton *>(QStringLiteral("aboutWebsite"));
        QCOMPARE(link->text(), QString::fromUtf8(build::websiteLabel));
        keepScreenshot(&dialog, dark ? QStringLiteral("about-dark") : QStringLiteral("about-light"));

        // The website button calls the callback once and leaves the dialog open; Close then hides
        // it.
        link->click();
        QCOMPARE(opened, 1);
        QVERIFY(dialog.isVisible());
        auto *close = dialog.findChild<QPushButton *>(QStringLiteral("aboutClose"));
        QCOMPARE(close->text(), QStringLiteral("Close"));
        close->click();
        QVERIFY(!dialog.isVisible());
    }

    void failureScreenShowsSelectableLogLocation() {
        // The appearance is set to light before the screen is built, so the first picture is
        // light.
        m_appearance->dark = false;
        StartupFailureApp screen(QStringLiteral("debug console"));
        screen.resize(720, 480);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QCOMPARE(screen.findChild<QLabel *>(QStringLiteral("failureTitle"))->text(),
                 QStringLiteral("برنامه نتوانست راهاندازی شود"));
        QCOMPARE(screen.findChild<QLabel *>(QStringLiteral("failureExplanation"))->text(),
                 QStringLiteral("برای بررسی مشکل، فایل گزارش زیر را ارسال کنید:"));
        const QLabel *location = screen.findChild<QLabel *>(QStringLiteral("failureLogLocation"));
        QCOMPARE(location->text(), QStringLiteral("debug console"));
        QVERIFY(location->textInteractionFlags() & Qt::TextSelectableByMouse);
        // No buttons at all, so there is nothing to retry with.
        QVERIFY(screen.findChildren<QPushButton *>().isEmpty()); // no retry
        keepScreenshot(&screen, QStringLiteral("failure-light"));

        // The OS switching to dark carries the screen along.
        m_appearance->set(true);
        // QTRY_COMPARE polls while running the event loop, because the switch to dark reaches the
        // palette through it and not at once.
        QTRY_COMPARE(screen.palette().color(QPalette::Window), darkTheme().surface);
        keepScreenshot(&screen, QStringLiteral("failure-dark"));
    }

    // The splash shows only a progress ring, then hands the gathered values
    // and this platform's constants to the home page.
    void splashHandsItsValuesToTheHomePage() {
        auto device = std::make_shared<pexal::test::FakeDeviceInfo>();
        device->raw = QStringLiteral("machine-1");
        services().deviceInfo = device;
        services().packageInfo = std::make_shared<pexal::test::FakePackageInfo>();
        services().secureStore = std::make_shared<pexal::test::FakeSecureStore>();
        // opened is kept across both passes, so the checks after the loop read whichever pass
        // assigned it last.
        std::optional<HomePageInputs> opened;
        for (bool dark : {false, true}) {
            const AppTheme theme = dark ? darkTheme() : lightTheme();
            QWidget frame;
            frame.setObjectName(QStringLiteral("pexalScreen"));
            frame.setAttribute(Qt::WA_StyledBackground);
            frame.setPalette(paletteFor(theme));
            frame.setStyleSheet(styleSheetFor(theme));
            frame.resize(480, 360);
            // The splash is a child of frame, so it is deleted with frame at the end of each pass.
            auto *splash = new SplashPage([&](const HomePageInputs &inputs) { opened = inputs; }, Timing(), &frame);
            splash->setAccentColor(theme.accent);
            splash->resize(frame.size());
            frame.show();
            QVERIFY(QTest::qWaitForWindowExposed(&frame));
            QCOMPARE(splash->findChildren<ProgressRing *>().size(), 1);
            QVERIFY(splash->findChildren<QLabel *>().isEmpty());
            QVERIFY(splash->findChildren<QPushButton *>().isEmpty());
            QTest::qWait(300); // let the ring turn a little for the picture
            keepScreenshot(&frame, dark ? QStringLiteral("splash-dark") : QStringLiteral("splash-light"));
            QTRY_VERIFY(opened.has_value());
        }
        // These expected values come from the fakes registered above and from this platform; the
        // only check on deviceId is its v2_ prefix.
        QCOMPARE(opened->deviceType, QStringLiteral("desktop"));
        QCOMPARE(opened->platform, QStringLiteral("linux"));
        QCOMPARE(opened->appVersion, QStringLiteral("2.3.4"));
        QCOMPARE(opened->deviceName, QStringLiteral("Lesson Laptop"));
        QVERIFY(opened->deviceId.startsWith(QStringLiteral("v2_")));
        QCOMPARE(opened->osVersion, device->osVersion());
    }

    // The home page, whose web engine holds the UI thread while it starts,
    // comes only after the splash's first frame; a splash that is never drawn
    // (a hidden window) gives way once its limit has passed.
    void homePageWaitsForTheSplashsFirstFrame_data() {
        QTest::addColumn<bool>("shown");
        QTest::newRow("window shown") << true;
        QTest::newRow("window hidden") << false;
    }
    void homePageWaitsForTheSplashsFirstFrame() {
        QFETCH(bool, shown);
        services().deviceInfo = std::make_shared<pexal::test::FakeDeviceInfo>();
        services().packageInfo = std::make_shared<pexal::test::FakePackageInfo>();
        services().secureStore = std::make_shared<pexal::test::FakeSecureStore>();
        // ManualScheduler's timers fire only when advance is called, so the 150 ms limit can be
        // stepped through exactly.
        pexal::test::ManualScheduler clock;
        Timing timing;
        timing.splashFirstFrameLimit = 150ms;
        QWidget frame;
        frame.resize(320, 240);
        int opened = 0;
        bool drawnWhenOpened = false;
        SplashPage *splash = nullptr;
        // splash is declared first as null so the callback can capture it by reference; it is
        // assigned before the callback reads it.
        splash = new SplashPage(
            [&](const HomePageInputs &) {
                ++opened;
                drawnWhenOpened = splash->hasBeenDrawn();
            },
            timing, &frame, clock);
        if (shown) {
            frame.show();
            QVERIFY(QTest::qWaitForWindowExposed(&frame));
            QTRY_COMPARE(opened, 1);
            QVERIFY(drawnWhenOpened);
            // With the window shown, the home page opens after the first paint, and no pending
            // timer means the limit was cancelled.
            QCOMPARE(clock.pending(), 0); // the limit was let go
        } else {
            // The values are gathered; the limit now stands between them and
            // the home page.
            QTRY_COMPARE(clock.pending(), 1);
            QCOMPARE(clock.nextDelay(), std::optional(timing.splashFirstFrameLimit));
            // At 149 ms nothing opens, and one more millisecond opens it, so the home page opens
            // exactly when the full limit has passed.
            clock.advance(timing.splashFirstFrameLimit - 1ms);
            QCOMPARE(opened, 0);
            clock.advance(1ms);
            QCOMPARE(opened, 1);
            QVERIFY(!drawnWhenOpened);
        }
        // After further events it is still 1, so neither a late paint nor the timer opens the home
        // page a second time.
        QCoreApplication::processEvents();
        QCOMPARE(opened, 1); // once
    }

    // A change of appearance moves through in-between colours and ends on the
    // target theme after the transition.
    void themeFollowsAppearanceWithATransition() {
        // The fresh fake appearance from init reports light, so the controller starts on the light
        // theme; 120ms is the transition length.
        ThemeController themes(lightTheme(), darkTheme(), 120ms);
        QCOMPARE(themes.current().surface, lightTheme().surface);
        QSignalSpy frames(&themes, &ThemeController::themeChanged);
        QSignalSpy brightness(&themes, &ThemeController::brightnessChanged);
        m_appearance->set(true);
        // brightnessChanged is emitted once, right away on set, while themeChanged frames keep
        // arriving over the transition.
        QCOMPARE(brightness.count(), 1);
        QTRY_COMPARE(themes.current().surface, darkTheme().surface);
        QVERIFY2(frames.count() >= 2, "expected in-between frames before the final theme");
        const QColor middle = frames.first().first().value<AppTheme>().surface;
        // The first frame is a blend: either its surface already differs from light, or more
        // frames follow before the final one.
        QVERIFY(middle != lightTheme().surface || frames.count() > 2);
        // Same appearance again: nothing to do.
        m_appearance->set(true);
        // Setting the same appearance again emits no new brightness signal.
        QCOMPARE(brightness.count(), 1);
    }
};

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // The application font is set before any test runs, as the screen host does.
    app.setFont(appFont());
    NativeScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "native_screens_test.moc"
