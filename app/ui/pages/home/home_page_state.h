#pragma once

#include "app/common/timing.h"
#include "app/common/webview_query_parameters.h"

#include <QObject>
#include <QUrl>

#include <optional>

namespace pexal {

class WebViewController;

// What the splash hands to the home page.
struct HomePageInputs {
    QString deviceId;
    QString deviceName;
    QString appVersion;
    QString deviceType;
    QString platform;
    QString osVersion;
};

// The state and behaviour of the home page, apart from any widget, so tests
// drive it with a fake web view.
class HomePageState final : public QObject {
    Q_OBJECT
public:
    HomePageState(HomePageInputs inputs, QString appUrl, const Timing &timing = Timing::product(),
                  QObject *parent = nullptr);
    ~HomePageState() override;

    void initState();
    void dispose();

    // The application URL with this installation's query parameters.
    QUrl initialUrl() const;
    WebViewQueryParameters webViewQueryParameters() const;
    bool isAppUrl(const QUrl &url) const;
    QUrl withWebViewQueryParameters(const QUrl &url) const;

    // Called once the web view exists.
    void handleWebViewCreated(WebViewController *controller);
    // Opens an application URL in the view, or keeps it until the view exists.
    void openAppUrlOnHomePage(const QUrl &url);

    WebViewController *webViewController() const { return m_webViewController; }
    std::optional<QString> pendingUrl() const { return m_pendingUrl; }
    bool isDisposed() const { return m_isDisposed; }
    const HomePageInputs &inputs() const { return m_inputs; }

private:
    HomePageInputs m_inputs;
    QString m_appUrl;
    Timing m_timing;
    WebViewController *m_webViewController = nullptr;
    std::optional<QString> m_pendingUrl;
    bool m_isDisposed = false;
};

} // namespace pexal
