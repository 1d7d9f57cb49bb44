#pragma once

#include "app/common/timing.h"
#include "runtime/scheduler.h"

#include <QCoroTask>

namespace pexal {

// The entry point of the application library. Runs the start-up steps in
// order and finishes once the root application (or the failure screen) shows
// in the host's window. The start-up steps' limits run on `scheduler`.
QCoro::Task<> appMain(Timing timing = Timing::product(), Scheduler &scheduler = Scheduler::system());

// Stops the application before the process ends: every home page in the
// host's window is disposed (media session stopped, host channel handler
// removed, timers cancelled) and its downloads' pending database writes are
// finished, waiting at most `timing.shutdownWriteLimit` for them.
QCoro::Task<> appShutdown(Timing timing = Timing::product(), Scheduler &scheduler = Scheduler::system());

} // namespace pexal
