#pragma once

#include "runtime/scheduler.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace pexal {

// Tells a waiting coroutine that something it waits for has happened: the
// awaited work has produced its result, a navigation has settled, a reply has
// finished. Owned by the waiting frame: when the frame is gone, a late result
// has nobody to tell and is dropped.
class CompletionNotifier final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void done();
};

namespace detail {
template<typename T>
struct LimitSlot {
    std::optional<T> value;
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<> feedSlot(QCoro::Task<T> task, std::shared_ptr<LimitSlot<T>> slot,
                       QPointer<CompletionNotifier> notifier) {
    try {
        slot->value.emplace(co_await std::move(task));
    } catch (...) {
        slot->error = std::current_exception();
    }
    if (notifier)
        Q_EMIT notifier->done();
}

// Waits until `notifier` reports the work done or `limit` has passed on
// `scheduler`, whichever comes first; true when the limit came first.
inline QCoro::Task<bool> awaitDoneOrLimit(CompletionNotifier *notifier, std::chrono::milliseconds limit,
                                          Scheduler &scheduler) {
    auto expired = std::make_shared<bool>(false);
    QPointer<CompletionNotifier> target(notifier);
    // Withdrawn when this frame ends, so a late deadline touches nothing.
    ScheduledTask deadline = scheduler.callAfter(limit, notifier, [expired, target] {
        *expired = true;
        if (target)
            Q_EMIT target->done();
    });
    auto signalled = qCoro(notifier, &CompletionNotifier::done);
    co_await std::move(signalled);
    co_return *expired;
}

inline QCoro::Task<> feedVoidSlot(QCoro::Task<> task, std::shared_ptr<LimitSlot<bool>> slot,
                                  QPointer<CompletionNotifier> notifier) {
    try {
        co_await std::move(task);
        slot->value.emplace(true);
    } catch (...) {
        slot->error = std::current_exception();
    }
    if (notifier)
        Q_EMIT notifier->done();
}
} // namespace detail

// The outcome of waiting for work under a time limit.
template<typename T>
struct Limited {
    std::optional<T> value;        // present when the work finished in time
    std::exception_ptr error;      // set when the work threw in time
    bool timedOut = false;

    bool ok() const { return value.has_value(); }
};

// Awaits `task` for at most `limit`. On time-out the work keeps running in the
// background and its late result is ignored; nothing is cancelled.
template<typename T>
QCoro::Task<Limited<T>> withLimit(QCoro::Task<T> task, std::chrono::milliseconds limit,
                                  Scheduler &scheduler = Scheduler::system()) {
    auto slot = std::make_shared<detail::LimitSlot<T>>();
    auto notifier = std::make_unique<CompletionNotifier>();
    // The task starts at once and may finish synchronously, before we wait.
    auto feeder = detail::feedSlot<T>(std::move(task), slot, QPointer(notifier.get()));
    Limited<T> out;
    if (!slot->value && !slot->error) {
        auto waiting = detail::awaitDoneOrLimit(notifier.get(), limit, scheduler);
        out.timedOut = co_await std::move(waiting);
    }
    if (!out.timedOut) {
        out.value = std::move(slot->value);
        out.error = slot->error;
    }
    co_return out;
}

inline QCoro::Task<Limited<bool>> withLimit(QCoro::Task<> task, std::chrono::milliseconds limit,
                                            Scheduler &scheduler = Scheduler::system()) {
    auto slot = std::make_shared<detail::LimitSlot<bool>>();
    auto notifier = std::make_unique<CompletionNotifier>();
    auto feeder = detail::feedVoidSlot(std::move(task), slot, QPointer(notifier.get()));
    Limited<bool> out;
    if (!slot->value && !slot->error) {
        auto waiting = detail::awaitDoneOrLimit(notifier.get(), limit, scheduler);
        out.timedOut = co_await std::move(waiting);
    }
    if (!out.timedOut) {
        out.value = slot->value;
        out.error = slot->error;
    }
    co_return out;
}

// The text of a caught exception, for one log line.
QString describeException(const std::exception_ptr &error);

// Hook for errors that escaped a detached task; the application installs it at start-up.
using AsyncErrorHook = std::function<bool(const QString &error, const QString &stackTrace)>;
void setAsyncErrorHook(AsyncErrorHook hook);
void reportAsyncError(const std::exception_ptr &error);
// The same for a failure a detached task carries as a value and has nobody to hand to.
void reportAsyncFailure(const QString &error);

// Runs a task without waiting for it. Whatever it throws goes to the
// asynchronous error hook instead of being lost.
template<typename T>
void runDetached(QCoro::Task<T> task) {
    [](QCoro::Task<T> inner) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) {
            reportAsyncError(std::current_exception());
        }
    }(std::move(task));
}

} // namespace pexal
