// The library's start-up order with platform services that fail, hang or
// succeed, and the two application-wide error hooks.

#include "app/main/app_main.h"
#include "app/ui/my_app.h"
#include "runtime/async.h"
#include "runtime/pexal_application.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/fakes/test_root_view.h"
#include "tests/support/log_capture.h"

#include <QCoroTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;
using namespace std::chrono_literals;

namespace {

// Runs appMain against fake platform services and checks, from captured log lines, the order of
// its start-up steps, that a failing or silent service is logged and skipped, and that stray
// exceptions reach the application-wide hooks instead of ending the process. Before each test,
// init builds fresh fakes and registers them in the global services(), and cleanup clears that
// registry again. Tests set fields on the fakes (hold, fails, platformFails) before calling
// appMain. Start-up limits are timed by a ManualScheduler, so a hanging service is cut off only
// when a test advances that clock.
class FakeMediaSession final : public MediaSessionService {
public:
    Gate *hold = nullptr;
    bool fails = false;
    // While hold is set, start suspends on the gate, which is how a test makes the service hang.
    // Once it resumes, fails chooses between an error and the handler made by builder.
    QCoro::Task<Expected<std::shared_ptr<MediaSessionHandler>>> start(MediaSessionConfig,
                                                                        MediaSessionHandlerBuilder builder) override {
        if (hold)
            co_await hold->wait();
        if (fails)
            co_return fail(QStringLiteral("no media bus"));
        co_return builder();
    }
};

class FakePush final : public PushMessagingService {
public:
    bool platformFails = false;
    // Counts initializeMessaging calls, so a test can tell whether start-up went on to
    // registration after the platform step.
    int messagingCalls = 0;
    QCoro::Task<Expected<void>> initializePlatform(PushOptions) override {
        if (platformFails)
            co_return fail(QStringLiteral("push platform refused"));
        co_return Expected<void>();
    }
    QCoro::Task<Expected<void>> initializeMessaging() override {
        ++messagingCalls;
        co_return Expected<void>();
    }
    // Succeeds with an empty optional, meaning there is no token rather than an error.
    QCoro::Task<Expected<std::optional<QString>>> token() override { co_return std::optional<QString>(); }
    QCoro::Task<Expected<void>> subscribeToTopic(QString) override { co_return Expected<void>(); }
    QCoro::Task<Expected<void>> unsubscribeFromTopic(QString) override { co_return Expected<void>(); }
};

// Throws from its event handler, as a buggy widget would.
class ThrowingObject final : public QObject {
public:
    // Only QEvent::User throws; every other event goes to QObject::event, so the object behaves
    // normally apart from that one event.
    bool event(QEvent *e) override {
        if (e->type() == QEvent::User)
            throw std::runtime_error("paint went wrong");
        return QObject::event(e);
    }
};

} // namespace

class StartupSequenceTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<TestRootView> m_root;
    std::shared_ptr<FakeMediaSession> m_media;
    std::shared_ptr<FakePush> m_push;
    // The start-up limits' clock: it moves only where a test moves it, so
    // services that answer are never cut off by a slow machine.
    std::unique_ptr<ManualScheduler> m_clock;

    // All three limits are 150 ms. This lets the hanging test advance the manual clock by 149 ms
    // and then 1 ms, stopping just short of the limit and then exactly at it.
    Timing shortTiming() const {
        Timing t;
        t.startupServiceLimit = 150ms;
        t.environmentLimit = 150ms;
        t.splashValueLimit = 150ms;
        return t;
    }

private Q_SLOTS:
    // A new temporary directory per test, handed to FakePaths, keeps files written by one test
    // away from the next.
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        m_root = std::make_shared<TestRootView>();
        m_media = std::make_shared<FakeMediaSession>();
        m_push = std::make_shared<FakePush>();
        m_clock = std::make_unique<ManualScheduler>();
        services().clear();
        services().rootView = m_root;
        services().mediaSession = m_media;
        services().pushMessaging = m_push;
        services().secureStore = std::make_shared<FakeSecureStore>();
        services().deviceInfo = std::make_shared<FakeDeviceInfo>();
        services().packageInfo = std::make_shared<FakePackageInfo>();
        services().paths = std::make_shared<FakePaths>(m_dir->path());
    }
    void cleanup() {
        m_root.reset();
        services().clear();
    }

    void stepsRunInOrderAndStartTheRootApplication() {
        // A refused push platform checks that a failed step is logged with its reason and that
        // start-up still goes on to the environment and the root application.
        m_push->platformFails = true;
        LogCapture log;
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            auto starting = appMain(shortTiming(), *m_clock);
            co_await std::move(starting);
            co_return std::nullopt;
        }());
        const QStringList order = {
            QStringLiteral("UI binding initialized."),
            QStringLiteral("Initializing audio service."),
            QStringLiteral("Audio service initialized."),
            QStringLiteral("Initializing Firebase."),
            QStringLiteral("Firebase initialization failed; continuing. | push platform refused"),
            QStringLiteral("Loading bundled environment configuration."),
            QStringLiteral("Environment configuration loaded for http://127.0.0.1:8917."),
            QStringLiteral("Starting root application."),
        };
        // at holds the position of the previous match, and searching from at + 1 forces each line
        // to come later. A missing line makes indexOf fail the check: for the first line, at is
        // -1, so a result of -1 is not greater than at.
        int at = -1;
        for (const QString &line : order) {
            const int next = log.indexOf(line, at + 1);
            QVERIFY2(next > at, qPrintable(QStringLiteral("missing or out of order: ") + line + u'\n' +
                                           log.lines().join(u'\n')));
            at = next;
        }
        // A push platform that failed is not asked to register.
        QCOMPARE(m_push->messagingCalls, 0);
        // qobject_cast yields null unless the root view really holds a MyApp.
        QVERIFY(qobject_cast<MyApp *>(m_root->root()));
    }

    // A service that never answers costs its limit, then start-up goes on.
    void hangingMediaSessionIsBoundedByItsLimit() {
        Gate never;
        m_media->hold = &never;
        LogCapture log;
        RUN_CORO([this, &log]() -> QCoro::Task<CoroResult> {
            auto starting = appMain(shortTiming(), *m_clock);
            // Start-up waits for the silent service until its limit, not longer.
            m_clock->advance(149ms);
            CO_VERIFY(!log.contains(QStringLiteral("Initializing Firebase.")));
            m_clock->advance(1ms);
            co_await std::move(starting);
            co_return std::nullopt;
        }());
        QVERIFY(log.contains(QStringLiteral("Audio service initialization failed; continuing. | Timed out after 150 ms")));
        QVERIFY(log.contains(QStringLiteral("Firebase initialized.")));
        QCOMPARE(m_push->messagingCalls, 1);
        QVERIFY(log.contains(QStringLiteral("Starting root application.")));
        // The late answer is ignored.
        never.open();
        QCoreApplication::processEvents();
        QCOMPARE(log.count(QStringLiteral("Audio service initialized.")), 0);
    }

    void errorHooksLogAndKeepTheProcessAlive() {
        LogCapture log;
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            auto starting = appMain(shortTiming(), *m_clock);
            co_await std::move(starting);
            co_return std::nullopt;
        }());
        // The coroutine throws after a 1 ms sleep, with no caller awaiting it, so only the
        // application-wide asynchronous hook can see the exception.
        runDetached([]() -> QCoro::Task<> {
            co_await QCoro::sleepFor(1ms);
            throw std::runtime_error("late callback failed");
        }());
        ThrowingObject thrower;
        // The event loop delivers this event later, and ThrowingObject throws from it.
        // QTRY_COMPARE keeps the loop running until each hook message has appeared exactly once.
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        QTRY_COMPARE(log.count(QStringLiteral("Unhandled asynchronous error. | late callback failed")), 1);
        QTRY_COMPARE(log.count(QStringLiteral("Unhandled UI framework error. | paint went wrong")), 1);
    }
};

int main(int argc, char **argv) {
    prepareWebEngineProcess();
    PexalApplication app(argc, argv);
    StartupSequenceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "startup_sequence_test.moc"
