#pragma once

#include <QString>

#include <functional>

namespace pexal {

// Where a link carried by a tapped push notification goes. The home page
// installs its handler while it exists; before that, and after it has gone,
// notification links are dropped.
using NotificationUrlHook = std::function<void(const QString &url)>;

NotificationUrlHook &notificationUrlHook();

// Passes `url` to the installed hook; false when there is none.
bool deliverNotificationUrl(const QString &url);

} // namespace pexal
