// The home page's load lifecycle on its own: every sequence of load events,
// errors, error page actions and watchdog expiries ends in the state the
// overlay and the web build refresh read, with one redraw per step that
// changes it.

#include "app/ui/pages/home/load_lifecycle.h"
#include "tests/support/fakes/fake_web_view.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QSignalSpy>
#include <QTest>

using namespace pexal;
using namespace pexal::test;
using namespace std::chrono_literals;

namespace {

// The single address every step loads, started, stopped and failed; transitions also makes it the
// fake view's current URL.
const QUrl page(QStringLiteral("http://app.test/app"));

// Keeps the watchdogs short and distinct. The "hang" step advances the manual clock by 30 ms, ten
// short of the 40 ms start-up watchdog. The "startup" step advances it by the full 40 ms.
Timing shortTiming() {
    Timing t;
    t.startupWatchdog = 40ms;
    t.loadingWatchdog = 30ms;
    t.blankPageProbeDelay = 20ms;
    return t;
}

// The state a sequence ends in.
struct Outcome {
    // Each flag is compared with one getter of the lifecycle. The redraw count below is the number
    // of changed signals emitted after start() returned.
    bool loading;
    bool idle;
    bool error;
    bool retrying;
    bool firstNavigationCompleted;
    int redraws;
};

} // namespace

// Registers Outcome with the meta-type system so that addColumn<Outcome> and QFETCH can carry it
// through the data table.
Q_DECLARE_METATYPE(Outcome)

class LoadLifecycleTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row names the steps in order and the state they must end in. The redraw count equals
    // the number of steps that changed the observed state.
    void transitions_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<Outcome>("outcome");
        // start/stop: a main-frame load starts/stops; error: it fails;
        // hang/startup: the loading/start-up watchdog's time passes;
        // retry/dismiss: the error page's buttons.
        QTest::newRow("nothing reported yet is not idle") << QStringList{} << Outcome{false, false, false, false, false, 0};
        // A start alone leaves the lifecycle loading and not idle, and the one changing step gives
        // one redraw.
        QTest::newRow("a load runs") << QStringList{"start"} << Outcome{true, false, false, false, false, 1};
        QTest::newRow("a load finishes") << QStringList{"start", "stop"} << Outcome{false, true, false, false, true, 2};
        // The three steps start, error and stop each redraw. The stop makes the page idle but
        // leaves the error in place, and the first navigation is not marked complete because the
        // load failed.
        QTest::newRow("a failed load keeps its error past its stop")
            << QStringList{"start", "error", "stop"} << Outcome{false, true, true, false, false, 3};
        QTest::newRow("a hang keeps its error past its stop")
            << QStringList{"start", "hang", "stop"} << Outcome{false, true, true, false, false, 3};
        // A hang advance after the stop changes nothing, so the count stays at two and no error
        // appears.
        QTest::newRow("a finished load has no hang") << QStringList{"start", "stop", "hang"}
                                                     << Outcome{false, true, false, false, true, 2};
        // Retrying stays true and the earlier error stays visible until the retried load stops,
        // which gives four redraws for four steps.
        QTest::newRow("a retry keeps the error while its load runs")
            << QStringList{"start", "error", "retry", "start"} << Outcome{true, false, true, true, false, 4};
        QTest::newRow("a retried load that finishes clears the error")
            << QStringList{"start", "error", "retry", "start", "stop"} << Outcome{false, true, false, false, true, 5};
        // A plain start after an error, with no retry, drops the error at once.
        QTest::newRow("a new load after an error clears it")
            << QStringList{"start", "error", "start"} << Outcome{true, false, false, false, false, 3};
        QTest::newRow("going on past the error") << QStringList{"start", "error", "dismiss"}
                                                 << Outcome{false, true, false, false, false, 3};
        // With no load at all, the 40 ms advance alone produces an idle error state and one
        // redraw.
        QTest::newRow("no first navigation in time") << QStringList{"startup"} << Outcome{false, true, true, false, false, 1};
        QTest::newRow("the start-up watchdog ends with the first navigation")
            << QStringList{"start", "stop", "startup"} << Outcome{false, true, false, false, true, 2};
        // One start-up watchdog per page: an error ends it as well.
        QTest::newRow("an error ends the start-up watchdog")
            << QStringList{"start", "error", "stop", "startup"} << Outcome{false, true, true, false, false, 3};
    }
    // Builds a lifecycle over the fake view, with an identity URL mapping and the manual clock. It
    // then replays the row's steps and compares the end state.
    void transitions() {
        QFETCH(QStringList, steps);
        QFETCH(Outcome, outcome);
        ManualScheduler clock;
        FakeWebView view;
        view.current = page;
        HomeLoadLifecycle lifecycle([&view] { return &view; }, [](const QUrl &url) { return url; }, shortTiming(),
                                    nullptr, clock);
        // start() runs before the spy exists, so whatever it emits is left out of the count. This
        // is why the empty row expects zero redraws.
        lifecycle.start();
        QSignalSpy redraws(&lifecycle, &HomeLoadLifecycle::changed);
        // Collects the log lines the steps write. This test compares none of them.
        LogCapture log;
        for (const QString &step : steps) {
            if (step == QLatin1String("start"))
                lifecycle.loadStarted(page);
            else if (step == QLatin1String("stop"))
                lifecycle.loadStopped(page);
            else if (step == QLatin1String("error"))
                lifecycle.receivedError({page, true}, {QStringLiteral("ConnectionErrorDomain(-102)"), "refused"});
            else if (step == QLatin1String("hang"))
                clock.advance(shortTiming().loadingWatchdog);
            else if (step == QLatin1String("startup"))
                clock.advance(shortTiming().startupWatchdog);
            else if (step == QLatin1String("retry"))
                lifecycle.retry();
            else if (step == QLatin1String("dismiss"))
                lifecycle.dismissError();
        }
        QCOMPARE(lifecycle.isLoading(), outcome.loading);
        QCOMPARE(lifecycle.isLoadIdle(), outcome.idle);
        QCOMPARE(lifecycle.errorDescription().has_value(), outcome.error);
        QCOMPARE(lifecycle.isRetrying(), outcome.retrying);
        QCOMPARE(lifecycle.firstNavigationCompleted(), outcome.firstNavigationCompleted);
        QCOMPARE(redraws.count(), outcome.redraws);
        // dispose must cancel every watchdog or probe still scheduled, so the clock must be left
        // with no pending timers.
        lifecycle.dispose();
        QCOMPARE(clock.pending(), 0);
    }

    // A stop that ends a load without an error reports the completed
    // navigation to its caller (which then runs the page's load-stop steps);
    // a stop after an error does not.
    void loadStoppedTellsWhetherTheLoadCompleted() {
        // start() is never called here, so no start-up watchdog runs. Only the return value of
        // loadStopped is under test.
        ManualScheduler clock;
        FakeWebView view;
        HomeLoadLifecycle lifecycle([&view] { return &view; }, [](const QUrl &url) { return url; }, shortTiming(),
                                    nullptr, clock);
        lifecycle.loadStarted(page);
        QVERIFY(lifecycle.loadStopped(page));
        lifecycle.loadStarted(page);
        // An explicit error shown during a running load makes the following stop report no
        // completed navigation.
        lifecycle.showError(QStringLiteral("broken"), page);
        QVERIFY(!lifecycle.loadStopped(page));
        lifecycle.dispose();
        // After dispose, a stop never reports a completion.
        QVERIFY(!lifecycle.loadStopped(page));
    }
};

QTEST_GUILESS_MAIN(LoadLifecycleTest)
#include "load_lifecycle_test.moc"
