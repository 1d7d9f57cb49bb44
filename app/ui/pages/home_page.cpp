#include "app/ui/pages/home_page.h"

#include "app/ui/components/home_web_view.h"

#include <QStackedLayout>

namespace pexal {

HomePage::HomePage(HomePageInputs inputs, QString appUrl, const Timing &timing, QWidget *parent)
    : QWidget(parent), m_state(new HomePageState(std::move(inputs), std::move(appUrl), timing, this)),
      m_webView(nullptr) {
    setObjectName(QStringLiteral("homePage"));
    m_state->initState();

    // The web view is the bottom layer; connection and error pages stack above it.
    auto *layers = new QStackedLayout(this);
    layers->setStackingMode(QStackedLayout::StackAll);
    m_webView = new HomeWebView(m_state->initialUrl(), this);
    layers->addWidget(m_webView);
    connect(m_webView, &HomeWebView::created, m_state, &HomePageState::handleWebViewCreated);
    m_webView->initialize();
}

HomePage::~HomePage() { m_state->dispose(); }

} // namespace pexal
