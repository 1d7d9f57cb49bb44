#pragma once

#include "app/ui/pages/home/web_view_controller.h"

#include <QUrl>
#include <QWidget>

class QWebEngineSettings;
class QWebEngineView;

namespace pexal {

// The embedded web view: Qt WebEngine behind the narrow controller interface.
class HomeWebView final : public QWidget, public WebViewController {
    Q_OBJECT
public:
    // `initialUrl` is loaded once, when the view is created.
    explicit HomeWebView(QUrl initialUrl, QWidget *parent = nullptr);
    ~HomeWebView() override;

    // Applies the web view's fixed settings.
    static void createSettings(QWebEngineSettings *settings);

    // Creates the engine view and reports it through created().
    void initialize();

    // WebViewController
    void loadUrl(const QUrl &url) override;
    void reload() override;
    void goBack() override;
    bool canGoBack() const override;
    QUrl currentUrl() const override;
    QCoro::Task<QVariant> evaluate(QString script) override;
    void evaluateWithoutWaiting(const QString &script) override;
    void clearCaches() override;
    void focus() override;
    void registerBridgeHandler(const QString &name, BridgeHandler handler) override;

    QWebEngineView *view() const { return m_view; }

Q_SIGNALS:
    void created(pexal::WebViewController *controller);
    void loadStarted(const QUrl &url);
    void loadStopped(const QUrl &url, bool ok);

private:
    QUrl m_initialUrl;
    QList<std::pair<QString, BridgeHandler>> m_pendingHandlers;
    QWebEngineView *m_view = nullptr;
};

} // namespace pexal
