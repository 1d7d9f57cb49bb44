/*
 * Defines the four logging categories the header declares, each under its dotted name.
 */
#include "runtime/log_categories.h"

namespace pexal {

Q_LOGGING_CATEGORY(lcPush, "pexal.push")
Q_LOGGING_CATEGORY(lcConnectivity, "pexal.connectivity")
Q_LOGGING_CATEGORY(lcSignIn, "pexal.signin")
Q_LOGGING_CATEGORY(lcRuntime, "pexal.runtime")

} // namespace pexal
