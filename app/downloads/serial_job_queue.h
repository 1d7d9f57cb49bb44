#pragma once

#include "runtime/async.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace pexal {

namespace detail {
// A job's result for the caller waiting on it. The notifier tells the caller
// that the job has finished; owned by the slot, so it outlives the queue when
// the caller does.
template <typename T> struct JobSlot {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    std::unique_ptr<CompletionNotifier> notifier = std::make_unique<CompletionNotifier>();
};
} // namespace detail

// Runs asynchronous jobs one at a time, in the order they were posted, each
// started from the event loop. A job that waits keeps the queue until it has
// finished, so jobs never interleave: a read-modify-write of a shared file
// posted here cannot be overtaken by another one.
//
// Destroying the queue drops the jobs that have not started; their callers
// are never resumed.
class SerialJobQueue final : public QObject {
    Q_OBJECT
public:
    using Job = std::function<QCoro::Task<>()>;

    explicit SerialJobQueue(QObject *parent = nullptr);

    void post(Job job);

    // Posts `job` and completes with its result once it has had its turn.
    template <typename T> QCoro::Task<T> run(std::function<QCoro::Task<T>()> job) {
        static_assert(!std::is_void_v<T>, "post() a job that produces nothing");
        auto slot = std::make_shared<detail::JobSlot<T>>();
        post([job = std::move(job), slot]() -> QCoro::Task<> {
            try {
                slot->value.emplace(co_await job());
            } catch (...) {
                slot->error = std::current_exception();
            }
            slot->finished = true;
            Q_EMIT slot->notifier->done();
        });
        if (!slot->finished)
            co_await qCoro(slot->notifier.get(), &CompletionNotifier::done);
        if (slot->error)
            std::rethrow_exception(slot->error);
        co_return std::move(*slot->value);
    }

    // True while a job runs or waits for its turn.
    bool isBusy() const { return m_running || !m_jobs.empty(); }

private:
    void scheduleNext();
    void startNext();
    QCoro::Task<> execute(Job job);

    std::deque<Job> m_jobs;
    bool m_running = false;
    bool m_scheduled = false;
};

} // namespace pexal
