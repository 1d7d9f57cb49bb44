/*
 * Runs the application's start-up and shut-down as coroutines on the host's QApplication. appMain
 * installs the error hooks, then awaits the audio service, push messaging and the packaged
 * configuration in that order, each bounded by withLimit on the given scheduler. Audio and push
 * failures are only logged. A configuration failure shows the failure screen instead of MyApp.
 * stepFailure turns each Limited outcome into one optional error text. appShutdown finds the home
 * pages and lesson libraries under the root view's window, disposes the pages, then waits for each
 * distinct download store's pending writes.
 */
#include "app/main/app_main.h"

#include "app/common/debug_console.h"
#include "app/common/environment_variables.h"
#include "app/common/startup_diagnostics.h"
#include "app/downloads/download_store.h"
#include "app/lessons/lesson_library.h"
#include "app/player_handler/player_handler.h"
#include "app/services/firebase_service.h"
#include "app/ui/my_app.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/startup_failure_app.h"
#include "pexal/build_config.h"
#include "runtime/async.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"

#include <QApplication>
#include <QPointer>

#include <stdexcept>

namespace pexal {

namespace {

// The error text of a step that did not complete: its own failure, the thrown
// error or the time-out.
template<typename T>
std::optional<QString> stepFailure(const Limited<T> &outcome, std::chrono::milliseconds limit) {
    // The time-out is reported ahead of any thrown error and carries the limit in its text; a 5000
    // ms limit gives "Timed out after 5000 ms".
    if (outcome.timedOut)
        return QStringLiteral("Timed out after %1 ms").arg(limit.count());
    if (outcome.error)
        return describeException(outcome.error);
    return std::nullopt;
}

// This overload is for steps whose value is itself an Expected. After the generic time-out and
// thrown-error checks, a value holding a failure supplies its own error text. Reading the value
// relies on those earlier checks having ruled out a time-out or a thrown error.
template<typename T>
std::optional<QString> stepFailure(const Limited<Expected<T>> &outcome, std::chrono::milliseconds limit) {
    if (auto failure = stepFailure<Expected<T>>(outcome, limit))
        return failure;
    if (!outcome.value->ok())
        return outcome.value->error();
    return std::nullopt;
}

// Gives the push step a task that fails at once when no push messaging service is registered, so
// the absence is logged through the same failure path as any other error.
QCoro::Task<Expected<void>> unregistered(const char *what) {
    co_return fail(QStringLiteral("No %1 service is registered").arg(QLatin1String(what)));
}

// Gathers the push client's settings from build-time constants; the OAuth client id and the
// application id go in with the messaging keys.
PushOptions pushOptions() {
    PushOptions options;
    options.apiKey = QString::fromUtf8(build::pushApiKey);
    options.appId = QString::fromUtf8(build::pushAppId);
    options.senderId = QString::fromUtf8(build::pushSenderId);
    options.projectId = QString::fromUtf8(build::pushProjectId);
    options.storageBucket = QString::fromUtf8(build::pushStorageBucket);
    options.clientId = QString::fromUtf8(build::oauthClientId);
    options.bundleId = QString::fromUtf8(build::applicationId);
    return options;
}

// Without a registered root view, the widget is shown as its own top-level window.
void show(QWidget *root) {
    if (const auto view = services().rootView)
        view->setRootWidget(root);
    else
        root->show();
}

// A failure or time-out here never stops start-up; the outcome is only logged.
QCoro::Task<> initializeMediaSession(const Timing &timing, Scheduler &scheduler) {
    StartupDiagnostics::log(QStringLiteral("Initializing audio service."));
    auto work = initAudioService(services().mediaSession);
    auto limited = withLimit(std::move(work), timing.startupServiceLimit, scheduler);
    const auto outcome = co_await std::move(limited);
    if (const auto failure = stepFailure(outcome, timing.startupServiceLimit))
        StartupDiagnostics::log(QStringLiteral("Audio service initialization failed; continuing."), failure);
    else
        StartupDiagnostics::log(QStringLiteral("Audio service initialized."));
}

QCoro::Task<> initializePushMessaging(const Timing &timing, Scheduler &scheduler) {
    StartupDiagnostics::log(QStringLiteral("Initializing Firebase."));
    const auto push = services().pushMessaging;
    // One failure scope: when the platform does not come up, messaging is not tried.
    QCoro::Task<Expected<void>> work;
    if (push)
        work = push->initializePlatform(pushOptions());
    else
        work = unregistered("push messaging");
    auto limitedPlatform = withLimit(std::move(work), timing.startupServiceLimit, scheduler);
    const auto platform = co_await std::move(limitedPlatform);
    std::optional<QString> failure = stepFailure(platform, timing.startupServiceLimit);
    // Messaging set-up runs only after the platform step succeeded. It has its own limit, so the
    // two steps together may take up to twice startupServiceLimit.
    if (!failure) {
        // Set-up that outlives its limit goes on and attaches the listeners later.
        auto setUp = FirebaseService::initialize();
        auto limitedMessaging = withLimit(std::move(setUp), timing.startupServiceLimit, scheduler);
        const auto messaging = co_await std::move(limitedMessaging);
        failure = stepFailure(messaging, timing.startupServiceLimit);
    }
    if (failure)
        StartupDiagnostics::log(QStringLiteral("Firebase initialization failed; continuing."), failure);
    else
        StartupDiagnostics::log(QStringLiteral("Firebase initialized."));
}

// Loads the packaged configuration; the failure text when it cannot be used.
QCoro::Task<std::optional<QString>> loadEnvironment(const Timing &timing, Scheduler &scheduler) {
    StartupDiagnostics::log(QStringLiteral("Loading bundled environment configuration."));
    auto verifying = EnvironmentVariables::verify();
    auto limited = withLimit(std::move(verifying), timing.environmentLimit, scheduler);
    const auto outcome = co_await std::move(limited);
    // A failed or timed-out verification returns here, before appUrl is read.
    if (auto failure = stepFailure(outcome, timing.environmentLimit))
        co_return failure;
    try {
        // Reading appUrl fails when the key is missing, which ends start-up here.
        StartupDiagnostics::log(QStringLiteral("Environment configuration loaded for ") +
                                StartupDiagnostics::safeUrl(EnvironmentVariables::appUrl()) + u'.');
    } catch (...) {
        co_return describeException(std::current_exception());
    }
    co_return std::nullopt;
}

} // namespace

QCoro::Task<> appShutdown(Timing timing, Scheduler &scheduler) {
    const std::shared_ptr<RootView> view = services().rootView;
    QWidget *window = view ? view->window() : nullptr;
    // Without a root view or a window there is nothing to dispose or flush.
    if (!window)
        co_return;
    // Every page is disposed first; the stores are flushed afterwards, one at a time.
    const QList<HomePageState *> pages = window->findChildren<HomePageState *>();
    for (HomePageState *page : pages)
        page->dispose();
    // The stores of the pages and of the downloads window (which may have
    // been used before any page existed).
    QList<QPointer<DownloadStore>> stores;
    // contains keeps a store reached through several pages or libraries from being flushed twice.
    // QPointer lets a store deleted while an earlier flush is awaited be skipped.
    const auto add = [&stores](DownloadStore *store) {
        if (!stores.contains(store))
            stores.append(store);
    };
    for (HomePageState *page : pages)
        add(page->downloads()->store());
    for (LessonLibrary *library : window->findChildren<LessonLibrary *>())
        add(library->store());
    for (const QPointer<DownloadStore> &store : stores) {
        if (!store)
            continue;
        auto writes = store->finishPendingWrites();
        auto limited = withLimit(std::move(writes), timing.shutdownWriteLimit, scheduler);
        const auto outcome = co_await std::move(limited);
        // Only the time-out is logged; the loop then moves on to the next store.
        if (outcome.timedOut)
            StartupDiagnostics::log(QStringLiteral("Downloads database writes did not finish before exit."));
    }
}

QCoro::Task<> appMain(Timing timing, Scheduler &scheduler) {
    // Every later step needs the host's application object, so its absence throws before anything
    // runs.
    if (!QApplication::instance())
        throw std::logic_error("appMain needs the host's QApplication");
    StartupDiagnostics::log(QStringLiteral("UI binding initialized."));
    installQtMessageRouting();

    // Both hooks pass the stack trace to the log only when it has text.
    PexalApplication::setFrameworkErrorHook([](const QString &error, const QString &stackTrace) {
        StartupDiagnostics::log(QStringLiteral("Unhandled UI framework error."), error,
                                stackTrace.isEmpty() ? std::nullopt : std::optional<QString>(stackTrace));
    });
    setAsyncErrorHook([](const QString &error, const QString &stackTrace) {
        StartupDiagnostics::log(QStringLiteral("Unhandled asynchronous error."), error,
                                stackTrace.isEmpty() ? std::nullopt : std::optional<QString>(stackTrace));
        return true;
    });

    // Audio comes before push messaging, and both come before the configuration. Neither of the
    // first two can stop start-up.
    auto media = initializeMediaSession(timing, scheduler);
    co_await std::move(media);
    auto push = initializePushMessaging(timing, scheduler);
    co_await std::move(push);

    auto environment = loadEnvironment(timing, scheduler);
    const std::optional<QString> failure = co_await std::move(environment);
    // On a configuration failure, the failure screen gets the log location, and MyApp is never
    // built.
    if (failure) {
        StartupDiagnostics::log(QStringLiteral("Environment configuration failed."), failure);
        show(new StartupFailureApp(QString::fromUtf8(StartupDiagnostics::logLocation)));
        co_return;
    }

    StartupDiagnostics::log(QStringLiteral("Starting root application."));
    // appUrl is read again here; loadEnvironment has already shown that it can be read.
    show(new MyApp(EnvironmentVariables::appUrl(), timing));
}

} // namespace pexal
