#include "app/ui/pages/home/home_page_state.h"

#include "app/common/startup_diagnostics.h"
#include "app/ui/pages/home/web_view_controller.h"

namespace pexal {

HomePageState::HomePageState(HomePageInputs inputs, QString appUrl, const Timing &timing, QObject *parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_appUrl(std::move(appUrl)), m_timing(timing) {}

HomePageState::~HomePageState() {
    if (!m_isDisposed)
        dispose();
}

void HomePageState::initState() {
    StartupDiagnostics::log(QStringLiteral("Home page initialized for ") + StartupDiagnostics::safeUrl(m_appUrl) +
                            u'.');
}

void HomePageState::dispose() {
    m_isDisposed = true;
    m_webViewController = nullptr;
}

WebViewQueryParameters HomePageState::webViewQueryParameters() const {
    WebViewQueryParameters params;
    params.deviceId = m_inputs.deviceId;
    params.deviceName = m_inputs.deviceName;
    params.appVersion = m_inputs.appVersion;
    params.deviceType = m_inputs.deviceType;
    params.platform = m_inputs.platform;
    params.osVersion = m_inputs.osVersion;
    return params;
}

bool HomePageState::isAppUrl(const QUrl &url) const {
    return pexal::isAppUrl(url.toString(QUrl::FullyEncoded), m_appUrl);
}

QUrl HomePageState::withWebViewQueryParameters(const QUrl &url) const {
    return pexal::withWebViewQueryParameters(url, m_appUrl, webViewQueryParameters());
}

QUrl HomePageState::initialUrl() const { return withWebViewQueryParameters(QUrl(m_appUrl)); }

void HomePageState::handleWebViewCreated(WebViewController *controller) {
    m_webViewController = controller;
    StartupDiagnostics::log(QStringLiteral("WebView2 controller created."));
    controller->focus();
    if (m_pendingUrl) {
        const QUrl target = withWebViewQueryParameters(QUrl(*m_pendingUrl));
        m_pendingUrl.reset();
        controller->loadUrl(target);
    }
}

void HomePageState::openAppUrlOnHomePage(const QUrl &url) {
    const QUrl target = withWebViewQueryParameters(url);
    if (!m_webViewController) {
        m_pendingUrl = target.toString(QUrl::FullyEncoded);
        return;
    }
    m_webViewController->loadUrl(target);
}

} // namespace pexal
