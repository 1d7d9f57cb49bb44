#pragma once

#include "app/common/timing.h"
#include "runtime/expected.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace pexal {

class HomePageState;

// The web application's build descriptor, at the root of its host.
// Fails when the application URL is not absolute.
Expected<QUrl> webVersionUrl(const QString &appUrl);

// What a descriptor body says. Bodies that are not UTF-8 or not JSON at all
// fail: the check logs them as failures.
struct WebVersionReading {
    enum class Kind { NotAnObject, NoValidBuildNumber, BuildNumber };
    Kind kind = Kind::NotAnObject;
    qint64 buildNumber = 0;
};
Expected<WebVersionReading> readWebVersion(const QByteArray &body);

// Larger descriptors are refused unread: a few bytes are expected, and a huge
// body must not hold the user-interface thread while it is decoded.
inline constexpr qint64 largestWebVersionBody = qint64{64} * 1024;

// Asks the web application's server once for its build number; on a newer
// build than the stored one, clears the web view's caches, marks the page's
// one reload as owed and starts it when the page is idle. Never throws: every
// failure is one log line.
QCoro::Task<> checkWebVersionInBackground(HomePageState *page, Timing timing);

} // namespace pexal
