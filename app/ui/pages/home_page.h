#pragma once

#include "app/common/timing.h"
#include "app/ui/pages/home/home_page_state.h"

#include <QWidget>

namespace pexal {

class HomeWebView;

// The application's working screen: the web application in the web view.
class HomePage final : public QWidget {
    Q_OBJECT
public:
    HomePage(HomePageInputs inputs, QString appUrl, const Timing &timing = Timing::product(),
             QWidget *parent = nullptr);
    ~HomePage() override;

    HomePageState *state() const { return m_state; }
    HomeWebView *webView() const { return m_webView; }

private:
    HomePageState *m_state;
    HomeWebView *m_webView;
};

} // namespace pexal
