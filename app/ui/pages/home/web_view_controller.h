#pragma once

#include "app/common/json_text.h"
#include "app/ui/pages/home/web_view_events.h"

#include <QCoroTask>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <stdexcept>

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
    // Clears the caches, disk files included, and completes once they are
    // gone; throws when that is not seen within `limit`. Views whose
    // clearCaches() is done when it returns need not override this.
    virtual QCoro::Task<> clearCachesAndWait(std::chrono::milliseconds limit) {
        Q_UNUSED(limit);
        clearCaches();
        co_return;
    }
    // Reloads the current page fetching it and everything it loads from the
    // server again, whatever the caches hold.
    virtual void reloadBypassingCache() { reload(); }
    virtual void focus() = 0;
    // Makes `name` callable from the page through window.pexalBridge.callHandler.
    virtual void registerBridgeHandler(const QString &name, BridgeHandler handler) = 0;
    // The same for a handler whose answer comes as JSON text in pieces. Views
    // that can pass the pieces on to the page override this; by default the
    // pieces are joined and decoded into one value.
    virtual void registerRawJsonBridgeHandler(const QString &name, RawJsonBridgeHandler handler) {
        registerBridgeHandler(name, [handler](QJsonArray arguments) {
            return joinRawJsonAnswer(handler, std::move(arguments));
        });
    }

private:
    static QCoro::Task<Expected<QJsonValue>> joinRawJsonAnswer(RawJsonBridgeHandler handler, QJsonArray arguments) {
        auto task = handler(std::move(arguments));
        Expected<RawJsonAnswer> answer = co_await std::move(task);
        co_return joinPieces(std::move(answer));
    }
    static Expected<QJsonValue> joinPieces(Expected<RawJsonAnswer> answer) {
        if (!answer)
            return fail(answer.error());
        QByteArray text;
        while (answer->nextPiece) {
            const Expected<QByteArray> piece = answer->nextPiece();
            if (!piece)
                return fail(piece.error());
            if (piece->isEmpty())
                break;
            text += *piece;
        }
        Expected<QJsonValue> value = parseJsonValue(text);
        if (!value)
            return fail(QStringLiteral("the answer is not JSON: ") + value.error());
        return value;
    }
};

} // namespace pexal
