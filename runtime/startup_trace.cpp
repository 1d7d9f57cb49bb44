/*
 * Appends timestamped start-up marks to the file named by PEXAL_STARTUP_TRACE; the file is opened
 * once on first use, and each mark is stamped and written under a mutex.
 */
#include "runtime/startup_trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pexal {

namespace {

std::FILE *traceFile() {
    // A function-local static, so the file is opened exactly once even if threads race on first
    // use; an unset or empty variable leaves tracing off for the whole process.
    static std::FILE *file = [] {
        const char *path = std::getenv("PEXAL_STARTUP_TRACE");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    return file;
}

} // namespace

bool startupTraceEnabled() { return traceFile() != nullptr; }

void startupTraceMark(const char *mark) {
    std::FILE *file = traceFile();
    if (!file)
        return;
    static std::mutex lock;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    const std::lock_guard<std::mutex> hold(lock);
    std::fprintf(file, "%lld %s\n", static_cast<long long>(now), mark);
    // Flushing after each line puts every mark on disk at once, so marks written before an abrupt
    // exit are kept.
    std::fflush(file);
}

} // namespace pexal
