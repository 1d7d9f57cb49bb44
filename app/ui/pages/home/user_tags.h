#pragma once

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>

namespace pexal {

class WebViewController;

// The page bridge handlers of the user tags, registered after every other
// handler, in this order: "onUserLogin", "onUserLogout", "addUserTag",
// "removeUserTag", "getUserTags".
void registerUserTagHandlers(WebViewController *controller);

// "onUserLogin": the first argument is {userId, userData} or the id itself.
QCoro::Task<QJsonValue> handleUserLoginEvent(QJsonArray arguments);
QCoro::Task<QJsonValue> handleUserLogoutEvent(QJsonArray arguments);
// "addUserTag" (add) and "removeUserTag": the first argument is the tag text.
QCoro::Task<QJsonValue> updateUserTag(QJsonArray arguments, bool add);
QCoro::Task<QJsonValue> handleGetUserTags(QJsonArray arguments);

// The user id the page passed, as text; empty when absent.
QString userIdFromArgument(const QJsonValue &argument);

// The page API: window.PexalUserTags, its aliases and the request detection.
QString userTagScript();
// Evaluates userTagScript() in the page; a failure is one console line. Does
// nothing without a controller.
QCoro::Task<> injectUserTagScript(WebViewController *controller);

} // namespace pexal
