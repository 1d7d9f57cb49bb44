#pragma once

// Logging categories of the platform services and the runtime. Their lines
// are Qt messages, so users and tests switch them with QT_LOGGING_RULES, for
// example QT_LOGGING_RULES="pexal.push.info=false". The application's own
// diagnostics log and console lines do not go through them.

#include <QLoggingCategory>

namespace pexal {

Q_DECLARE_LOGGING_CATEGORY(lcPush)         // "pexal.push": push client, its connection and notifications
Q_DECLARE_LOGGING_CATEGORY(lcConnectivity) // "pexal.connectivity": the connectivity monitor
Q_DECLARE_LOGGING_CATEGORY(lcSignIn)       // "pexal.signin": the sign-in redirect listener
Q_DECLARE_LOGGING_CATEGORY(lcRuntime)      // "pexal.runtime": errors the runtime caught and could not hand on

} // namespace pexal
