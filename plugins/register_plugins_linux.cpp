#include "plugins/register_plugins.h"

#include "pexal/build_config.h"
#include "app/common/timing.h"
#include "plugins/account_sign_in/loopback_oauth_sign_in.h"
#include "plugins/appearance/linux_appearance.h"
#include "plugins/connectivity/linux_connectivity_monitor.h"
#include "plugins/device_info/linux_device_info.h"
#include "plugins/media_session/linux_mpris_media_session.h"
#include "plugins/microphone/linux_microphone_permission.h"
#include "plugins/package_info/build_package_info.h"
#include "plugins/paths/standard_paths.h"
#include "plugins/push_messaging/unavailable_push_messaging.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "plugins/url_opener/desktop_url_opener.h"

#include <QWidget>

namespace pexal {

void registerPlatformServices(ServiceRegistry &registry) {
    registry.secureStore = std::make_shared<KeychainSecureStore>(QString::fromUtf8(build::applicationId));
    registry.deviceInfo = std::make_shared<LinuxDeviceInfo>();
    registry.packageInfo = std::make_shared<BuildPackageInfo>();
    registry.paths = std::make_shared<StandardPaths>();
    registry.appearance = std::make_shared<LinuxAppearance>();
    registry.connectivity = std::make_shared<LinuxConnectivityMonitor>();
    LinuxMprisMediaSession::Options media;
    // The registry outlives the player; the window may come and go.
    media.raise = [&registry] {
        const std::shared_ptr<RootView> view = registry.rootView;
        QWidget *window = view ? view->window() : nullptr;
        if (!window)
            return;
        if (window->isMinimized())
            window->showNormal();
        window->show();
        window->raise();
        window->activateWindow();
    };
    registry.mediaSession = std::make_shared<LinuxMprisMediaSession>(std::move(media));
    registry.pushMessaging = std::make_shared<UnavailablePushMessaging>();
    registry.microphone = std::make_shared<LinuxMicrophonePermission>();
    registry.urlOpener = std::make_shared<DesktopUrlOpener>();
    // The browser and the credential store are taken from the registry at
    // the time of each sign-in.
    LoopbackOAuthSignIn::Options signIn{oauth::Settings::fromBuildSettings(), Timing::product().signInBrowserLimit,
                                        Timing::product().signInRequestLimit, {}, {}, {}};
    registry.accountSignIn = std::make_shared<LoopbackOAuthSignIn>(std::move(signIn));
}

} // namespace pexal
