/*
 * Builds this platform's service objects and puts each into the registry. Settings come from build
 * constants and from `Timing::product()`. The window helpers look up the root view in the registry
 * on every call, so they work whether or not a window exists yet. The lambdas capture the registry
 * by reference, so they rely on the registry living longer than the services that keep them.
 */
#include "plugins/register_plugins.h"

#include "pexal/build_config.h"
#include "app/common/timing.h"
#include "plugins/accessibility/linux_accessibility_status.h"
#include "plugins/account_sign_in/loopback_oauth_sign_in.h"
#include "plugins/appearance/linux_appearance.h"
#include "plugins/connectivity/linux_connectivity_monitor.h"
#include "plugins/device_info/linux_device_info.h"
#include "plugins/media_session/linux_mpris_media_session.h"
#include "plugins/microphone/linux_microphone_permission.h"
#include "plugins/package_info/build_package_info.h"
#include "plugins/paths/standard_paths.h"
#include "plugins/push_messaging/desktop_push_messaging.h"
#include "plugins/push_messaging/linux_desktop_notifier.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "plugins/url_opener/desktop_url_opener.h"

#include <QFile>
#include <QSslCertificate>
#include <QWidget>

namespace pexal {

namespace {

// Copies the shared pointer so the view stays alive while `window()` is called. Returns null when
// no root view is registered.
QWidget *mainWindow(ServiceRegistry &registry) {
    const std::shared_ptr<RootView> view = registry.rootView;
    return view ? view->window() : nullptr;
}

// Does nothing when there is no window. `showNormal` undoes a minimized state first, then show,
// raise and activate bring the window to the front.
void raiseMainWindow(ServiceRegistry &registry) {
    QWidget *window = mainWindow(registry);
    if (!window)
        return;
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

// Turns the build's push constants and the product timing values into one settings value for the
// desktop push client.
push::DesktopPushSettings desktopPushSettings(ServiceRegistry &registry) {
    const Timing &timing = Timing::product();
    push::DesktopPushSettings settings;
    settings.checkinUrl = QUrl(QString::fromUtf8(build::pushCheckinUrl));
    settings.registrationUrl = QUrl(QString::fromUtf8(build::pushRegistrationUrl));
    settings.installationsUrl = QUrl(QString::fromUtf8(build::pushInstallationsUrl));
    settings.androidPackage = QString::fromUtf8(build::pushAndroidPackage);
    settings.androidCertificate = QString::fromUtf8(build::pushAndroidCertificate);
    settings.appVersionCode = QString::fromUtf8(build::buildNumber);
    settings.connection.host = QString::fromUtf8(build::pushConnectionHost);
    settings.connection.port = quint16(build::pushConnectionPort);
    // An empty build setting leaves `caCertificates` at its default. Otherwise the certificates
    // are loaded from that path.
    if (const QString caFile = QString::fromUtf8(build::pushCaFile); !caFile.isEmpty())
        settings.connection.caCertificates = QSslCertificate::fromPath(caFile);
    // Positional initialisation: the six timing values must stay in the order that the settings'
    // timing type declares, or the limits get swapped.
    settings.timing = {timing.pushLoginLimit,      timing.pushHeartbeatInterval, timing.pushHeartbeatAnswerLimit,
                       timing.pushReadStallLimit,  timing.pushReconnectBase,     timing.pushReconnectMax};
    settings.requestLimit = timing.pushRequestLimit;
    settings.linkBurstWindow = timing.pushLinkBurstWindow;
    settings.notifier = std::make_shared<push::LinuxDesktopNotifier>(QStringLiteral("Pexal"));
    // False when there is no window, when it is not the active window, or when it is minimized.
    settings.windowIsActive = [&registry] {
        QWidget *window = mainWindow(registry);
        return window && window->isActiveWindow() && !window->isMinimized();
    };
    settings.raiseWindow = [&registry] { raiseMainWindow(registry); };
    return settings;
}

} // namespace

// Each call replaces whatever the registry held for these services.
void registerPlatformServices(ServiceRegistry &registry) {
    registry.secureStore = std::make_shared<KeychainSecureStore>(QString::fromUtf8(build::applicationId));
    registry.deviceInfo = std::make_shared<LinuxDeviceInfo>();
    registry.packageInfo = std::make_shared<BuildPackageInfo>();
    registry.paths = std::make_shared<StandardPaths>();
    registry.appearance = std::make_shared<LinuxAppearance>();
    // Asked now, so its answer is at hand before the web engine starts.
    registry.accessibility = std::make_shared<LinuxAccessibilityStatus>();
    registry.connectivity = std::make_shared<LinuxConnectivityMonitor>();
    LinuxMprisMediaSession::Options media;
    // The registry outlives the player; the window may come and go.
    media.raise = [&registry] { raiseMainWindow(registry); };
    registry.mediaSession = std::make_shared<LinuxMprisMediaSession>(std::move(media));
    // The push settings hold lambdas that refer to `registry`, so the registry must live longer
    // than this service.
    registry.pushMessaging = std::make_shared<push::DesktopPushMessaging>(desktopPushSettings(registry));
    registry.microphone = std::make_shared<LinuxMicrophonePermission>();
    registry.urlOpener = std::make_shared<DesktopUrlOpener>();
    // The browser and the credential store are taken from the registry at
    // the time of each sign-in.
    LoopbackOAuthSignIn::Options signIn{oauth::Settings::fromBuildSettings(), Timing::product().signInBrowserLimit,
                                        Timing::product().signInRequestLimit, {}, {}, {}};
    registry.accountSignIn = std::make_shared<LoopbackOAuthSignIn>(std::move(signIn));
}

} // namespace pexal
