#include "host/main_window.h"

#include "app/lessons/lesson_address.h"
#include "host/host_key_rules.h"
#include "host/window_frame.h"
#include "pexal/build_config.h"
#include "runtime/async.h"
#include "runtime/binary_messenger.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QKeyEvent>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include <utility>

namespace pexal {

namespace {

// Caps Lock in the native modifier state: the Lock bit of the X11 and xkb
// (Wayland) modifier masks.
constexpr quint32 nativeLockMask = 0x2;

QList<QRect> availableScreenAreas() {
    QList<QRect> areas;
    for (const QScreen *screen : QGuiApplication::screens())
        areas.append(screen->availableGeometry());
    return areas;
}

// The launcher image as the window's icon. Read by the built-in PNG reader
// alone (letting Qt guess the format loads every image format plugin to ask
// each) and kept at 256 pixels, the largest size window lists show: a
// quarter of the decoded image's memory.
QIcon launcherIcon() {
    QImageReader reader(QStringLiteral(":/assets/launcher/launcher.png"), "png");
    reader.setAutoDetectImageFormat(false);
    reader.setScaledSize(QSize(256, 256));
    return QIcon(QPixmap::fromImage(reader.read()));
}

bool compositorPlacesWindows() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

} // namespace

MainWindow::MainWindow(std::shared_ptr<BinaryMessenger> messenger, QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Pexal"));
    setWindowIcon(launcherIcon());
    setMinimumSize(400, 300);
    QSize size(1280, 800);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize() * 0.9);
    resize(size);

    restoreWindowState();

    if (messenger) {
        m_lessonsChannel = std::make_unique<MethodChannel>(lessonsChannelName(), messenger);
        m_appControlChannel = std::make_unique<MethodChannel>(
            QString::fromUtf8(build::applicationId) + QStringLiteral("/deep_link"), std::move(messenger));
        QPointer<MainWindow> self(this);
        m_appControlChannel->setMethodCallHandler([self](MethodCall call) -> QCoro::Task<MethodResult> {
            if (!self)
                co_return MethodResult::notImplemented();
            auto answer = self->handleAppCall(std::move(call));
            co_return co_await std::move(answer);
        });
        // The application asks once it listens for a request made before.
        m_lessonsChannel->setMethodCallHandler([self](MethodCall call) -> QCoro::Task<MethodResult> {
            if (!self || call.method != QLatin1String("takeDownloadsRequest"))
                co_return MethodResult::notImplemented();
            co_return MethodResult::success(std::exchange(self->m_downloadsPending, false));
        });
    }
    installKeyboardShortcuts();
}

MainWindow::~MainWindow() {
    if (m_keyboardShortcutsInstalled && qApp)
        qApp->removeEventFilter(this);
}

void MainWindow::setRootWidget(QWidget *widget) {
    QWidget *previous = takeCentralWidget();
    setCentralWidget(widget);
    if (previous)
        previous->deleteLater();
}

void MainWindow::dropRootWidget() { delete takeCentralWidget(); }

// ---- Host channel

QCoro::Task<MethodResult> MainWindow::handleAppCall(MethodCall call) {
    if (call.method == QLatin1String("getInitialLink")) {
        if (m_initialLink)
            co_return MethodResult::success(*m_initialLink);
        co_return MethodResult::success();
    }
    co_return MethodResult::notImplemented();
}

void MainWindow::openHandedOverLink(std::optional<QString> link) {
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    if (link && !link->isEmpty())
        runDetached(sendDeepLink(*link));
}

void MainWindow::openDownloads() {
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    m_downloadsPending = true;
    runDetached(sendShowDownloads());
}

QCoro::Task<> MainWindow::sendShowDownloads() {
    if (!m_lessonsChannel)
        co_return;
    QPointer<MainWindow> self(this);
    auto call = m_lessonsChannel->invokeMethod(QStringLiteral("showDownloads"));
    const MethodResult result = co_await std::move(call);
    // Taken now; otherwise the application takes it when it starts listening.
    if (self && result.isSuccess())
        m_downloadsPending = false;
}

QCoro::Task<> MainWindow::sendDeepLink(QString link) {
    if (!m_appControlChannel)
        co_return;
    QPointer<MainWindow> self(this);
    auto call = m_appControlChannel->invokeMethod(QStringLiteral("onDeepLink"), link);
    const MethodResult result = co_await std::move(call);
    if (!self)
        co_return;
    // No home page yet: it asks for the initial link once it exists.
    if (result.isNotImplemented())
        m_initialLink = link;
}

// ---- Window state

void MainWindow::restoreWindowState() {
    m_restoring = true;
    QSettings settings;
    const QString frameText = settings.value(savedWindowFrameKey).toString();
    if (const std::optional<QRect> frame = parseWindowFrameText(frameText);
        frame && isUsableWindowFrame(*frame, availableScreenAreas())) {
        // A Wayland client cannot place its window: size only, the compositor
        // picks the place.
        if (compositorPlacesWindows())
            resize(frame->size());
        else
            setGeometry(*frame);
    }
    const bool fullscreen = settings.value(savedWindowFullscreenKey, false).toBool();
    const bool zoomed = settings.value(savedWindowZoomedKey, false).toBool();
    // After the window has been shown; the timer's context holds it weakly.
    QTimer::singleShot(0, this, [this, fullscreen, zoomed] {
        m_restoring = false;
        if (fullscreen)
            showFullScreen();
        else if (zoomed && !isMaximized())
            showMaximized();
    });
}

void MainWindow::saveWindowState() {
    // Nothing is written while the saved state is still being applied: the
    // window's first events would otherwise overwrite it with the defaults.
    if (m_restoring)
        return;
    QSettings settings;
    const bool fullscreen = isFullScreen();
    const bool zoomed = isMaximized();
    settings.setValue(savedWindowFullscreenKey, fullscreen);
    settings.setValue(savedWindowZoomedKey, zoomed);
    // The windowed frame is what a later run restores before it maximizes
    // or enters full screen again, so it is kept while neither is on.
    if (!fullscreen && !zoomed && !isMinimized())
        settings.setValue(savedWindowFrameKey, windowFrameText(geometry()));
}

void MainWindow::moveEvent(QMoveEvent *event) {
    QMainWindow::moveEvent(event);
    saveWindowState();
}

void MainWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    saveWindowState();
}

void MainWindow::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        saveWindowState();
}

void MainWindow::closeEvent(QCloseEvent *event) {
    saveWindowState();
    if (m_keyboardShortcutsInstalled) {
        qApp->removeEventFilter(this);
        m_keyboardShortcutsInstalled = false;
    }
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        Q_EMIT closed();
}

// ---- Keyboard shortcuts

void MainWindow::installKeyboardShortcuts() {
    if (m_keyboardShortcutsInstalled || !qApp)
        return;
    qApp->installEventFilter(this);
    m_keyboardShortcutsInstalled = true;
}

bool MainWindow::isOwnWidget(QObject *object) const {
    if (!object || !object->isWidgetType())
        return false;
    return static_cast<QWidget *>(object)->window() == this;
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress || !isOwnWidget(watched))
        return QMainWindow::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    const bool capsLock = (key->nativeModifiers() & nativeLockMask) != 0;
    const std::optional<QLatin1String> method = hostMethodForKey(key->key(), key->modifiers(), capsLock);
    if (!method)
        return QMainWindow::eventFilter(watched, event);
    if (m_appControlChannel) {
        // The answer is not needed.
        auto call = m_appControlChannel->invokeMethod(QString(*method));
        runDetached(std::move(call));
    }
    return true;
}

} // namespace pexal
