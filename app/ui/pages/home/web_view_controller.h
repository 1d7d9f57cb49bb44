#pragma once

#include "app/ui/pages/home/web_view_events.h"

#include <QCoroTask>
#include <QUrl>
#include <QVariant>

namespace pexal {

// The narrow handle the home page uses to drive its web view. The real one
// wraps Qt WebEngine; unit tests drive the page with a fake.
class WebViewController {
public:
    virtual ~WebViewController() = default;

    virtual void loadUrl(const QUrl &url) = 0;
    virtual void reload() = 0;
    virtual void goBack() = 0;
    virtual bool canGoBack() const = 0;
    virtual QUrl currentUrl() const = 0;
    // Evaluates a script in the page's main world and answers its result.
    virtual QCoro::Task<QVariant> evaluate(QString script) = 0;
    virtual void evaluateWithoutWaiting(const QString &script) = 0;
    // Clears the HTTP cache (and what else the engine caches for pages).
    virtual void clearCaches() = 0;
    virtual void focus() = 0;
    // Makes `name` callable from the page through window.pexalBridge.callHandler.
    virtual void registerBridgeHandler(const QString &name, BridgeHandler handler) = 0;
};

} // namespace pexal
