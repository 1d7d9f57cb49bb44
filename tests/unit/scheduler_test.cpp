// The time seam: the system scheduler's guarantees that owners rely on
// (withdrawn and orphaned calls never run, withdrawing from inside a call is
// safe) and the manual scheduler's ordering that every time-based test uses.

#include "runtime/scheduler.h"
#include "tests/support/fakes/manual_scheduler.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;
using pexal::ScheduledTask;
using pexal::Scheduler;
using pexal::test::ManualScheduler;

namespace {

// The awaiter from sleepFor is kept in a named local, so it lives in the coroutine frame;
// destroying the returned task while it is suspended therefore also destroys the awaiter. woke is
// set only after the scheduler resumes the frame.
QCoro::Task<> sleepThenMark(Scheduler &scheduler, std::chrono::milliseconds delay, bool *woke) {
    auto wait = pexal::sleepFor(scheduler, delay);
    co_await wait;
    *woke = true;
}

} // namespace

class SchedulerTest : public QObject {
    Q_OBJECT
private slots:
    // The handle reports active until the call has run and inactive afterwards. The extra 20 ms
    // wait shows that a one-shot call does not fire a second time.
    void systemRunsOnceAndReportsActivity() {
        int calls = 0;
        auto task = Scheduler::system().callAfter(1ms, nullptr, [&] { ++calls; });
        QVERIFY(task.isActive());
        QTRY_COMPARE(calls, 1);
        QVERIFY(!task.isActive());
        QTest::qWait(20);
        QCOMPARE(calls, 1);
    }

    void systemDropsWithdrawnAndOrphanedCalls_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancelled") << "cancel";
        QTest::newRow("handle destroyed") << "destroy";
        QTest::newRow("context destroyed") << "context";
        QTest::newRow("handle replaced") << "replace";
    }
    // Each row withdraws the first call in a different way. The 20 ms wait gives a 0 ms call time
    // to fire, so stale must stay 0 in every row. Only "replace" schedules a second call, and that
    // call must run once.
    void systemDropsWithdrawnAndOrphanedCalls() {
        QFETCH(QString, how);
        int stale = 0, fresh = 0;
        auto context = std::make_unique<QObject>();
        auto task = std::make_unique<ScheduledTask>(
            Scheduler::system().callAfter(0ms, context.get(), [&] { ++stale; }));
        if (how == "cancel")
            task->cancel();
        else if (how == "destroy")
            task.reset();
        else if (how == "context")
            context.reset();
        else
            *task = Scheduler::system().callAfter(0ms, nullptr, [&] { ++fresh; });
        // After "destroy" there is no handle left to ask. After "replace" the handle belongs to
        // the new call, which is still pending. In the other two rows the withdrawn call must
        // already read as inactive.
        if (task && how != "replace")
            QVERIFY(!task->isActive());
        QTest::qWait(20);
        QCOMPARE(stale, 0);
        QCOMPARE(fresh, how == "replace" ? 1 : 0);
    }

    // A watchdog that re-arms itself replaces its own handle from inside the
    // call; the next call must still run, and nothing may touch freed memory.
    void systemRearmsFromInsideItsOwnCall() {
        // tick captures both task and itself by reference. The running call assigns a new call
        // into the very handle that scheduled it.
        ScheduledTask task;
        int calls = 0;
        std::function<void()> tick = [&] {
            // calls reaches 1 and 2 and re-arms each time; at 3 the condition fails, so the chain
            // stops. The later wait confirms that no fourth call happens.
            if (++calls < 3)
                task = Scheduler::system().callAfter(0ms, nullptr, tick);
        };
        task = Scheduler::system().callAfter(0ms, nullptr, tick);
        QTRY_COMPARE(calls, 3);
        QTest::qWait(20);
        QCOMPARE(calls, 3);
    }

    void sleepForResumesAndWithdrawsWithItsFrame() {
        // Time moves only through advance, so the 5 s wait is checked without real sleeping.
        ManualScheduler scheduler;
        bool woke = false;
        {
            auto sleeping = sleepThenMark(scheduler, 5s, &woke);
            QCOMPARE(scheduler.pending(), 1);
            // 4999 ms falls just short of the 5 s due time; the next 1 ms reaches it exactly and
            // resumes the frame.
            scheduler.advance(4999ms);
            QVERIFY(!woke);
            scheduler.advance(1ms);
            QVERIFY(woke);
        }
        {
            // A coroutine frame destroyed while suspended takes its awaiter,
            // and with it the wake-up, along.
            auto wait = pexal::sleepFor(scheduler, 1s);
            // Calling await_suspend with a no-op coroutine handle registers the wake-up without a
            // real coroutine. Leaving the block destroys the awaiter, and pending drops back to 0.
            QVERIFY(!wait.await_ready());
            wait.await_suspend(std::noop_coroutine());
            QCOMPARE(scheduler.pending(), 1);
        }
        QCOMPARE(scheduler.pending(), 0);
        // A zero delay is ready at once, so nothing is scheduled.
        QVERIFY(pexal::sleepFor(scheduler, 0ms).await_ready());
    }

    // Calls run in due-time order, and calls due at the same time run in the order they were
    // scheduled. A call scheduled during an advance also runs in that advance if it falls due
    // inside its window.
    void manualRunsDueCallsInOrderAtTheirOwnTime() {
        ManualScheduler scheduler;
        QList<QPair<QString, qint64>> log;
        const auto start = scheduler.now();
        // Each closure logs its name and the milliseconds elapsed since start. name is captured by
        // value because the factory's argument is a temporary.
        auto at = [&](const QString &name) {
            return [&, name] {
                log.append({name, std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now() - start).count()});
            };
        };
        // The handles are kept alive here because destroying a ScheduledTask withdraws its call,
        // as the "destroy" row above shows.
        std::vector<ScheduledTask> tasks;
        tasks.push_back(scheduler.callAfter(300ms, nullptr, at("c")));
        tasks.push_back(scheduler.callAfter(100ms, nullptr, [&, at] {
            at("a")();
            // Scheduled by a call, due within the same advance.
            tasks.push_back(scheduler.callAfter(50ms, nullptr, at("b")));
        }));
        tasks.push_back(scheduler.callAfter(300ms, nullptr, at("d")));
        // "a" is due at 100 ms, the earliest of the three calls.
        QCOMPARE(scheduler.nextDelay(), std::optional(100ms));
        // At 100 ms "a" runs and schedules "b" for 100 + 50 = 150 ms, which is still inside 250
        // ms. "c" and "d" at 300 ms stay pending.
        scheduler.advance(250ms);
        QCOMPARE(log, (QList<QPair<QString, qint64>>{{"a", 100}, {"b", 150}}));
        // Now 300 ms is reached, and "c" runs before "d" because it was scheduled first.
        scheduler.advance(50ms);
        QCOMPARE(log.size(), 4);
        QCOMPARE(log[2], (QPair<QString, qint64>{"c", 300}));
        QCOMPARE(log[3], (QPair<QString, qint64>{"d", 300}));
        QCOMPARE(scheduler.pending(), 0);
    }
};

QTEST_GUILESS_MAIN(SchedulerTest)
#include "scheduler_test.moc"
