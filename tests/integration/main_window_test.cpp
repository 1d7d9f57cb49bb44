// The host window under Xvfb with a real window manager (openbox): saved
// frame, maximized and full-screen state across runs, the reload key on real
// key events, and the host end of the host channel.

#include "app/lessons/lesson_library.h"
#include "host/host_key_rules.h"
#include "host/main_window.h"
#include "host/window_frame.h"
#include "runtime/binary_messenger.h"
#include "runtime/method_channel.h"
#include "runtime/platform_services.h"
#include "tests/support/coro_test.h"

#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace pexal;
using pexal::test::CoroResult;

namespace {

// Records the key presses that reach the page side of the window.
class KeyRecorder final : public QWidget {
public:
    // StrongFocus lets setFocus give this widget keyboard focus, so key events typed into the
    // window reach it.
    KeyRecorder() { setFocusPolicy(Qt::StrongFocus); }
    // Key and modifiers of every press, in order of arrival. This includes presses of modifier
    // keys themselves when they are typed through the window system.
    QList<QPair<int, Qt::KeyboardModifiers>> presses;
    // Presses of `key` itself; typing a combination also presses its modifier keys.
    int keyPresses(int key) const {
        int n = 0;
        for (const auto &press : presses)
            n += press.first == key;
        return n;
    }

protected:
    void keyPressEvent(QKeyEvent *event) override { presses.append({event->key(), event->modifiers()}); }
};

// The application's end of the host channel, counting what the host sends.
struct AppEnd {
    // ends is declared before channel, so the pair exists before the channel is built on ends.app.
    // The window under test gets ends.host.
    AppEnd() : ends(BinaryMessenger::createPair()), channel(QStringLiteral("ir.pexal.desktop/deep_link"), ends.app) {
        // Records each method name and answers success(true), so every call the host makes
        // succeeds and can be counted.
        channel.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<MethodResult> {
            received.append(call.method);
            co_return MethodResult::success(true);
        });
    }
    BinaryMessenger::Pair ends;
    MethodChannel channel;
    QStringList received;
};

// Gives the window manager time to apply geometry and state changes, which it does asynchronously.
void settle(int ms = 300) {
    QTest::qWait(ms);
}

// 1280x800, bounded by 90% of the available screen area. On a 1280x1024 available area, 90% is
// 1152x922 (921.6 rounded), so the result is 1152x800.
QRect defaultFrameSize() {
    QSize size(1280, 800);
    size = size.boundedTo(QGuiApplication::primaryScreen()->availableSize() * 0.9);
    return QRect(QPoint(), size);
}

} // namespace

class MainWindowTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "needs an X server (Xvfb)");
        // Together with the organisation and application names, this fixes the settings store that
        // init clears before each test.
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("PexalTest"));
        QCoreApplication::setApplicationName(QStringLiteral("MainWindowTest"));
        // A real window manager decides placement, maximizing and full screen.
        const QString marker = m_dir.filePath(QStringLiteral("wm-ready"));
        // openbox runs the --startup command once it is up, and touching the marker file signals
        // that it is ready.
        m_windowManager.start(QStringLiteral("openbox"),
                              {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                               QStringLiteral("touch ") + marker});
        QVERIFY2(m_windowManager.waitForStarted(5000), "openbox is not installed (scripts/setup installs it)");
        // Waits for the marker, or for openbox to exit.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker) || m_windowManager.state() == QProcess::NotRunning, 10000);
        // Exited at once: another window manager already runs on this display, which serves as well.
    }
    void cleanupTestCase() {
        // Only an openbox started by this test and still running is stopped.
        if (m_windowManager.state() != QProcess::NotRunning) {
            m_windowManager.terminate();
            m_windowManager.waitForFinished(5000);
        }
    }
    // Each test starts with empty settings, so a frame saved by one test never feeds the next.
    void init() { QSettings().clear(); }

    void isUsableWindowFrame_data() {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<bool>("usable");
        const QRect screen(0, 0, 1280, 1024);
        QTest::newRow("399 wide") << QRect(10, 10, 399, 800) << false;
        QTest::newRow("299 high") << QRect(10, 10, 800, 299) << false;
        QTest::newRow("400 by 300 on screen") << QRect(10, 10, 400, 300) << true;
        // Overlaps the 1280x1024 screen by 80x124 pixels, which is enough to be usable.
        QTest::newRow("partly on screen") << QRect(1200, 900, 800, 600) << true;
        QTest::newRow("on a screen that is gone") << QRect(3000, 100, 800, 600) << false;
        // x = 1280 is the first column past the screen's right edge (1279), so there is no
        // overlap.
        QTest::newRow("just touching the edge") << QRect(1280, 0, 800, 600) << false;
        Q_UNUSED(screen);
    }
    void isUsableWindowFrame() {
        QFETCH(QRect, frame);
        QFETCH(bool, usable);
        QCOMPARE(pexal::isUsableWindowFrame(frame, {QRect(0, 0, 1280, 1024)}), usable);
    }

    void frameText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("frame"); // null: not a frame
        QTest::newRow("written form") << "{{100, 120}, {800, 600}}" << QRect(100, 120, 800, 600);
        QTest::newRow("negative origin") << "{{-20, -5}, {640, 480}}" << QRect(-20, -5, 640, 480);
        // Values are rounded: 10.4 gives 10, 20.6 gives 21, 800.5 gives 801.
        QTest::newRow("fractions round") << "{{10.4, 20.6}, {800.5, 600}}" << QRect(10, 21, 801, 600);
        QTest::newRow("spacing") << " { {1,2} , {500,400} } " << QRect(1, 2, 500, 400);
        QTest::newRow("missing size") << "{{100, 120}}" << QRect();
        QTest::newRow("negative size") << "{{0, 0}, {-800, 600}}" << QRect();
        QTest::newRow("words") << "wide and tall" << QRect();
        // 1e12 does not fit a QRect's int width, so the text is refused.
        QTest::newRow("huge") << "{{0, 0}, {1e12, 600}}" << QRect();
    }
    void frameText() {
        QFETCH(QString, text);
        QFETCH(QRect, frame);
        const std::optional<QRect> parsed = parseWindowFrameText(text);
        QCOMPARE(parsed.value_or(QRect()), frame);
        // Writing a parsed frame and parsing it again must give the same rect.
        if (parsed)
            QCOMPARE(parseWindowFrameText(windowFrameText(*parsed)), parsed);
    }

    // What a later run makes of the saved frame.
    void restoresASavedFrame_data() {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QRect>("expected"); // null: the window's own default size
        QTest::newRow("usable frame") << "{{120, 90}, {700, 500}}" << QRect(120, 90, 700, 500);
        QTest::newRow("smallest usable") << "{{60, 40}, {400, 300}}" << QRect(60, 40, 400, 300);
        QTest::newRow("too narrow") << "{{60, 40}, {399, 800}}" << QRect();
        QTest::newRow("on a screen that is gone") << "{{4000, 200}, {800, 600}}" << QRect();
        QTest::newRow("unreadable") << "{{60, 40}, {wide, 800}}" << QRect();
    }
    void restoresASavedFrame() {
        QFETCH(QString, saved);
        QFETCH(QRect, expected);
        // Stored before the window is built, so the constructor can read it.
        QSettings().setValue(MainWindow::savedWindowFrameKey, saved);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle();
        if (expected.isNull()) {
            // A refused frame gives the default size, placed anywhere the window manager likes, as
            // long as it overlaps the screen.
            QCOMPARE(window.size(), defaultFrameSize().size());
            QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().intersects(window.geometry()));
        } else {
            QCOMPARE(window.geometry(), expected);
        }
    }

    // The last windowed frame survives a restart. Maximized or full screen at
    // the end of a run: the flag is stored and the frame stays the last
    // windowed one, so the next run restores that frame and then maximizes or
    // enters full screen again.
    void frameAndStateSurviveARestart_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QRect>("frame");
        QTest::newRow("windowed") << "windowed" << QRect(150, 110, 820, 560);
        QTest::newRow("maximized") << "maximized" << QRect(130, 100, 760, 540);
        QTest::newRow("full screen") << "full screen" << QRect(130, 100, 760, 540);
    }
    void frameAndStateSurviveARestart() {
        QFETCH(QString, state);
        QFETCH(QRect, frame);
        const bool windowed = state == QLatin1String("windowed");
        const bool fullscreen = state == QLatin1String("full screen");
        {
            MainWindow window;
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            settle();
            // QTRY waits until the window manager has applied the frame, so the frame saved on
            // close is this one.
            window.setGeometry(frame);
            QTRY_COMPARE(window.geometry(), frame);
            if (!windowed) {
                if (fullscreen)
                    window.showFullScreen();
                else
                    window.showMaximized();
                QTRY_VERIFY(fullscreen ? window.isFullScreen() : window.isMaximized());
                // Waits until the window has actually grown, so the state change has happened
                // before close saves anything.
                QTRY_VERIFY(window.geometry().width() > frame.width());
            }
            // The window is destroyed at the end of the block, before the settings are read.
            window.close();
        }
        QSettings settings;
        if (!windowed) {
            QCOMPARE(settings.value(MainWindow::savedWindowFullscreenKey).toBool(), fullscreen);
            // Exactly one of the two flags is stored, matching the state at close.
            QCOMPARE(settings.value(MainWindow::savedWindowZoomedKey).toBool(), !fullscreen);
        }
        // Even when the window is maximized or full screen, the stored frame is the last windowed
        // one.
        QCOMPARE(settings.value(MainWindow::savedWindowFrameKey).toString(), windowFrameText(frame));

        MainWindow next;
        next.show();
        QVERIFY(QTest::qWaitForWindowExposed(&next));
        if (windowed) {
            settle();
            QCOMPARE(next.geometry(), frame);
            return;
        }
        QTRY_VERIFY(fullscreen ? next.isFullScreen() : next.isMaximized());
        // Leaving the restored state must bring back the saved windowed frame.
        next.showNormal();
        QTRY_COMPARE(next.geometry(), frame);
    }

    void fullScreenWinsOverMaximized() {
        QSettings settings;
        settings.setValue(MainWindow::savedWindowFrameKey, QStringLiteral("{{100, 100}, {700, 500}}"));
        settings.setValue(MainWindow::savedWindowZoomedKey, true);
        // Both flags are set, and full screen must win.
        settings.setValue(MainWindow::savedWindowFullscreenKey, true);
        MainWindow window;
        window.show();
        QTRY_VERIFY(window.isFullScreen());
        // Checked again after a pause, so a maximize applied later cannot take its place.
        settle();
        QVERIFY(window.isFullScreen());
    }

    // Every rule of the host's key table, and the near misses that must reach
    // the page: other modifiers, Caps Lock, the bare key.
    void reloadKey_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("capsLock");
        QTest::addColumn<QString>("sent"); // empty: the page gets the key
        for (const HostKeyRule &rule : hostKeyRules) {
            const QString method = rule.method;
            // For a rule of R with Control, the rows are named "Ctrl+R", "Ctrl+R with Shift", and
            // so on.
            const QByteArray name = QKeySequence(rule.key | rule.modifiers).toString().toLatin1();
            QTest::newRow(name) << rule.key << rule.modifiers << false << method;
            // Matching is exact: any extra modifier, Caps Lock, or the bare key must reach the
            // page instead of calling the host method.
            QTest::newRow(name + " with Shift") << rule.key << (rule.modifiers | Qt::ShiftModifier) << false << "";
            QTest::newRow(name + " with Alt") << rule.key << (rule.modifiers | Qt::AltModifier) << false << "";
            QTest::newRow(name + " with Meta") << rule.key << (rule.modifiers | Qt::MetaModifier) << false << "";
            QTest::newRow(name + " with Caps Lock") << rule.key << rule.modifiers << true << "";
            QTest::newRow(name + " without modifiers") << rule.key << Qt::KeyboardModifiers() << false << "";
        }
        // A Control combination that this test expects to reach the page.
        QTest::newRow("Ctrl+T") << int(Qt::Key_T) << Qt::KeyboardModifiers(Qt::ControlModifier) << false << "";
    }
    void reloadKey() {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, capsLock);
        QFETCH(QString, sent);
        AppEnd app;
        // The host end is given to the window, so a matched key becomes a method call that AppEnd
        // records.
        MainWindow window(app.ends.host);
        auto *page = new KeyRecorder;
        window.setRootWidget(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        page->setFocus();
        // The native state carries Caps Lock (the X11 Lock bit) and Control.
        const quint32 native = (capsLock ? 0x2 : 0) | (modifiers & Qt::ControlModifier ? 0x4 : 0);
        const QString text = QKeySequence(key).toString().toLower();
        QKeyEvent press(QEvent::KeyPress, key, modifiers, 0, 0, native, text);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, 0, 0, native, text);
        // Sent straight to the page widget, so only an event filter can keep it from the page.
        QApplication::sendEvent(page, &press);
        QApplication::sendEvent(page, &release);
        settle(50);
        if (sent.isEmpty()) {
            // A key that passes through arrives once, unchanged, and sends nothing to the
            // application.
            QCOMPARE(page->presses.size(), 1);
            QCOMPARE(page->presses.first().first, key);
            QCOMPARE(page->presses.first().second, modifiers);
            QVERIFY(app.received.isEmpty());
        } else {
            QVERIFY(page->presses.isEmpty());
            QCOMPARE(app.received, QStringList{sent});
        }
    }

    // Keys typed by the user through the window system, not handed in.
    void reloadKeyFromRealKeyboardEvents() {
        AppEnd app;
        MainWindow window(app.ends.host);
        auto *page = new KeyRecorder;
        window.setRootWidget(page);
        window.show();
        // Keys typed through the window system go to the active window, so exposed is not enough
        // here.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        page->setFocus();
        QTest::keyClick(page, Qt::Key_R, Qt::ControlModifier);
        QTest::keyClick(page, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(page, Qt::Key_R);
        QTRY_COMPARE(app.received, QStringList{QStringLiteral("reloadWebView")});
        // Only the plain Ctrl+R is taken. The Shift combination and the bare R reach the page;
        // keyPresses ignores the modifier key presses that keyClick adds.
        QCOMPARE(page->keyPresses(Qt::Key_R), 2);
    }

    void withoutAChannelTheKeyIsStillSwallowed() {
        // No messenger is given, yet the matched key still never reaches the page.
        MainWindow window;
        auto *page = new KeyRecorder;
        window.setRootWidget(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::keyClick(page, Qt::Key_R, Qt::ControlModifier);
        QCOMPARE(page->keyPresses(Qt::Key_R), 0);
    }

    // The host answers "getInitialLink" and nothing else; a link handed over
    // before the application listens becomes the initial link.
    void hostEndOfTheChannel() {
        auto ends = BinaryMessenger::createPair();
        MainWindow window(ends.host);
        // Set before the application end exists; the host keeps it until asked.
        window.setInitialLink(QStringLiteral("pexal://app/start"));
        MethodChannel app(QStringLiteral("ir.pexal.desktop/deep_link"), ends.app);
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult initial = co_await app.invokeMethod(QStringLiteral("getInitialLink"));
            CO_COMPARE(initial.value(), QVariant(QStringLiteral("pexal://app/start")));
            const MethodResult other = co_await app.invokeMethod(QStringLiteral("openSettings"));
            // Any method other than getInitialLink is answered as not implemented.
            CO_VERIFY(other.isNotImplemented());
            co_return std::nullopt;
        }());
        // A link handed over while no handler is set replaces the initial link instead of being
        // sent.
        window.openHandedOverLink(QStringLiteral("pexal://app/later"));
        settle(50);
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult initial = co_await app.invokeMethod(QStringLiteral("getInitialLink"));
            CO_COMPARE(initial.value(), QVariant(QStringLiteral("pexal://app/later")));
            co_return std::nullopt;
        }());
        // Once the application listens, links go to it as "onDeepLink".
        QStringList links;
        app.setMethodCallHandler([&links](MethodCall call) -> QCoro::Task<MethodResult> {
            if (call.method == QLatin1String("onDeepLink"))
                links.append(call.arguments.toString());
            co_return MethodResult::success();
        });
        window.openHandedOverLink(QStringLiteral("pexal://app/now"));
        // An empty link sends nothing, so only "now" arrives.
        window.openHandedOverLink(std::nullopt);
        QTRY_COMPARE(links, QStringList{QStringLiteral("pexal://app/now")});
    }

    // A launch with --downloads reaches the application's downloads window:
    // a request made before the application listens is taken once when it
    // starts listening, later ones go at once.
    void downloadsRequestsReachTheApplication() {
        auto ends = BinaryMessenger::createPair();
        // The LessonLibrary built below listens through this pair's app end. It is registered here
        // and cleared at the end of the test.
        services().appMessenger = ends.app;
        MainWindow window(ends.host);
        // Made before anything listens; it must be held, not lost.
        window.openDownloads();
        settle(50);
        LessonLibrary library{LessonPlaces{}};
        QSignalSpy asked(&library, &LessonLibrary::downloadsRequested);
        library.listenToHost();
        // The held request is delivered exactly once, when listening starts.
        QTRY_COMPARE(asked.size(), 1);
        window.openDownloads();
        QTRY_COMPARE(asked.size(), 2);
        settle(100);
        // After the pause the count is still 2, so the held request was not delivered a second
        // time.
        QCOMPARE(asked.size(), 2);
        services().clear();
    }

    // Closing ends the program: the window says so, and main() stops App and quits.
    void closingTheWindowAnnouncesIt() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy closed(&window, &MainWindow::closed);
        window.close();
        // Compared at once, without waiting, so the signal must be emitted during close() itself.
        QCOMPARE(closed.size(), 1);
    }

private:
    // Holds the marker file that the window manager touches once it has started.
    QTemporaryDir m_dir;
    QProcess m_windowManager;
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
