// Shows one native screen in a window of its own, for the accessibility walk
// that atspi_screens_test.py makes from outside this process.
//
//   native_screen_host SCREEN light|dark
//
// SCREEN: splash, failure, about, permission, offline, vpn, notloaded, graphics,
// downloads, or live (a stand-in for the web view; the offline notice comes
// over it on the line "show" on standard input and goes on "hide").
// The host writes "ready" when the screen is up, "action" when a page's
// button ran, "closed" when the screen's window closed, and, on the line
// "fit", one "clipped NAME" line per label or button whose text does not fit,
// then "fit done".

#include "app/ui/components/app_about_dialog.h"
#include "app/ui/components/downloads_window.h"
#include "app/ui/components/home_connection_issue.h"
#include "app/ui/components/permission_dialog.h"
#include "app/ui/pages/home/connection_issue_choice.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/downloads_catalog.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "app/ui/pages/splash_page.h"
#include "app/ui/startup_failure_app.h"
#include "app/ui/theme/app_theme.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/platform_services.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/unit/download_fixtures.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStackedLayout>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVBoxLayout>

#include <cstdio>
#include <iostream>

using namespace pexal;
using namespace std::chrono_literals;

namespace {

// Writes one protocol line to standard output; std::endl flushes it, so the reading process gets
// each line as soon as it is written rather than when the buffer fills.
void say(const char *line) {
    std::cout << line << std::endl;
}

// WebViewController whose every call does nothing: canGoBack is always false, currentUrl is empty,
// and evaluate resolves at once to an empty QVariant. HomeDownloads receives it through the lambda
// given to its constructor in the downloads branch.
class NoPage final : public WebViewController {
public:
    void loadUrl(const QUrl &) override {}
    void reload() override {}
    void goBack() override {}
    bool canGoBack() const override { return false; }
    QUrl currentUrl() const override { return {}; }
    QCoro::Task<QVariant> evaluate(QString) override { co_return QVariant(); }
    void evaluateWithoutWaiting(const QString &) override {}
    void clearCaches() override {}
    void focus() override {}
    void registerBridgeHandler(const QString &, BridgeHandler) override {}
};

// Maps a screen name to the inputs that choose a connection-issue page. "live" gives the same
// inputs as "offline" because the "show" command reuses them. Any other name gives default inputs,
// which are also what the "hide" command sets to clear the page.
ConnectionIssueInputs inputsFor(const QString &screen) {
    ConnectionIssueInputs in;
    if (screen == QLatin1String("offline") || screen == QLatin1String("live")) {
        in.isOffline = true;
    } else if (screen == QLatin1String("vpn")) {
        in.isVpnActive = true;
    } else if (screen == QLatin1String("notloaded")) {
        in.errorDescription = QStringLiteral("net::ERR_CONNECTION_REFUSED");
    } else if (screen == QLatin1String("graphics")) {
        in.errorDescription = QStringLiteral("The graphics context could not be created.");
        in.graphicsUnsupported = true;
    }
    return in;
}

// A screen's frame with the root application's theme.
QWidget *themedFrame(const AppTheme &theme) {
    // WA_StyledBackground lets the theme's style sheet paint this plain QWidget's background;
    // without it a QWidget ignores background rules.
    auto *frame = new QWidget;
    frame->setObjectName(QStringLiteral("pexalScreen"));
    frame->setAttribute(Qt::WA_StyledBackground);
    frame->setPalette(paletteFor(theme));
    frame->setStyleSheet(styleSheetFor(theme));
    return frame;
}

// Texts that need more room than their widget has (one line per widget).
void reportClipped(const QList<QWidget *> &windows) {
    for (QWidget *window : windows) {
        for (QLabel *label : window->findChildren<QLabel *>()) {
            if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull())
                continue;
            const QRect room = label->contentsRect();
            // Hidden labels, empty labels and labels showing a pixmap are skipped. A wrapped label
            // is clipped when the height it needs at its current width exceeds its height. A
            // single-line label is clipped when its size hint is wider than the label, or when a
            // line of text is taller than its contents rect. For example, a label 200 px wide with
            // a 230 px hint is reported.
            const bool clipped = label->wordWrap()
                                     ? label->heightForWidth(label->width()) > label->height()
                                     : label->sizeHint().width() > label->width() ||
                                           label->fontMetrics().height() > room.height();
            if (clipped)
                std::cout << "clipped " << label->objectName().toStdString() << std::endl;
        }
        for (QPushButton *button : window->findChildren<QPushButton *>()) {
            if (!button->isVisible() || button->text().isEmpty())
                continue;
            // The width needed is the text's advance plus the icon width when an icon is set. For
            // example, 90 px of text with a 16 px icon needs 106 px, so a 100 px wide button is
            // reported.
            const int needed = button->fontMetrics().horizontalAdvance(button->text()) +
                               (button->icon().isNull() ? 0 : button->iconSize().width());
            if (needed > button->width() || button->fontMetrics().height() > button->height())
                std::cout << "clipped " << button->objectName().toStdString() << std::endl;
        }
    }
    // Written even when nothing was clipped, so the reader knows the report for this "fit" has
    // ended.
    say("fit done");
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // QApplication is built first and takes argc by reference, so this check sees the arguments
    // after Qt has removed its own options. Too few arguments exit with code 2.
    if (argc < 3) {
        std::cerr << "usage: native_screen_host SCREEN light|dark" << std::endl;
        return 2;
    }
    const QString screen = QString::fromLocal8Bit(argv[1]);
    // Any second argument other than "dark" gives the light theme.
    const bool dark = QString::fromLocal8Bit(argv[2]) == QLatin1String("dark");
    const AppTheme theme = dark ? darkTheme() : lightTheme();
    QApplication::setFont(appFont());
    // The whole application is laid out right to left, so every screen is mirrored, as for its
    // right-to-left texts.
    QApplication::setLayoutDirection(Qt::RightToLeft);

    // Fills the platform registry with fakes for the screens that read from it; the fake
    // appearance reports the chosen brightness, so widgets that follow it start in the same theme.
    auto appearance = std::make_shared<test::FakeAppearance>();
    appearance->dark = dark;
    services().appearance = appearance;
    services().deviceInfo = std::make_shared<test::FakeDeviceInfo>();
    services().packageInfo = std::make_shared<test::FakePackageInfo>();
    services().secureStore = std::make_shared<test::FakeSecureStore>();

    // These objects are declared before mainWindow, so they are destroyed after it on return. The
    // temporary directory holds the downloads store, and the two unique_ptrs are filled only for
    // the downloads screen.
    QTemporaryDir support;
    NoPage page;
    std::unique_ptr<HomeDownloads> downloads;
    std::unique_ptr<DownloadsCatalog> catalog;
    LoopbackHttpServer server;

    // Every top-level window that is shown and that "fit" inspects; each branch adds exactly one.
    QList<QWidget *> windows;
    // The application's screens live in the host's main window, as in Pexal.
    QMainWindow mainWindow;
    mainWindow.setWindowTitle(QStringLiteral("Pexal"));
    // Both stay null unless a branch sets them. Only the connection-issue branch sets issue, so
    // "show" and "hide" do nothing on any other screen.
    QWidget *frame = nullptr;
    HomeConnectionIssue *issue = nullptr;

    // The dialog reports "allowed" or "refused" when it finishes, and "closed" when it is
    // destroyed. WA_DeleteOnClose makes closing delete it, which is what emits destroyed.
    if (screen == QLatin1String("permission")) {
        auto *dialog = new PermissionDialog(DeviceResource::Geolocation, QStringLiteral("127.0.0.1:8917"), theme);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QDialog::finished,
                         [](int result) { say(result == QDialog::Accepted ? "allowed" : "refused"); });
        QObject::connect(dialog, &QObject::destroyed, [] { say("closed"); });
        windows.append(dialog);
    } else if (screen == QLatin1String("about")) {
        // The callback runs when the dialog's website button is pressed and reports "action".
        auto *dialog = new AppAboutDialog(QStringLiteral("2.3.4 (56)"), [] { say("action"); }, theme);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QObject::destroyed, [] { say("closed"); });
        windows.append(dialog);
    } else if (screen == QLatin1String("failure")) {
        frame = new StartupFailureApp(QStringLiteral("debug console"));
        mainWindow.setCentralWidget(frame);
        mainWindow.resize(720, 480);
        windows.append(&mainWindow);
    } else if (screen == QLatin1String("splash")) {
        frame = themedFrame(theme);
        auto *layout = new QVBoxLayout(frame);
        layout->setContentsMargins(0, 0, 0, 0);
        // Never opens the home page: the splash stays for the walk.
        auto *splash = new SplashPage([](const HomePageInputs &) {}, Timing(), frame);
        splash->setAccentColor(theme.accent);
        layout->addWidget(splash);
        mainWindow.setCentralWidget(frame);
        mainWindow.resize(480, 360);
        windows.append(&mainWindow);
    } else if (screen == QLatin1String("downloads")) {
        // The route's body is 64 × 4096 = 262144 bytes.
        constexpr qint64 total = 64 * 4096;
        server.route("/live.mp4", LoopbackResponse::slowBody(total, 4096, 400));
        // Exit code 3 when the loopback server cannot start listening.
        if (!server.listen())
            return 3;
        // The store lives in the temporary directory, and the page provider always returns the
        // NoPage.
        downloads = std::make_unique<HomeDownloads>(std::optional<QString>(support.path()), [&page] { return &page; });
        DownloadStore &store = *downloads->store();
        const QList<std::pair<QString, QString>> lessons = {
            {QStringLiteral("https://lessons.example/a.mp4"), QStringLiteral("درس اول: آشنایی")},
            {QStringLiteral("https://lessons.example/b.mp4"), QStringLiteral("درس دوم: تمرین")}};
        // Each of the two lessons is stored as a finished 150000-byte file. when grows by 86400000
        // ms, one day, before each record, so the first record gets the base plus one day and the
        // second the base plus two. The value() call takes forDownload's result as present.
        qint64 when = 1797940800000;
        for (const auto &[url, title] : lessons) {
            const QString path = test::storeFile(*store.storageDirectory(), url, QByteArray(150000, 'x'));
            auto record = DownloadRecord::forDownload(url, path, when += 86400000).value();
            record.title = title;
            test::finish(store.addOrUpdateDownload(record.hashedUrl, record));
        }
        // The catalog is built after both records are stored.
        catalog = std::make_unique<DownloadsCatalog>(downloads.get());
        auto *window = new DownloadsWindow(catalog.get(), theme);
        window->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(window, &QObject::destroyed, [] { say("closed"); });
        windows.append(window);
        // Starts a third download from the loopback server without waiting for it. The pointer and
        // URL are passed as coroutine parameters rather than lambda captures, because parameters
        // are copied into the coroutine frame, while captures would die with the temporary lambda
        // at the end of this statement.
        runDetached([](HomeDownloads *d, QString url) -> QCoro::Task<> {
            co_await d->transfer()->download(url, QStringLiteral("درس سوم: در راه"));
        }(downloads.get(), server.url("/live.mp4").toString()));
    } else {
        // A connection or error page over a stand-in for the web view.
        frame = themedFrame(theme);
        // StackAll keeps every layer visible, so the issue is drawn over the button instead of
        // replacing it; setCurrentWidget only decides which layer is on top.
        auto *layers = new QStackedLayout(frame);
        layers->setStackingMode(QStackedLayout::StackAll);
        auto *webView = new QPushButton(QStringLiteral("صفحهٔ وب"), frame);
        webView->setObjectName(QStringLiteral("webViewStandIn"));
        layers->addWidget(webView);
        issue = new HomeConnectionIssue(theme, 0ms, frame);
        const auto ran = [] { say("action"); };
        // All four actions report the same "action" line.
        issue->setActions({ran, ran, ran, ran});
        layers->addWidget(issue);
        // On "live" the issue starts hidden under the button and appears only on "show"; every
        // other name shows its page at once.
        if (screen == QLatin1String("live")) {
            issue->hide();
            layers->setCurrentWidget(webView);
        } else {
            issue->setInputs(inputsFor(screen));
            layers->setCurrentWidget(issue);
        }
        mainWindow.setCentralWidget(frame);
        mainWindow.resize(640, 720);
        windows.append(&mainWindow);
        // Keyboard focus starts on the button, even when the issue page is on top.
        webView->setFocus();
    }

    for (QWidget *window : windows) {
        window->show();
        window->activateWindow();
    }

    // Fires when standard input is readable, and each activation reads one line. At end of input
    // or on a read error, the notifier is disabled so it stops firing, and the event loop quits.
    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        // "show" gives the issue the offline inputs and raises it above the button.
        if (line == "show" && issue) {
            issue->setInputs(inputsFor(QStringLiteral("live")));
            issue->show();
            issue->raise();
        } else if (line == "hide" && issue) {
            // "hide" resets the issue to default inputs before hiding it.
            issue->setInputs({});
            issue->hide();
        } else if (line == "fit") {
            reportClipped(windows);
        } else if (line == "quit") {
            QCoreApplication::quit();
        }
    });
    // "ready" is written 300 ms after the event loop starts, which is a fixed delay and not a
    // check that the window is exposed.
    QTimer::singleShot(300, [] { say("ready"); });
    return app.exec();
}
