#include "app/services/notification_url_hook.h"

namespace pexal {

NotificationUrlHook &notificationUrlHook() {
    static NotificationUrlHook hook;
    return hook;
}

bool deliverNotificationUrl(const QString &url) {
    // A copy: the hook may replace itself while it runs.
    const NotificationUrlHook hook = notificationUrlHook();
    if (!hook)
        return false;
    hook(url);
    return true;
}

} // namespace pexal
