#pragma once

#include <chrono>

namespace pexal {

using namespace std::chrono_literals;

// Every duration the product's behaviour depends on. The defaults are the
// product's values; tests construct shorter ones and pass them in, so nothing
// time-dependent is tested by waiting.
struct Timing {
    // Start-up
    std::chrono::milliseconds startupServiceLimit = 8s;
    std::chrono::milliseconds environmentLimit = 5s;
    std::chrono::milliseconds splashValueLimit = 5s;
    // How long the home page waits for the splash's first frame: a hidden or
    // not yet mapped window draws none.
    std::chrono::milliseconds splashFirstFrameLimit = 150ms;
    // One call to the OS credential store. A locked or prompting keyring must
    // not hold the device identifier beyond it.
    std::chrono::milliseconds secureStoreLimit = 2s;
    // How long the web engine's start waits for the desktop's accessibility
    // status, asked for at start-up; without an answer the engine starts
    // without its pages' accessibility trees.
    std::chrono::milliseconds accessibilityStatusLimit = 500ms;
    // Native screens
    std::chrono::milliseconds themeTransition = 200ms;
    std::chrono::milliseconds systemOverlayDelay = 100ms;
    std::chrono::milliseconds errorPageSlideIn = 300ms;
    // Home page watchdogs
    std::chrono::milliseconds startupWatchdog = 20s;
    std::chrono::milliseconds loadingWatchdog = 30s;
    std::chrono::milliseconds blankPageProbeDelay = 5s;
    // Web build check, per stage
    std::chrono::milliseconds webBuildStageLimit = 10s;
    // Downloads
    std::chrono::milliseconds downloadConnectLimit = 30s;
    std::chrono::milliseconds downloadProgressInterval = 500ms;
    std::chrono::milliseconds downloadRetryBase = 1s; // 1, 2, 4 s
    std::chrono::milliseconds maintenanceInterval = 86400s;
    // Unfinished downloads untouched this long are deleted by maintenance.
    std::chrono::milliseconds stalePartialAge = 7 * 86400s;
    // Account sign-in: how long the system browser may take before the user
    // counts as having abandoned it, and each request to the identity provider.
    std::chrono::milliseconds signInBrowserLimit = 300s;
    std::chrono::milliseconds signInRequestLimit = 30s;
    // How long a connection to the sign-in's redirect listener may take to
    // send its whole request before it is dropped.
    std::chrono::milliseconds signInConnectionIdleLimit = 10s;
    // Desktop host: each step of handing a link to the running instance.
    std::chrono::milliseconds instanceHandOverLimit = 2s;
    // Push connection: from connecting to the login answer; quiet time before
    // the client pings; how long the server may take to answer it; how long a
    // started frame may wait for the rest; the reconnect back-off's first and
    // largest delay; each check-in or registration request.
    std::chrono::milliseconds pushLoginLimit = 30s;
    std::chrono::milliseconds pushHeartbeatInterval = 900s;
    std::chrono::milliseconds pushHeartbeatAnswerLimit = 60s;
    std::chrono::milliseconds pushReadStallLimit = 30s;
    std::chrono::milliseconds pushReconnectBase = 5s;
    std::chrono::milliseconds pushReconnectMax = 600s;
    std::chrono::milliseconds pushRequestLimit = 30s;
    // Sub-frames hand links to the system browser without the user having
    // clicked anything: at most one such hand-over per this interval.
    std::chrono::milliseconds subFrameHandOverInterval = 2s;
    // Push links arriving less than this apart open only the last one.
    std::chrono::milliseconds pushLinkBurstWindow = 1s;
    // Closing: how long the downloads' pending database writes may hold the exit.
    std::chrono::milliseconds shutdownWriteLimit = 5s;

    static const Timing &product() {
        static const Timing timing;
        return timing;
    }
};

} // namespace pexal
