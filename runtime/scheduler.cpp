#include "runtime/scheduler.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace pexal {
namespace {

class SystemScheduler final : public Scheduler {
public:
    Clock::time_point now() const override { return Clock::now(); }

    ScheduledTask callAfter(std::chrono::milliseconds delay, QObject *context,
                            std::function<void()> task) override {
        // The timer lives as long as the context (or until it fires or is
        // withdrawn), so a destroyed context takes its pending call with it.
        auto *timer = new QTimer(context);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QPointer<QTimer> guard(timer);
        auto done = std::make_shared<bool>(false);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, done, task = std::move(task)] {
            *done = true;
            timer->deleteLater();
            task();
        });
        timer->start(std::max(delay, std::chrono::milliseconds::zero()));
        return ScheduledTask(
            [guard, done] {
                *done = true;
                if (guard) {
                    // Withdrawing may happen from inside the timer's own call:
                    // stop it and let the event loop delete it.
                    guard->stop();
                    guard->disconnect();
                    guard->deleteLater();
                }
            },
            [guard, done] { return !*done && guard; });
    }
};

} // namespace

Scheduler &Scheduler::system() {
    static SystemScheduler scheduler;
    return scheduler;
}

} // namespace pexal
