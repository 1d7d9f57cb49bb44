#pragma once

#include "app/common/timing.h"
#include "app/common/webview_query_parameters.h"
#include "app/ui/pages/splash_startup_data.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>

namespace pexal {

class ProgressRing;

// The first screen: a progress ring while the start-up metadata is gathered,
// then the home page in its place.
class SplashPage final : public QWidget {
    Q_OBJECT
public:
    // `openHome` replaces this screen with the home page built from the inputs.
    SplashPage(std::function<void(const HomePageInputs &)> openHome, const Timing &timing,
               QWidget *parent = nullptr);

    void setAccentColor(const QColor &color);

private:
    QCoro::Task<> openHomePage();

    std::function<void(const HomePageInputs &)> m_openHome;
    Timing m_timing;
    ProgressRing *m_ring;
};

} // namespace pexal
