/*
 * Shows a centred progress ring while the startup values load, then hands them to the openHome
 * callback as HomePageInputs. Loading starts on the next turn of the event loop after
 * construction. When it finishes, the home page opens at once if the first frame has been painted;
 * otherwise the inputs wait in m_pendingHome. The first paint or the first-frame time limit,
 * whichever runs first, then calls openPendingHome, which takes the pending inputs so that the
 * callback runs once.
 */
#include "app/ui/pages/splash_page.h"

#include "app/common/device_info.h"
#include "app/common/startup_diagnostics.h"
#include "app/ui/components/progress_ring.h"
#include "app/ui/pages/home_page.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace pexal {

SplashPage::SplashPage(std::function<void(const HomePageInputs &)> openHome, const Timing &timing,
                       QWidget *parent, Scheduler &scheduler)
    : QWidget(parent), m_openHome(std::move(openHome)), m_timing(timing), m_scheduler(scheduler),
      m_ring(new ProgressRing(this)) {
    setObjectName(QStringLiteral("splashPage"));
    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(m_ring, 0, Qt::AlignCenter);
    layout->addStretch();

    StartupDiagnostics::log(QStringLiteral("Splash page rendered; loading startup metadata."));
    // From the next turn of the event loop: the values can all be at hand at
    // once, and the home page must not replace a splash still being installed.
    QTimer::singleShot(0, this, [this] { runDetached(openHomePage()); });
}

bool SplashPage::event(QEvent *event) {
    const bool handled = QWidget::event(event);
    // std::exchange makes only the first paint count; later paints find m_drawn already true.
    if (event->type() == QEvent::Paint && !std::exchange(m_drawn, true)) {
        Q_EMIT firstFrameDrawn();
        // Opened from the event loop, after the frame has reached the window.
        if (m_pendingHome)
            QTimer::singleShot(0, this, &SplashPage::openPendingHome);
    }
    return handled;
}

void SplashPage::openPendingHome() {
    m_firstFrameLimit.cancel();
    // Exchanging empties m_pendingHome, so when both the paint path and the time limit arrive
    // here, only the first one opens the home page.
    if (const std::optional<HomePageInputs> inputs = std::exchange(m_pendingHome, std::nullopt))
        m_openHome(*inputs);
}

void SplashPage::setAccentColor(const QColor &color) { m_ring->setColor(color); }

QCoro::Task<> SplashPage::openHomePage() {
    QPointer<SplashPage> self(this);
    const QString fallbackName = fallbackDeviceName();
    const QString fallbackId = buildStableDeviceId(fallbackName);
    StartupDiagnostics::log(QStringLiteral("Loading device and package metadata."));

    // The device-id loader captures this copy rather than the member, so the wait never reaches
    // into a page that may be destroyed meanwhile.
    const Timing timing = m_timing;
    TextLoader deviceId = [timing] { return getDeviceId(timing); };
    const SplashStartupData data = co_await loadSplashStartupData(
        fallbackId, fallbackName, loadInstalledVersion, timing.splashValueLimit, deviceId, getDeviceTitle);
    if (!self) // replaced or closed while waiting
        co_return;

    StartupDiagnostics::log(QStringLiteral("Startup metadata ready for app version ") + data.appVersion +
                            QStringLiteral("; opening home page."));
    const auto info = services().deviceInfo;
    HomePageInputs inputs;
    inputs.deviceId = data.deviceId;
    inputs.deviceName = data.deviceName;
    inputs.appVersion = data.appVersion;
    // Without a device-info service, the type and platform default to "desktop" and "linux", and
    // the OS version stays empty.
    inputs.deviceType = info ? info->deviceType() : QStringLiteral("desktop");
    inputs.platform = info ? info->platformName() : QStringLiteral("linux");
    inputs.osVersion = info ? info->osVersion() : QString();
    if (m_drawn) {
        m_openHome(inputs);
        co_return;
    }
    m_pendingHome = inputs;
    // If no frame is painted within splashFirstFrameLimit, the home page opens anyway.
    m_firstFrameLimit = m_scheduler.callAfter(m_timing.splashFirstFrameLimit, this, [this] { openPendingHome(); });
}

} // namespace pexal
