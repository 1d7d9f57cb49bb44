#pragma once

#include "app/common/timing.h"

#include <QCoroTask>

namespace pexal {

// The entry point of the application library. Runs the start-up steps in
// order and finishes once the root application (or the failure screen) shows
// in the host's window.
QCoro::Task<> appMain(Timing timing = Timing::product());

} // namespace pexal
