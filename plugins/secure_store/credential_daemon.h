#pragma once

#include <QCoroTask>

namespace pexal {

// Whether a credential daemon is running or can be started for this session.
// Without one, QtKeychain's jobs can take their whole D-Bus time-out to fail;
// asking first lets the store answer at once.
QCoro::Task<bool> credentialDaemonReachable();

} // namespace pexal
