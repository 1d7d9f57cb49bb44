#include "app/services/notification_handler.h"

#include "app/services/notification_url_hook.h"

#include <stdexcept>

namespace pexal {

void NotificationHandler::handleForegroundMessage(const PushMessage &message) { openLink(message); }

void NotificationHandler::handleNotificationTap(const PushMessage &message) { openLink(message); }

void NotificationHandler::openLink(const PushMessage &message) {
    const auto found = message.data.constFind(QStringLiteral("url"));
    if (found == message.data.constEnd() || found->isNull())
        return;
    // A link of another type is the sender's fault: the listener fails and
    // the application-wide error hook reports it.
    if (found->typeId() != QMetaType::QString)
        throw std::invalid_argument(std::string("Push message \"url\" is not text but ") + found->typeName());
    const QString url = found->toString();
    if (url.isEmpty())
        return;
    // Before the home page exists there is no hook and the link is dropped.
    deliverNotificationUrl(url);
}

} // namespace pexal
