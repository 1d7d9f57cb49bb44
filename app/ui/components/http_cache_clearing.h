#pragma once

#include <QCoroTask>

#include <chrono>

class QWebEngineProfile;

namespace pexal {

// Clears the profile's HTTP cache and completes once its entries are gone
// from disk. The engine gives no completion signal for the clearing, so the
// entry files present before it are watched until each has been deleted (or
// written anew after the clearing began). Throws when that is not seen within
// `limit`.
QCoro::Task<> clearHttpCacheAndWait(QWebEngineProfile *profile, std::chrono::milliseconds limit);

} // namespace pexal
