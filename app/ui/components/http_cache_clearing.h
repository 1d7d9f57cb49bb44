#pragma once

#include "runtime/scheduler.h"

#include <QCoroTask>

#include <chrono>

class QWebEngineProfile;

namespace pexal {

// Clears the profile's HTTP cache and completes once its entries are gone
// from disk. The engine gives no completion signal for the clearing, so the
// entry files present before it are watched until each has been deleted (or
// written anew after the clearing began). Throws when that is not seen within
// `limit`. The disk is looked at every few milliseconds of `scheduler`'s time,
// and the limit and the settling time are measured on it.
QCoro::Task<> clearHttpCacheAndWait(QWebEngineProfile *profile, std::chrono::milliseconds limit,
                                    Scheduler &scheduler = Scheduler::system());

} // namespace pexal
