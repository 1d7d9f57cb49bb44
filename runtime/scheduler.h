#pragma once

#include <QObject>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

namespace pexal {

// A pending call made through a Scheduler. Move-only; destroying or cancelling
// the handle withdraws the call if it has not run yet, so an owner that keeps
// its handles as members can never be called back after it is gone.
class ScheduledTask final {
public:
    ScheduledTask() = default;
    explicit ScheduledTask(std::function<void()> cancel, std::function<bool()> active)
        : m_cancel(std::move(cancel)), m_active(std::move(active)) {}
    ScheduledTask(const ScheduledTask &) = delete;
    ScheduledTask &operator=(const ScheduledTask &) = delete;
    ScheduledTask(ScheduledTask &&other) noexcept { swap(other); }
    ScheduledTask &operator=(ScheduledTask &&other) noexcept {
        if (this != &other) {
            cancel();
            swap(other);
        }
        return *this;
    }
    ~ScheduledTask() { cancel(); }

    // Withdraws the call; does nothing once it has run or was withdrawn.
    void cancel() {
        auto cancelCall = std::exchange(m_cancel, nullptr);
        m_active = nullptr;
        if (cancelCall)
            cancelCall();
    }
    // True while the call is still waiting to run.
    bool isActive() const { return m_active && m_active(); }

private:
    void swap(ScheduledTask &other) noexcept {
        std::swap(m_cancel, other.m_cancel);
        std::swap(m_active, other.m_active);
    }

    std::function<void()> m_cancel;
    std::function<bool()> m_active;
};

// The one source of time for behaviour that depends on it: watchdogs, retry
// waits, back-off, heartbeats, periodic maintenance. The product uses
// Scheduler::system() (Qt timers on the calling thread's event loop); tests
// pass a manual scheduler and advance its clock, so nothing is tested by
// waiting on real time.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Scheduler() = default;

    virtual Clock::time_point now() const = 0;

    // Calls `task` once, `delay` from now, on the calling thread. The call is
    // dropped if the returned handle is cancelled or destroyed first, or if
    // `context` (when given) is destroyed first. A repeating activity
    // schedules its next call from inside the task.
    [[nodiscard]] virtual ScheduledTask callAfter(std::chrono::milliseconds delay, QObject *context,
                                                  std::function<void()> task) = 0;

    static Scheduler &system();
};

// Suspends a coroutine for `delay` on `scheduler`. Destroying the suspended
// coroutine withdraws the wake-up. Keep the awaiter in a named local
// (`auto wait = sleepFor(scheduler, delay); co_await wait;`): g++ 12 can
// destroy a temporary awaiter twice inside a coroutine.
class SleepFor final {
public:
    SleepFor(Scheduler &scheduler, std::chrono::milliseconds delay) : m_scheduler(&scheduler), m_delay(delay) {}

    bool await_ready() const noexcept { return m_delay <= std::chrono::milliseconds::zero(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        *m_wakeUp = m_scheduler->callAfter(m_delay, nullptr, [waiting] { waiting.resume(); });
    }
    void await_resume() const noexcept {}

private:
    Scheduler *m_scheduler;
    std::chrono::milliseconds m_delay;
    // Shared, because QCoro's promise may hand the coroutine a copy of the
    // awaiter; whichever copy the suspended frame holds withdraws the wake-up.
    std::shared_ptr<ScheduledTask> m_wakeUp = std::make_shared<ScheduledTask>();
};

inline SleepFor sleepFor(Scheduler &scheduler, std::chrono::milliseconds delay) { return {scheduler, delay}; }

} // namespace pexal
