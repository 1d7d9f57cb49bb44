#pragma once

#include "app/common/timing.h"
#include "app/common/webview_query_parameters.h"
#include "app/ui/pages/splash_startup_data.h"
#include "runtime/scheduler.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

namespace pexal {

class ProgressRing;

// The first screen: a progress ring while the start-up metadata is gathered,
// then the home page in its place. The home page waits for the splash's first
// frame (at most `Timing::splashFirstFrameLimit`, for a window that is hidden
// or not yet mapped), so the user sees the product before the web engine
// starts and holds the UI thread.
class SplashPage final : public QWidget {
    Q_OBJECT
public:
    // `openHome` replaces this screen with the home page built from the inputs.
    SplashPage(std::function<void(const HomePageInputs &)> openHome, const Timing &timing,
               QWidget *parent = nullptr, Scheduler &scheduler = Scheduler::system());

    void setAccentColor(const QColor &color);
    bool hasBeenDrawn() const { return m_drawn; }

Q_SIGNALS:
    // The splash's first frame has been drawn (queued listeners run after it
    // reached the window).
    void firstFrameDrawn();

protected:
    bool event(QEvent *event) override;

private:
    QCoro::Task<> openHomePage();
    void openPendingHome();

    std::function<void(const HomePageInputs &)> m_openHome;
    Timing m_timing;
    Scheduler &m_scheduler;
    ProgressRing *m_ring;
    bool m_drawn = false;
    std::optional<HomePageInputs> m_pendingHome;
    ScheduledTask m_firstFrameLimit;
};

} // namespace pexal
