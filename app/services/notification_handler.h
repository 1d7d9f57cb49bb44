#pragma once

#include "runtime/platform_services.h"

namespace pexal {

// What a received push message does: open the link it carries, through the
// hook the home page installs.
class NotificationHandler final {
public:
    NotificationHandler() = delete;

    // A message that arrived while the application was in front.
    static void handleForegroundMessage(const PushMessage &message);
    // A message whose notification the user opened.
    static void handleNotificationTap(const PushMessage &message);

private:
    static void openLink(const PushMessage &message);
};

} // namespace pexal
