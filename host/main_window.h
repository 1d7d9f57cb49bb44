#pragma once

#include "runtime/method_channel.h"
#include "runtime/platform_services.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <optional>

class QSettings;

namespace pexal {

class BinaryMessenger;

// The one main window. App's screens fill its content; closing it ends the
// program. It remembers its frame, maximized and full-screen state between
// runs, owns the host end of the host channel and turns Ctrl+R (Command+R on
// macOS) into a reload request for the page.
class MainWindow final : public QMainWindow, public RootView {
    Q_OBJECT
public:
    // Settings keys of the saved window state.
    static constexpr QLatin1String savedWindowFrameKey{"MainWindowFrame"};
    static constexpr QLatin1String savedWindowZoomedKey{"MainWindowZoomed"};
    static constexpr QLatin1String savedWindowFullscreenKey{"MainWindowFullscreen"};

    // `messenger` is the host's end of the host channel; without one there is
    // no channel and Ctrl+R does nothing (the key is still swallowed).
    explicit MainWindow(std::shared_ptr<BinaryMessenger> messenger = {}, QWidget *parent = nullptr);
    ~MainWindow() override;

    void setRootWidget(QWidget *widget) override;
    QWidget *window() override { return this; }
    // Drops App's screens now, so their dispose work runs while the event
    // loop and the services still exist.
    void dropRootWidget();

    // The link that started the program; the application asks for it once.
    void setInitialLink(std::optional<QString> link) { m_initialLink = std::move(link); }
    // Another launch handed over: raise the window and pass the link (if any)
    // to the application. A link the application cannot take yet becomes the
    // initial link it asks for once its home page exists.
    void openHandedOverLink(std::optional<QString> link);

    // Raises the window and has the application open its downloads window;
    // a request the application cannot take yet waits until it asks.
    void openDownloads();

    MethodChannel *appControlChannel() const { return m_appControlChannel.get(); }

    void restoreWindowState();
    void saveWindowState();

Q_SIGNALS:
    // The user closed the window: the program ends once App has stopped.
    void closed();

protected:
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<MethodResult> handleAppCall(MethodCall call);
    QCoro::Task<> sendDeepLink(QString link);
    QCoro::Task<> sendShowDownloads();
    void installKeyboardShortcuts();
    bool isOwnWidget(QObject *object) const;

    std::unique_ptr<MethodChannel> m_appControlChannel;
    // The downloads window's channel, and a request for it not yet taken.
    std::unique_ptr<MethodChannel> m_lessonsChannel;
    bool m_downloadsPending = false;
    bool m_keyboardShortcutsInstalled = false;
    bool m_restoring = true;
    std::optional<QString> m_initialLink;
};

} // namespace pexal
