/*
 * Passes Qt WebEngine's navigation decisions and console messages to optional hooks set by the
 * owner.
 */
#include "app/ui/components/home_web_page.h"

namespace pexal {

HomeWebPage::HomeWebPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent) {}

bool HomeWebPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) {
    // With no hook set, every navigation is accepted.
    return m_navigationHook ? m_navigationHook(url, type, isMainFrame) : true;
}

// The line number and source id are dropped, and the message is ignored when no hook is set.
void HomeWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int, const QString &) {
    if (m_consoleHook)
        m_consoleHook(level, message);
}

} // namespace pexal
