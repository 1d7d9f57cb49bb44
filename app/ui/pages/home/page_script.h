#pragma once

#include "runtime/expected.h"

#include <QCoroTask>
#include <QString>

namespace pexal {

class WebViewController;

// The text of a page script kept in the resources; empty when it is missing.
QString pageScriptResource(const QString &path);

// Evaluates an installer script in the page: one of the scripts that add the
// application's page API to a document and answer "ok" once installed. An
// invalid answer means the script did not run (it threw, or the document went
// away); any other answer is the page's own description of what went wrong.
// `what` names the script in the failure ("the user tag script is missing ...").
QCoro::Task<Expected<void>> injectPageScript(WebViewController *controller, QString script, QString what);

} // namespace pexal
