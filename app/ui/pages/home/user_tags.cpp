/*
 * Serves the user-tag page bridge: handlers that read the page's arguments, call UserTagService
 * and answer the page with true, false or the tag list. It also injects the page script that
 * exposes this API. Arguments that are missing or of the wrong kind get false without the service
 * being called.
 */
#include "app/ui/pages/home/user_tags.h"

#include "app/common/debug_console.h"
#include "app/services/user_tag_service.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/page_script.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace pexal {

QString userIdFromArgument(const QJsonValue &argument) {
    // An object argument is read through its userId member; any other value is taken as the id
    // itself.
    const QJsonValue id = argument.isObject() ? argument.toObject().value(QLatin1String("userId")) : argument;
    switch (id.type()) {
    case QJsonValue::String:
        return id.toString();
    case QJsonValue::Double:
        return shortestNumberText(id.toDouble());
    case QJsonValue::Bool:
        return id.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        // Arrays and objects are not rejected. They become compact JSON text, which is never
        // empty, so they count as an id.
        return QString::fromUtf8(QJsonDocument(id.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(id.toObject()).toJson(QJsonDocument::Compact));
    // A null or absent userId gives an empty id, which handleUserLoginEvent answers with false.
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return {};
}

QCoro::Task<QJsonValue> handleUserLoginEvent(QJsonArray arguments) {
    if (arguments.isEmpty())
        co_return QJsonValue(false);
    const QString userId = userIdFromArgument(arguments.first());
    if (userId.isEmpty())
        co_return QJsonValue(false);
    // The service swallows store and push failures: the page hears true.
    auto login = UserTagService::handleUserLogin(userId);
    co_await std::move(login);
    co_return QJsonValue(true);
}

QCoro::Task<QJsonValue> handleUserLogoutEvent(QJsonArray) {
    auto logout = UserTagService::handleUserLogout();
    co_await std::move(logout);
    co_return QJsonValue(true);
}

QCoro::Task<QJsonValue> updateUserTag(QJsonArray arguments, bool add) {
    // Only a string is a tag. A number or an object answers false and is not converted, unlike the
    // login id.
    if (arguments.isEmpty() || !arguments.first().isString())
        co_return QJsonValue(false);
    const QString tag = arguments.first().toString();
    if (tag.isEmpty())
        co_return QJsonValue(false);
    if (add) {
        auto adding = UserTagService::addUserTag(tag);
        co_await std::move(adding);
    } else {
        auto removing = UserTagService::removeUserTag(tag);
        co_await std::move(removing);
    }
    // True once the service call has completed, for an addition and a removal alike.
    co_return QJsonValue(true);
}

QCoro::Task<QJsonValue> handleGetUserTags(QJsonArray) {
    auto reading = UserTagService::getUserTags();
    const QStringList tags = co_await std::move(reading);
    co_return QJsonValue(QJsonArray::fromStringList(tags));
}

void registerUserTagHandlers(WebViewController *controller) {
    // Without a controller nothing is registered and the call returns at once.
    if (!controller)
        return;
    controller->registerBridgeHandler(QStringLiteral("onUserLogin"), handleUserLoginEvent);
    controller->registerBridgeHandler(QStringLiteral("onUserLogout"), handleUserLogoutEvent);
    controller->registerBridgeHandler(QStringLiteral("addUserTag"),
                                      [](QJsonArray arguments) { return updateUserTag(std::move(arguments), true); });
    controller->registerBridgeHandler(QStringLiteral("removeUserTag"),
                                      [](QJsonArray arguments) { return updateUserTag(std::move(arguments), false); });
    controller->registerBridgeHandler(QStringLiteral("getUserTags"), handleGetUserTags);
}

// Empty when the resource is missing, which injectPageScript reports as a missing script.
QString userTagScript() { return pageScriptResource(QStringLiteral(":/home/user_tags.js")); }

QCoro::Task<> injectUserTagScript(WebViewController *controller) {
    if (!controller)
        co_return;
    // "user tag" is the name that appears in the failure text.
    auto injection = injectPageScript(controller, userTagScript(), QStringLiteral("user tag"));
    const Expected<void> injected = co_await std::move(injection);
    if (!injected)
        writeConsoleLine(QStringLiteral("Error injecting user tag script: ") + injected.error());
}

} // namespace pexal
