#pragma once

#include <QString>

namespace pexal {

class LoopbackHttpServer;

struct DemoSiteOptions {
    QString webRoot;  // the demo web application's files
    QString fontsDir; // served under /fonts/ when it exists
    int buildNumber = 1;
};

// Mounts the demo web application on `server` and adds its dynamic routes:
// /version.json (its number raised by a POST to /demo/raise-build), /echo-form and the generated lesson media under /media/.
void installDemoSite(LoopbackHttpServer &server, const DemoSiteOptions &options);

} // namespace pexal
