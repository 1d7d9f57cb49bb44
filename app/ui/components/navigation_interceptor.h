#pragma once

#include <QHash>
#include <QSet>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

namespace pexal {

// Carries out redirects decided when a navigation was offered to the page.
// The decision comes first (QWebEnginePage::acceptNavigationRequest, before any
// request exists); when the frame's request for that URL reaches the network,
// it is redirected inside the engine (an internal 307), so one request reaches
// the server with its method, body and headers kept.
class NavigationInterceptor final : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    // The next frame request for `from` goes to `to` instead.
    void redirectWhenRequested(const QUrl &from, const QUrl &to);
    // True when `url` is where a redirect of ours sent a request.
    bool isRedirectTarget(const QUrl &url) const;
    // Drops planned redirects whose requests never came (a new main-frame
    // navigation replaces whatever was pending).
    void forgetRedirects();

    // Called by the engine on the UI thread for every request of the page.
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

private:
    QHash<QUrl, QUrl> m_planned;
    QSet<QUrl> m_targets;
};

} // namespace pexal
