#pragma once

// Shared by the fuzz targets: one application object for the whole run, a
// bounded event loop for coroutines, and property checks that abort with a
// readable line (libFuzzer then saves the input as a crash reproducer).

#include <QByteArray>
#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>

namespace pexal::fuzz {

inline QByteArray bytes(const uint8_t *data, size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

[[noreturn]] inline void propertyFailed(const char *file, int line, const char *what, const QString &detail) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.toUtf8().constData());
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                   \
    do {                                                                                                   \
        if (!(cond))                                                                                       \
            ::pexal::fuzz::propertyFailed(__FILE__, __LINE__, #cond, QString());                           \
    } while (false)

#define FUZZ_CHECK_MSG(cond, detail)                                                                       \
    do {                                                                                                   \
        if (!(cond))                                                                                       \
            ::pexal::fuzz::propertyFailed(__FILE__, __LINE__, #cond, (detail));                            \
    } while (false)

// A QCoreApplication for targets that need an event loop or Qt's file and
// network classes; created on first use and kept for the whole run.
inline QCoreApplication &application() {
    static int argc = 1;
    static char name[] = "pexal-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs `task` on the event loop until it finishes. A task that does not
// finish within `bound` is a hang: a finding, not a skipped input.
template<typename Task>
void runToEnd(Task task, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    bool finished = false;
    auto wrapper = [](Task inner, bool *done) -> QCoro::Task<> {
        co_await std::move(inner);
        *done = true;
    }(std::move(task), &finished);
    QElapsedTimer timer;
    timer.start();
    while (!finished && timer.elapsed() < bound.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    FUZZ_CHECK_MSG(finished, QStringLiteral("the coroutine did not finish within %1 ms").arg(bound.count()));
}

} // namespace pexal::fuzz
