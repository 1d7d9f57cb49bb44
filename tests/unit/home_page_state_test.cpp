/*
 * Unit tests that drive HomePageState through a fake web view, fake platform services and a manual
 * scheduler, covering navigation policy, the rate limit on sub-frame link hand-offs, device
 * permissions, the start-up and loading watchdogs, the blank-page probe, error and retry state,
 * the choice of connection overlay, and disposal. Every test builds a Page fixture that constructs
 * the state with the scheduler, calls initState and, unless told otherwise, hands the state the
 * fake view, so the state always sees initState before handleWebViewCreated. Timers fire only when
 * a test advances the scheduler, which lets thresholds be checked to the millisecond, for example
 * 59 ms silent and 60 ms firing. init and cleanup reset the process-wide service registry and the
 * graphics-failure flag so that no test's fakes or flags reach the next one. Coroutine handlers
 * are started detached; their answers are written through pointers and waited for with qWaitFor or
 * the QTRY macros.
 */
#include "app/common/startup_diagnostics.h"
#include "app/ui/pages/home/blank_page_probe.h"
#include "app/ui/pages/home/context_menu.h"
#include "app/ui/pages/home/device_permissions.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/fake_web_view.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

using namespace pexal;
using namespace std::chrono_literals;
using pexal::test::CoroResult;
using pexal::test::FakeConnectivity;
using pexal::test::FakeMicrophone;
using pexal::test::FakeUrlOpener;
using pexal::test::LogCapture;

namespace {

// The origin every test treats as the application's own; the permission rows show that another
// scheme (http) or port (8443) on this host counts as a different site.
const QString appUrl = QStringLiteral("https://app.pexal.test");

// The device identity every Page is built from; withParameters copies the same six fields, so
// expected URLs carry exactly what the state appends.
HomePageInputs sampleInputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// Redirect targets are compared as FullyEncoded strings rather than QUrl objects, so two URLs that
// differ only in how their query is encoded are not taken as equal by accident.
QString text(const QUrl &url) { return url.toString(QUrl::FullyEncoded); }

// Builds the URL a redirect must equal by letting WebViewQueryParameters::addTo apply the sample
// inputs, so no test hard-codes the parameter names or their order.
QUrl withParameters(const QString &url) {
    WebViewQueryParameters params;
    const HomePageInputs in = sampleInputs();
    params.deviceId = in.deviceId;
    params.deviceName = in.deviceName;
    params.appVersion = in.appVersion;
    params.deviceType = in.deviceType;
    params.platform = in.platform;
    params.osVersion = in.osVersion;
    return params.addTo(QUrl(url));
}

// Short watchdogs; the start-up watchdog is long unless a test is about it,
// so it never interferes.
Timing shortTiming() {
    Timing t;
    // Long enough that no test outside startupWatchdog ever reaches it; that test lowers it to 40
    // ms.
    t.startupWatchdog = 10s;
    // The loading tests step to 59 ms and then 60 ms to catch the exact moment this fires.
    t.loadingWatchdog = 60ms;
    // Loads wait this long before the probe script runs; blankPageProbe checks 19 ms (no run) and
    // 20 ms (one run).
    t.blankPageProbeDelay = 20ms;
    // Maintenance has tests of its own; here a run would only start store
    // jobs that no test waits for.
    t.maintenanceInterval = 24h;
    // Returned by value, so each test may change one field, as startupWatchdog and the loading
    // tests do, without touching the others.
    return t;
}

// A created page with a fake web view, started like the real one. Its
// watchdogs and timers wait on `clock`, which moves only when the test says.
struct Page {
    // With create false the view is never attached, which the pending-URL, back-request and retry
    // rows need; `state` is declared last so that `clock` and `view` already exist when the state
    // is built with the clock.
    explicit Page(const Timing &timing = shortTiming(), bool create = true)
        : state(sampleInputs(), appUrl, timing, nullptr, clock) {
        // Only the blank-page probe is counted; the page scripts injected
        // after a load run and succeed.
        view.answer = [this](const QString &script) -> QVariant {
            // Scripts other than the probe (those injected after a load) get "ok", so only probe
            // runs move `evaluations`.
            if (script != BlankPageProbe::script())
                return QStringLiteral("ok");
            ++evaluations;
            // A throw here stands for a failed script evaluation; blankPageProbeFailureOnlyLogs
            // expects the state to log the exception text and show no error.
            if (failEvaluate)
                throw std::runtime_error("script evaluation failed");
            // Whatever the test stored, including a null QVariant or a number, reaches the probe's
            // parser unchanged.
            return probeResult;
        };
        // initState runs before the view is handed over; the pending-URL test depends on this
        // order when it creates the view later.
        state.initState();
        if (create)
            state.handleWebViewCreated(&view);
    }
    // A finished navigation to `url` without error.
    void load(const QUrl &url) {
        // The current URL is set before the load events because the blank-page probe compares it
        // with the loaded URL and skips a page that has moved on.
        view.current = url;
        state.handleWebViewLoadStart(url);
        // The load stop is a coroutine; it is started detached and not awaited, so any check that
        // needs its later steps uses a QTRY macro.
        runDetached(state.handleWebViewLoadStop(url));
    }
    test::ManualScheduler clock;
    test::FakeWebView view;
    // Counts only runs of BlankPageProbe::script(), never the other injected scripts.
    int evaluations = 0; // of the blank-page probe
    QVariant probeResult;
    bool failEvaluate = false;
    // Destroyed first of the members, so the state never outlives the clock or view it was given.
    HomePageState state;
};

// The page's answer to a permission request that needs no waiting on anyone.
bool askPermission(HomePageState &state, PermissionRequest request) {
    // Empty until the coroutine writes the answer; qWaitFor below polls it while the event loop
    // runs.
    std::optional<bool> answer;
    // The coroutine lambda captures nothing and takes its values as parameters, so they live in
    // the coroutine frame and not in the temporary lambda, which is gone once this statement ends.
    runDetached([](HomePageState *s, PermissionRequest r, std::optional<bool> *out) -> QCoro::Task<> {
        auto handling = s->handlePermissions(std::move(r));
        *out = co_await std::move(handling);
    }(&state, std::move(request), &answer));
    // Spins the event loop for up to 5 s; qFatal ends the whole run because the function has no
    // bool to return if no answer arrives.
    if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 5000))
        qFatal("the permission request did not answer");
    return *answer;
}

} // namespace

// Needed so QFETCH and addColumn can hold these types in QVariant test rows.
Q_DECLARE_METATYPE(NavigationPlan::Kind)
Q_DECLARE_METATYPE(DeviceResource)
Q_DECLARE_METATYPE(ConnectionIssuePage)
Q_DECLARE_METATYPE(MicrophonePermission::Status)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(ConsoleMessage::Level)

class TestHomePageState final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Every started page checks its web build at the application's host,
        // a made-up one here: the proxy, a closed loopback port, keeps those
        // requests on this machine and lets them fail at once.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    }
    void init() {
        // Each test starts from empty services; a test that needs a microphone or connectivity
        // fake installs it before building its Page.
        services().clear();
        // Kept as a member so tests can read which URLs the page handed to the operating system.
        services().urlOpener = m_opener = std::make_shared<FakeUrlOpener>();
    }
    void cleanup() {
        services().clear();
        // The graphics-failure flag is process-wide; leaving it set would show the graphics page
        // in every later test.
        StartupDiagnostics::windowsWebViewGraphicsFailure().setValue(false);
    }

    // ---- Navigation policy

    void navigation_data() {
        QTest::addColumn<QString>("url"); // empty: the request has no URL
        QTest::addColumn<bool>("mainFrame");
        QTest::addColumn<NavigationPlan::Kind>("kind");
        QTest::addColumn<QString>("redirectTo");
        QTest::addColumn<bool>("signIn");
        QTest::addColumn<bool>("openedExternally");

        using K = NavigationPlan::Kind;
        // The expected redirect target for an app page with no parameters, computed once for two
        // rows.
        const QString withParams = text(withParameters(appUrl + "/courses/7"));
        // A request without a URL is allowed as it is: nothing is cancelled, logged or opened.
        QTest::newRow("no URL") << "" << true << K::Allow << "" << false << false;
        // Account hosts are cancelled as sign-in: the debug banner is logged and nothing is opened
        // outside the app.
        QTest::newRow("account host") << "https://accounts.google.com/o/oauth2/v2/auth?client_id=x" << true
                                      << K::Cancel << "" << true << false;
        // Subdomains of an account host match too, and the match also applies to sub-frames.
        QTest::newRow("account subdomain in a sub-frame")
            << "https://ssl.accounts.google.com/x" << false << K::Cancel << "" << true << false;
        // The host only ends with the account host's text without a dot before it, so it is not a
        // sign-in; it is handled as another site and opened externally.
        QTest::newRow("look-alike host is another site")
            << "https://notaccounts.google.com/x" << true << K::Cancel << "" << false << true;
        QTest::newRow("OAuth API host") << "https://oauth2.googleapis.com/token" << true << K::Cancel << "" << true
                                        << false;
        QTest::newRow("YouTube account host") << "https://accounts.youtube.com/accounts/SetSID" << false << K::Cancel
                                              << "" << true << false;
        // A sign-in path on the application's own host is still cancelled as sign-in rather than
        // redirected.
        QTest::newRow("app's own Google sign-in path") << appUrl + "/auth/google?next=/x" << true << K::Cancel << ""
                                                       << true << false;
        // The sign-in path matches on a foreign host and ignores letter case.
        QTest::newRow("sign-in path on any host, any case") << "https://other.test/Social/GOOGLE" << true
                                                            << K::Cancel << "" << true << false;
        QTest::newRow("oauth path") << "https://other.test/api/oauth/start" << false << K::Cancel << "" << true
                                    << false;
        // This callback path on the app host is not treated as sign-in: it is re-issued with the
        // device parameters like any app page.
        QTest::newRow("app callback without parameters is re-issued")
            << appUrl + "/auth/google/callback?code=1" << true << K::Redirect
            << text(withParameters(appUrl + "/auth/google/callback?code=1")) << false << false;
        // Once parameters are present the same kind of path is allowed.
        QTest::newRow("app verified page with parameters")
            << text(withParameters(appUrl + "/auth/google/verified")) << true << K::Allow << "" << false << false;
        // Unlike the app's own callback, this path on a foreign host is not sign-in; it is another
        // site, so it is cancelled and opened externally.
        QTest::newRow("callback outside the app") << "https://other.test/auth/google/callback?code=1" << true
                                                  << K::Cancel << "" << false << true;
        // Sub-frames of the app are allowed without parameters; only main-frame app pages are
        // redirected to add them.
        QTest::newRow("app page in a sub-frame") << appUrl + "/embed" << false << K::Allow << "" << false << false;
        QTest::newRow("app page with parameters") << withParams << true << K::Allow << "" << false << false;
        QTest::newRow("app page without parameters")
            << appUrl + "/courses/7" << true << K::Redirect << withParams << false << false;
        // A device_id already in the query does not satisfy the check; the URL is redirected with
        // the value addTo produces.
        QTest::newRow("app page with another device id")
            << appUrl + "/courses/7?device_id=old" << true << K::Redirect
            << text(withParameters(appUrl + "/courses/7?device_id=old")) << false << false;
        // Any other web site is kept out of the view and handed to the system browser.
        QTest::newRow("another site") << "https://other.test/page" << true << K::Cancel << "" << false << true;
        QTest::newRow("another site in a sub-frame") << "https://ads.other.test/frame" << false << K::Cancel << ""
                                                     << false << true;
        // Only web, mail and phone links are handed to the operating system.
        QTest::newRow("placeholder sub-frame") << "about:blank" << false << K::Cancel << "" << false << false;
        QTest::newRow("srcdoc sub-frame") << "about:srcdoc" << false << K::Cancel << "" << false << false;
        QTest::newRow("data sub-frame") << "data:text/html,<p>x</p>" << false << K::Cancel << "" << false << false;
        QTest::newRow("blob sub-frame") << "blob:https://other.test/2f1c" << false << K::Cancel << "" << false
                                        << false;
        // Schemes that are neither web, mail nor phone are cancelled silently in both frame kinds.
        QTest::newRow("file share in a sub-frame") << "smb://host/share" << false << K::Cancel << "" << false << false;
        // Even a main-frame click on a non-web scheme is not handed to the operating system.
        QTest::newRow("shell link in the main frame") << "ssh://host" << true << K::Cancel << "" << false << false;
        QTest::newRow("local file") << "file:///etc/passwd" << true << K::Cancel << "" << false << false;
        // Mail and phone links are handed out rather than dropped.
        QTest::newRow("mail link") << "mailto:team@other.test" << true << K::Cancel << "" << false << true;
        QTest::newRow("phone link") << "tel:+982100000000" << true << K::Cancel << "" << false << true;
        // The scheme test ignores case, so a capitalised HTTPS link is still a web link.
        QTest::newRow("web link in capitals") << "HTTPS://other.test/x" << true << K::Cancel << "" << false << true;
        // Host matching is exact: a host that starts with the app's host but continues is a
        // foreign site.
        QTest::newRow("host that merely starts with the app's")
            << "https://app.pexal.test.evil.test/" << true << K::Cancel << "" << false << true;
    }
    void navigation() {
        QFETCH(QString, url);
        QFETCH(bool, mainFrame);
        QFETCH(NavigationPlan::Kind, kind);
        QFETCH(QString, redirectTo);
        QFETCH(bool, signIn);
        QFETCH(bool, openedExternally);

        Page page;
        LogCapture log;
        NavigationAction action;
        // An empty cell leaves action.url unset, which is how the "no URL" row reaches the policy.
        if (!url.isEmpty())
            action.url = QUrl(url);
        action.isMainFrame = mainFrame;
        // The plan is returned without loading anything; the checks below read the plan, the log
        // and the opener.
        const NavigationPlan plan = page.state.handleNavigation(action);

        QCOMPARE(plan.kind, kind);
        if (kind == NavigationPlan::Kind::Redirect)
            QCOMPARE(text(plan.url), redirectTo);
        // Sign-in detection can be seen only through this banner in the log, so its presence
        // stands for the signIn column.
        QCOMPARE(log.contains("---------------- GOOGLE AUTH DEBUG START ----------------"), signIn);
        // The opener must have received exactly the requested URL, and nothing at all for rows
        // that do not open externally.
        QCOMPARE(m_opener->opened, openedExternally ? QList<QUrl>{QUrl(url)} : QList<QUrl>{});
        // Cancelled requests that are neither sign-in nor handed out must leave one line that
        // names only the scheme.
        if (kind == NavigationPlan::Kind::Cancel && !signIn && !openedExternally) {
            // One line naming the scheme, never the address.
            const QString scheme = QUrl(url).scheme();
            QVERIFY(log.contains("Navigation to a " + scheme + ": URL cancelled without opening it outside the app."));
            QVERIFY(!log.contains(url.mid(scheme.size() + 1)));
        }
        // The policy itself never loads anything; the view applies the plan.
        QVERIFY(page.view.loads.isEmpty());
    }

    // Sub-frames may hand links to the system browser, one per 2 s on the
    // page's clock; the main frame (the user's own clicks) is not counted.
    // Each step is "<ms since the last step> <sub|main> <url>".
    void subFrameHandOversAreSpaced_data() {
        // Each step's delay is relative to the previous step, so the clock is advanced before
        // every request.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("opened"); // which steps reached the browser
        // Two sub-frame links in the same millisecond: only the first is handed out.
        QTest::newRow("two at once") << QStringList{"0 sub https://ads.test/a", "0 sub https://ads.test/b"}
                                     << QList<int>{0};
        // At 1999 ms the second link is still inside the 2 s window and is dropped.
        QTest::newRow("just under the interval")
            << QStringList{"0 sub https://ads.test/a", "1999 sub https://ads.test/b"} << QList<int>{0};
        // At exactly 2000 ms the window has passed, so the bound is inclusive.
        QTest::newRow("at the interval") << QStringList{"0 sub https://ads.test/a", "2000 sub https://ads.test/b"}
                                         << QList<int>{0, 1};
        // Times are 0, 1500 and 2000 ms: b is dropped, and c opens because the window is measured
        // from a, the last link opened, not from b.
        QTest::newRow("a dropped one does not restart the wait")
            << QStringList{"0 sub https://ads.test/a", "1500 sub https://ads.test/b", "500 sub https://ads.test/c"}
            << QList<int>{0, 2};
        // A mailto link at 0 ms blocks a web link at 10 ms: both kinds share one window.
        QTest::newRow("mail and web links share the count")
            << QStringList{"0 sub mailto:x@ads.test", "10 sub https://ads.test/b"} << QList<int>{0};
        // The main-frame links neither count toward the window nor get dropped, but the sub-frame
        // link b at 0 ms is still inside a's window and is dropped.
        QTest::newRow("main frame always goes")
            << QStringList{"0 sub https://ads.test/a", "0 main https://other.test/1", "0 main https://other.test/2",
                           "0 sub https://ads.test/b"}
            << QList<int>{0, 1, 2};
    }
    void subFrameHandOversAreSpaced() {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, opened);
        Page page;
        LogCapture log;
        QList<QUrl> expected;
        QStringList drops;
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const QStringList parts = steps.at(i).split(u' ');
            // The first step advances by 0, so the first link always falls on the page's starting
            // time.
            page.clock.advance(std::chrono::milliseconds(parts.at(0).toInt()));
            NavigationAction action;
            action.url = QUrl(parts.at(2));
            // Any word other than "main" marks a sub-frame request.
            action.isMainFrame = parts.at(1) == QLatin1String("main");
            const NavigationPlan plan = page.state.handleNavigation(action);
            // None of these URLs belongs to the app, so every plan cancels; what differs is
            // whether openExternally is set.
            QCOMPARE(plan.kind, NavigationPlan::Kind::Cancel);
            if (opened.contains(int(i))) {
                expected << *action.url;
                QCOMPARE(plan.openExternally, *action.url);
            } else {
                QVERIFY(plan.openExternally.isEmpty());
                // The expected drop line names the host only, e.g. "ads.test", never the path.
                drops << "Sub-frame link to " + action.url->host() +
                             " not opened in the system browser: one was opened less than 2 s ago.";
            }
        }
        // The opener's list must match the handed-out links exactly and in order.
        QCOMPARE(m_opener->opened, expected);
        // One line per dropped link, naming its host only.
        QCOMPARE(log.messages().filter("Sub-frame link"), drops);
    }

    void redirectedNavigationIsAllowedNextTime() {
        Page page;
        NavigationAction action;
        action.url = QUrl(appUrl + "/lesson?x=1");
        // The first request lacks parameters and gets a redirect.
        const NavigationPlan first = page.state.handleNavigation(action);
        QCOMPARE(first.kind, NavigationPlan::Kind::Redirect);
        action.url = first.url;
        // Sending the redirect's own URL must be allowed, so a redirect never leads to another
        // redirect.
        QCOMPARE(page.state.handleNavigation(action).kind, NavigationPlan::Kind::Allow);
    }

    void pendingUrlIsLoadedOnceWhenTheViewExists() {
        Page page(shortTiming(), false);
        // Without a view the URL is stored instead of loaded.
        page.state.openAppUrlOnHomePage(QUrl(appUrl + "/first"));
        // A second request replaces the first; only "/second" stays pending, with parameters
        // added.
        page.state.openAppUrlOnHomePage(QUrl(appUrl + "/second"));
        QCOMPARE(page.state.pendingUrl(), std::optional<QString>(text(withParameters(appUrl + "/second"))));
        QVERIFY(page.view.loads.isEmpty());

        // Creating the view loads the pending URL once, clears it and focuses the view once.
        page.state.handleWebViewCreated(&page.view);
        QCOMPARE(page.view.loads, QList<QUrl>{withParameters(appUrl + "/second")});
        QVERIFY(!page.state.pendingUrl());
        QCOMPARE(page.view.focuses, 1);

        // With the view present, later requests load at once instead of waiting.
        page.state.openAppUrlOnHomePage(QUrl(appUrl + "/third"));
        QCOMPARE(page.view.loads.size(), 2);
        QCOMPARE(page.view.loads.last(), withParameters(appUrl + "/third"));
    }

    // ---- Back requests, fullscreen, permissions

    void onWillPop_data() {
        QTest::addColumn<bool>("created");
        QTest::addColumn<bool>("canGoBack");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("backs");
        // With no view nothing can go back, so the request returns true and no back step happens.
        QTest::newRow("no web view") << false << true << appUrl + "/x" << true << 0;
        QTest::newRow("no history") << true << false << appUrl + "/x" << true << 0;
        // On the bare application URL the request returns true and does not go back.
        QTest::newRow("bare application URL") << true << true << appUrl << true << 0;
        // A start page that has parameters no longer equals the bare URL, so the view steps back
        // and the call returns false.
        QTest::newRow("start page with parameters") << true << true << text(withParameters(appUrl)) << false << 1;
        QTest::newRow("another page") << true << true << appUrl + "/courses" << false << 1;
    }
    void onWillPop() {
        QFETCH(bool, created);
        QFETCH(bool, canGoBack);
        QFETCH(QString, current);
        QFETCH(bool, answer);
        QFETCH(int, backs);
        Page page(shortTiming(), created);
        page.view.canBack = canGoBack;
        page.view.current = QUrl(current);
        // The return value and the count of back steps are checked together; a true answer always
        // comes with zero back steps in these rows.
        QCOMPARE(page.state.onWillPop(), answer);
        QCOMPARE(page.view.backs, backs);
    }

    void videoFullscreenDoesNotRedraw() {
        Page page;
        QSignalSpy redraws(&page.state, &HomePageState::changed);
        // Switching video fullscreen on and off must not emit changed, so the page is not redrawn
        // for it.
        page.state.setVideoFullscreen(true);
        QVERIFY(page.state.isVideoFullscreen());
        page.state.setVideoFullscreen(false);
        QVERIFY(!page.state.isVideoFullscreen());
        QCOMPARE(redraws.count(), 0);
    }

    // The application's own documents follow the microphone rule; a document
    // of any other origin is denied everything, with one line naming its host.
    void microphonePermission_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("wantsMicrophone");
        QTest::addColumn<MicrophonePermission::Status>("status");
        QTest::addColumn<MicrophonePermission::Status>("answer");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("settingsOpened");
        using S = MicrophonePermission::Status;
        const QString app = appUrl;
        // A non-microphone request from the app is granted without asking the system, even when
        // the microphone is permanently denied.
        QTest::newRow("other resources only") << app << false << S::PermanentlyDenied << S::Denied << true << 0 << 0;
        // An already granted microphone still counts one request to the system.
        QTest::newRow("already granted") << app << true << S::Granted << S::Granted << true << 1 << 0;
        QTest::newRow("user grants") << app << true << S::Denied << S::Granted << true << 1 << 0;
        QTest::newRow("user denies") << app << true << S::Denied << S::Denied << false << 1 << 0;
        // A permanent denial skips the request, opens the system settings once and answers false,
        // whatever the fake would have answered.
        QTest::newRow("permanently denied") << app << true << S::PermanentlyDenied << S::Granted << false << 0 << 1;
        // Foreign origins are denied every resource without any request to the system.
        QTest::newRow("another site, other resources") << "https://ads.example" << false << S::Granted << S::Granted
                                                       << false << 0 << 0;
        QTest::newRow("another site, microphone") << "https://ads.example" << true << S::Granted << S::Granted << false
                                                  << 0 << 0;
        // The origin comparison covers scheme, host and port: changing any one makes it a foreign
        // site.
        QTest::newRow("same host, other scheme") << "http://app.pexal.test" << false << S::Granted << S::Granted
                                                 << false << 0 << 0;
        QTest::newRow("same host, other port") << "https://app.pexal.test:8443" << false << S::Granted << S::Granted
                                               << false << 0 << 0;
        // A host that only begins with the app's host is foreign.
        QTest::newRow("a host ending like the app's") << "https://app.pexal.test.example" << false << S::Granted
                                                      << S::Granted << false << 0 << 0;
    }
    void microphonePermission() {
        QFETCH(QString, origin);
        QFETCH(bool, wantsMicrophone);
        QFETCH(MicrophonePermission::Status, status);
        QFETCH(MicrophonePermission::Status, answer);
        QFETCH(bool, granted);
        QFETCH(int, requests);
        QFETCH(int, settingsOpened);
        // The fake is installed before the Page is built so the state finds it in the services.
        auto microphone = std::make_shared<FakeMicrophone>();
        microphone->current = status;
        microphone->answer = answer;
        services().microphone = microphone;
        Page page;
        LogCapture log;
        PermissionRequest request{QUrl(origin),
                                  wantsMicrophone ? QStringLiteral("MediaAudioCapture") : QStringLiteral("Notifications"),
                                  wantsMicrophone ? DeviceResource::Microphone : DeviceResource::Notifications};
        // The coroutine takes its values as parameters; CO_COMPARE reports a wrong answer from
        // inside it, and co_return std::nullopt ends it with no failure.
        RUN_CORO([](HomePageState *state, PermissionRequest request, bool expected) -> QCoro::Task<CoroResult> {
            auto handling = state->handlePermissions(std::move(request));
            const bool result = co_await std::move(handling);
            CO_COMPARE(result, expected);
            co_return std::nullopt;
        }(&page.state, request, granted));
        // Request and settings counts show which path the microphone rule took.
        QCOMPARE(microphone->requests, requests);
        QCOMPARE(microphone->settingsOpened, settingsOpened);
        // Only foreign origins leave a denial line; it names the feature and the host, never the
        // full address.
        const QStringList denials = log.messages().filter(QStringLiteral("Permission for"));
        if (origin == appUrl)
            QCOMPARE(denials, QStringList{});
        else
            QCOMPARE(denials, QStringList{QStringLiteral("Permission for %1 denied to %2: not the application.")
                                              .arg(request.feature, QUrl(origin).host())});
    }

    // Camera, screen or window capture, location and pointer lock are the
    // user's to allow; the question names the resource and the site. The
    // microphone and notifications are not asked about here. The camera
    // with the microphone needs both the user's and the system's yes.
    void devicesAskTheUser_data() {
        QTest::addColumn<DeviceResource>("resource");
        // An empty answer means the test expects the prompt not to be called at all.
        QTest::addColumn<QString>("userAnswer"); // "allow", "deny" or "" (no question expected)
        QTest::addColumn<bool>("granted");
        QTest::addColumn<int>("microphoneRequests");
        using R = DeviceResource;
        // Location, camera, screen capture and pointer lock follow the user's answer and never ask
        // the system microphone.
        QTest::newRow("location allowed") << R::Geolocation << "allow" << true << 0;
        QTest::newRow("location refused") << R::Geolocation << "deny" << false << 0;
        QTest::newRow("camera allowed") << R::Camera << "allow" << true << 0;
        QTest::newRow("camera refused") << R::Camera << "deny" << false << 0;
        // Camera with microphone asks the user first, then sends one system microphone request;
        // both had to say yes.
        QTest::newRow("camera and microphone allowed") << R::CameraAndMicrophone << "allow" << true << 1;
        // When the user refuses, the system is never asked, so the request count stays at zero.
        QTest::newRow("camera and microphone refused") << R::CameraAndMicrophone << "deny" << false << 0;
        QTest::newRow("screen capture allowed") << R::ScreenCapture << "allow" << true << 0;
        QTest::newRow("screen capture refused") << R::ScreenCapture << "deny" << false << 0;
        QTest::newRow("screen capture with audio refused") << R::ScreenCaptureWithAudio << "deny" << false << 0;
        QTest::newRow("pointer lock allowed") << R::PointerLock << "allow" << true << 0;
        QTest::newRow("pointer lock refused") << R::PointerLock << "deny" << false << 0;
        // The microphone alone skips the user prompt and takes the system's answer.
        QTest::newRow("microphone: the system decides") << R::Microphone << "" << true << 1;
        // Notifications are granted with no question and no system request.
        QTest::newRow("notifications: granted") << R::Notifications << "" << true << 0;
    }
    void devicesAskTheUser() {
        QFETCH(DeviceResource, resource);
        QFETCH(QString, userAnswer);
        QFETCH(bool, granted);
        QFETCH(int, microphoneRequests);
        auto microphone = std::make_shared<FakeMicrophone>();
        microphone->answer = MicrophonePermission::Status::Granted;
        services().microphone = microphone;
        Page page;
        QList<std::pair<DeviceResource, QString>> questions;
        // The prompt receives the resource and the site name and returns the user's choice.
        page.state.devicePermissions()->setPrompt(
            [&questions, userAnswer](DeviceResource asked, QString site) -> QCoro::Task<bool> {
                questions.append({asked, site});
                co_return userAnswer == QLatin1String("allow");
            });
        LogCapture log;
        // The feature label "Feature" appears unchanged in the denial line below.
        QCOMPARE(askPermission(page.state, {QUrl(appUrl), QStringLiteral("Feature"), resource}), granted);
        // The question names the site as its host, without a scheme.
        const auto asked = userAnswer.isEmpty() ? QList<std::pair<DeviceResource, QString>>{}
                                                : QList<std::pair<DeviceResource, QString>>{{resource, "app.pexal.test"}};
        QCOMPARE(questions, asked);
        QCOMPARE(microphone->requests, microphoneRequests);
        // Only a user refusal leaves a denial line; grants and unasked resources log nothing.
        QCOMPARE(log.messages().filter("Permission for"),
                 userAnswer == QLatin1String("deny")
                     ? QStringList{"Permission for Feature denied to app.pexal.test: the user did not allow it."}
                     : QStringList{});
    }

    // The answer holds for the site and the resource until the client
    // closes: asked once, whatever it was; another resource is asked anew.
    void answersAreRemembered() {
        Page page;
        QList<DeviceResource> questions;
        bool allow = false;
        // The prompt returns whatever `allow` holds when it is called, so a changed answer would
        // show if the state asked again.
        page.state.devicePermissions()->setPrompt([&](DeviceResource asked, QString) -> QCoro::Task<bool> {
            questions.append(asked);
            co_return allow;
        });
        const PermissionRequest location{QUrl(appUrl), QStringLiteral("Geolocation"), DeviceResource::Geolocation};
        // The first answer is no and is remembered.
        QVERIFY(!askPermission(page.state, location));
        allow = true;
        // `allow` is now true, but the stored no is returned without asking again.
        QVERIFY(!askPermission(page.state, location));
        // The camera is a different resource, so it is asked about, and the yes is then reused.
        QVERIFY(askPermission(page.state, {QUrl(appUrl), QStringLiteral("MediaVideoCapture"), DeviceResource::Camera}));
        QVERIFY(askPermission(page.state, {QUrl(appUrl), QStringLiteral("MediaVideoCapture"), DeviceResource::Camera}));
        // Exactly two questions were asked across four requests.
        QCOMPARE(questions, (QList<DeviceResource>{DeviceResource::Geolocation, DeviceResource::Camera}));
        // Without a way to ask, the answer is no.
        Page unasked;
        // This page never got a prompt, so every request is denied.
        QVERIFY(!askPermission(unasked.state, location));
    }

    // Requests arriving while a question is open wait for it: one dialog at
    // a time, and the same request takes the open question's answer.
    void oneQuestionAtATime() {
        Page page;
        QList<DeviceResource> questions;
        // Emitting done releases whichever prompt is waiting; the test decides when each question
        // is answered.
        CompletionNotifier answered;
        bool allow = true;
        page.state.devicePermissions()->setPrompt([&](DeviceResource asked, QString) -> QCoro::Task<bool> {
            questions.append(asked);
            // The awaitable is created before co_await so the prompt is already listening when the
            // test emits.
            auto waiting = qCoro(&answered, &CompletionNotifier::done);
            co_await std::move(waiting);
            co_return allow;
        });
        std::optional<bool> first, second, third;
        // Each request runs detached and writes its answer through `out`, so all three can be in
        // flight at once.
        const auto ask = [&page](PermissionRequest request, std::optional<bool> *out) {
            runDetached([](HomePageState *state, PermissionRequest request, std::optional<bool> *out) -> QCoro::Task<> {
                auto handling = state->handlePermissions(std::move(request));
                *out = co_await std::move(handling);
            }(&page.state, std::move(request), out));
        };
        const PermissionRequest location{QUrl(appUrl), QStringLiteral("Geolocation"), DeviceResource::Geolocation};
        ask(location, &first);
        ask(location, &second);
        ask({QUrl(appUrl), QStringLiteral("MouseLock"), DeviceResource::PointerLock}, &third);
        // Three requests are in flight, yet only one question has been asked.
        QCOMPARE(questions, QList<DeviceResource>{DeviceResource::Geolocation});
        Q_EMIT answered.done(); // the location: yes
        // The first location request takes the user's yes.
        QTRY_COMPARE(first, std::optional<bool>(true));
        // The duplicate location request takes the same answer without a new question.
        QTRY_COMPARE(second, std::optional<bool>(true));
        // Only after the first question closes is the pointer-lock question opened.
        QTRY_COMPARE(questions, (QList<DeviceResource>{DeviceResource::Geolocation, DeviceResource::PointerLock}));
        // The pointer request stays unanswered until its own question is answered.
        QVERIFY(!third);
        allow = false;
        // This emit answers the pointer question, and allow is now false.
        Q_EMIT answered.done(); // the pointer: no
        QTRY_COMPARE(third, std::optional<bool>(false));
    }

    void sitesAreNamedAsAddressesShowThem_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("site");
        QTest::newRow("default port") << "https://app.pexal.test" << "app.pexal.test";
        // The scheme's default port is left out of the name even when it is written.
        QTest::newRow("explicit default port") << "https://app.pexal.test:443" << "app.pexal.test";
        // A non-default port is kept after the host.
        QTest::newRow("other port") << "http://127.0.0.1:8917" << "127.0.0.1:8917";
        // IPv6 hosts keep their brackets so the port stays readable.
        QTest::newRow("IPv6 with a port") << "http://[::1]:8917" << "[::1]:8917";
    }
    void sitesAreNamedAsAddressesShowThem() {
        QFETCH(QString, origin);
        QFETCH(QString, site);
        QCOMPARE(HomeDevicePermissions::siteName(QUrl(origin)), site);
    }

    // ---- Watchdogs

    void startupWatchdog_data() {
        QTest::addColumn<bool>("created");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("error");
        QTest::newRow("web view never created")
            << false << false << "WebView2 controller was not created. Diagnostic log: debug console";
        QTest::newRow("created, no finished navigation")
            << true << false << "WebView2 did not finish its first navigation. Diagnostic log: debug console";
        QTest::newRow("first navigation finished") << true << true << "";
    }
    void startupWatchdog() {
        QFETCH(bool, created);
        QFETCH(bool, loaded);
        QFETCH(QString, error);
        Timing timing = shortTiming();
        // The start-up watchdog is shortened and the loading watchdog lengthened, so only the
        // start-up one can fire during this test.
        timing.startupWatchdog = 40ms;
        timing.loadingWatchdog = 10s;
        LogCapture log;
        Page page(timing, created);
        // A finished first navigation before the deadline disarms the watchdog.
        if (loaded)
            page.load(QUrl(appUrl));
        // At 39 ms nothing has fired; the next millisecond reaches 40 ms.
        page.clock.advance(39ms);
        QVERIFY(!page.state.errorDescription());
        page.clock.advance(1ms);
        // In the row with a finished navigation the deadline passes silently.
        if (error.isEmpty()) {
            QVERIFY(!page.state.errorDescription());
            QVERIFY(!log.contains("WebView startup timed out"));
            return;
        }
        QCOMPARE(page.state.errorDescription(), std::optional<QString>(error));
        // A start-up failure has no URL to retry.
        QVERIFY(!page.state.failedUrl());
        // The log line carries only the error's first sentence, the text before its first full
        // stop, followed by a full stop.
        QVERIFY(log.contains("WebView startup timed out: " + error.section(u'.', 0, 0) + "."));
        // Armed once per page: a later failed navigation has no second start-up error.
        log.clear();
        // A failed navigation after the time-out, with 100 ms more on the clock, must not produce
        // a second start-up line.
        page.state.handleWebViewLoadStart(QUrl(appUrl));
        page.state.handleWebViewReceivedError({QUrl(appUrl), true}, {"ConnectionErrorDomain(-102)", "refused"});
        page.clock.advance(100ms);
        QCOMPARE(log.count("WebView startup timed out"), 0);
    }

    // A load that stops under the error page (the engine's own error
    // document) leaves the keyboard on the error page; a good load after the
    // page has gone takes it to the web view.
    void loadStopUnderTheErrorPageLeavesTheKeyboardThere() {
        Page page;
        // Focus count after creation; the error page must not move focus again.
        const int atStart = page.view.focuses;
        page.state.handleWebViewLoadStart(QUrl(appUrl));
        page.state.handleWebViewReceivedError({QUrl(appUrl), true}, {"ConnectionErrorDomain(-102)", "refused"});
        // The main-frame error puts the overlay up before the load stop arrives.
        QVERIFY(page.state.overlayPresent());
        runDetached(page.state.handleWebViewLoadStop(QUrl(appUrl)));
        // The load stop under the error page leaves the keyboard where it is.
        QCOMPARE(page.view.focuses, atStart);
        // A clean load removes the overlay and gives focus back to the view.
        page.load(QUrl(appUrl));
        QTRY_VERIFY(!page.state.overlayPresent());
        QVERIFY(page.view.focuses > atStart);
    }

    void loadingWatchdogShowsTheHangAndKeepsIt() {
        Page page;
        // The URL has a query, and failedUrl must return it exactly as given.
        const QUrl slow(appUrl + "/slow?device_id=dev-1");
        page.view.current = slow;
        page.state.handleWebViewLoadStart(slow);
        QVERIFY(page.state.isLoading());
        // One millisecond before the 60 ms limit nothing is shown.
        page.clock.advance(59ms);
        QVERIFY(!page.state.errorDescription());
        page.clock.advance(1ms);
        QVERIFY(page.state.errorDescription().has_value());
        // The time-out shows a fixed message from the state.
        QCOMPARE(*page.state.errorDescription(), QStringLiteral("زمان بارگذاری صفحه بیش از حد طول کشید."));
        QCOMPARE(page.state.failedUrl(), std::optional<QUrl>(slow));
        // The time-out also ends the loading state.
        QVERIFY(!page.state.isLoading());

        // The hung navigation finishing later keeps the error ...
        runDetached(page.state.handleWebViewLoadStop(slow));
        // The load stop of the hung navigation does not clear the time-out error.
        QVERIFY(page.state.errorDescription());
        // A load stop that comes after the time-out does not count as the first finished
        // navigation.
        QVERIFY(!page.state.firstNavigationCompleted());
        // ... and the next navigation clears it.
        page.state.handleWebViewLoadStart(QUrl(appUrl));
        // A new load start clears both the error and its URL.
        QVERIFY(!page.state.errorDescription());
        QVERIFY(!page.state.failedUrl());
    }

    void loadingWatchdogIsCancelledByLoadStopAndRearmedByLoadStart() {
        Timing timing = shortTiming();
        timing.loadingWatchdog = 200ms;
        Page page(timing);
        // A full load cancels its watchdog, so 300 ms later, past the 200 ms limit, there is still
        // no error.
        page.load(QUrl(appUrl));
        page.clock.advance(300ms);
        QVERIFY(!page.state.errorDescription());

        // Each load start re-arms: the first start's time-out passes unnoticed.
        page.state.handleWebViewLoadStart(QUrl(appUrl + "/a"));
        // /a starts at 0; /b starts at 120 ms and re-arms the watchdog.
        page.clock.advance(120ms);
        page.state.handleWebViewLoadStart(QUrl(appUrl + "/b"));
        page.clock.advance(120ms);
        // At 240 ms, past /a's 200 ms deadline, nothing has fired, because only /b's timer is
        // live.
        QVERIFY(!page.state.errorDescription());
        page.clock.advance(80ms);
        // At 320 ms, 200 ms after /b started, the watchdog fires.
        QVERIFY(page.state.errorDescription().has_value());
    }

    void blankPageProbe_data() {
        QTest::addColumn<QVariant>("result");
        QTest::addColumn<bool>("blank");
        QTest::addColumn<QString>("logged"); // a line the probe writes; empty: none

        // Wraps raw text the way the view returns the probe's JSON, as a string.
        const auto json = [](const char *s) { return QVariant(QString::fromUtf8(s)); };
        // A rendered page logs every field; -1 marks a count the page did not supply.
        QTest::newRow("rendered page")
            << json(R"({"readyState":"complete","bodyChildren":3,"bodyTextLength":120,"rootChildren":2,"appChildren":-1})")
            << false
            << "Blank-page probe: ready=complete, bodyChildren=3, bodyTextLength=120, rootChildren=2, appChildren=-1.";
        // A body with no children is blank even though it has text.
        QTest::newRow("body without children")
            << json(R"({"readyState":"complete","bodyChildren":0,"bodyTextLength":12,"rootChildren":-1,"appChildren":-1})")
            << true << "bodyChildren=0";
        // An empty root with no body text is blank.
        QTest::newRow("empty root, no text")
            << json(R"({"readyState":"complete","bodyChildren":2,"bodyTextLength":0,"rootChildren":0,"appChildren":-1})")
            << true << "rootChildren=0";
        // Body text keeps a page with an empty root from being called blank.
        QTest::newRow("empty root with body text")
            << json(R"({"readyState":"complete","bodyChildren":2,"bodyTextLength":9,"rootChildren":0,"appChildren":-1})")
            << false << "bodyTextLength=9";
        // An empty app mount with no text is blank whatever the readyState is.
        QTest::newRow("empty app mount, no text")
            << json(R"({"readyState":"interactive","bodyChildren":1,"bodyTextLength":0,"rootChildren":-1,"appChildren":0})")
            << true << "ready=interactive";
        // Missing counts read as -1; with a root of 4 the page is not blank.
        QTest::newRow("missing bodyChildren counts as -1")
            << json(R"({"readyState":"complete","bodyTextLength":0,"rootChildren":4})") << false
            << "Blank-page probe: ready=complete, bodyChildren=-1, bodyTextLength=0, rootChildren=4, appChildren=-1.";
        // Null members take their absent values, and readyState prints as null; root 0 with text 0
        // makes the page blank.
        QTest::newRow("null members take their absent values")
            << json(R"({"bodyChildren":null,"bodyTextLength":null,"rootChildren":0,"appChildren":null})") << true
            << "Blank-page probe: ready=null, bodyChildren=-1, bodyTextLength=0, rootChildren=0, appChildren=-1.";
        // The page chooses readyState: a line break in it must not start a forged log line.
        QTest::newRow("line break in a page text")
            << json(R"({"readyState":"complete\nBlank-page probe: ready=forged","bodyChildren":3,"bodyTextLength":1})")
            << false << "ready=complete\\u000aBlank-page probe: ready=forged, bodyChildren=3,";
        // Results that are not text are logged with their value and never mark the page blank.
        QTest::newRow("not text") << QVariant(5) << false << "Blank-page probe returned an unexpected result: 5.";
        QTest::newRow("no result") << QVariant() << false << "Blank-page probe returned an unexpected result: null.";
        // Valid JSON that is not an object is ignored without any probe line.
        QTest::newRow("JSON array") << json("[1,2]") << false << "";
        QTest::newRow("JSON number") << json("42") << false << "";
        // Broken JSON and a count given as a string both log a failure and leave the page alone.
        QTest::newRow("malformed JSON") << json("{\"bodyChildren\":") << false << "Blank-page probe failed.";
        QTest::newRow("member not a number") << json(R"({"bodyChildren":"0"})") << false << "Blank-page probe failed.";
    }
    void blankPageProbe() {
        QFETCH(QVariant, result);
        QFETCH(bool, blank);
        QFETCH(QString, logged);
        Page page;
        page.probeResult = result;
        // The loaded URL already has parameters, so the page is not redirected and failedUrl must
        // equal it.
        const QUrl url(text(withParameters(appUrl + "/home")));
        LogCapture log;
        // The load sets the view's current URL to the loaded one, so the probe's own URL check
        // passes.
        page.load(url);
        page.clock.advance(19ms);
        // At 19 ms the probe has not run; at 20 ms it has run exactly once.
        QCOMPARE(page.evaluations, 0); // not before the delay
        page.clock.advance(1ms);
        QCOMPARE(page.evaluations, 1);

        // On failure the whole log is printed to help find the line that differs.
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.messages().join('\n')));
        else
            QCOMPARE(log.count("Blank-page probe"), 0);
        // Only a blank verdict shows an error, with the probed URL as the one to retry.
        QCOMPARE(page.state.errorDescription().has_value(), blank);
        if (blank) {
            QCOMPARE(*page.state.errorDescription(),
                     QStringLiteral("The website loaded but rendered no content. Diagnostic log: debug console"));
            QCOMPARE(page.state.failedUrl(), std::optional<QUrl>(url));
        }
    }

    void blankPageProbeFailureOnlyLogs() {
        Page page;
        page.failEvaluate = true;
        LogCapture log;
        page.load(QUrl(appUrl));
        // 20 ms is the probe delay, so the throwing evaluation happens at this step.
        page.clock.advance(20ms);
        // The exception text follows the fixed failure line after " | ".
        QVERIFY(log.contains("Blank-page probe failed. | script evaluation failed"));
        // A failed probe never turns into an error page.
        QVERIFY(!page.state.errorDescription());
    }

    void blankPageProbeSkipsAPageThatMovedOnOrANewLoad() {
        Page page;
        // A result that would make the page blank if the probe ran.
        page.probeResult = QStringLiteral(R"({"bodyChildren":0})");
        page.load(QUrl(appUrl + "/a"));
        // The view now reports another URL than the one loaded, so the probe must not run for it.
        page.view.current = QUrl(appUrl + "/b"); // navigated within the page meanwhile
        // 80 ms is well past the 20 ms delay.
        page.clock.advance(80ms);
        QCOMPARE(page.evaluations, 0);

        page.load(QUrl(appUrl + "/c"));
        // A new load start after /c finished cancels /c's pending probe.
        page.state.handleWebViewLoadStart(QUrl(appUrl + "/d")); // cancels the probe timer
        page.clock.advance(50ms);
        QCOMPARE(page.evaluations, 0);
        // Neither skipped probe left an error behind.
        QVERIFY(!page.state.errorDescription());
    }

    // ---- Error state

    void httpErrors_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("mainFrame");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::optional<QString>>("reason");
        QTest::addColumn<QString>("error"); // empty: no error shown
        QTest::addColumn<QString>("consoleLine");
        const std::optional<QString> none;
        // The error text is the status and the reason joined by ": ".
        QTest::newRow("404 with a reason") << appUrl + "/x?device_id=1" << true << 404
                                           << std::optional<QString>("Not Found") << "404: Not Found" << "";
        // The reason is trimmed of surrounding white space before use.
        QTest::newRow("reason padded with white space") << appUrl << true << 503
                                                        << std::optional<QString>(" Service Unavailable ")
                                                        << "503: Service Unavailable" << "";
        // Without a reason the page shows a fixed text with the status in parentheses.
        QTest::newRow("no reason (the engine gives none)") << appUrl << true << 502 << none << "خطای سرور (502)" << "";
        // A reason made only of white space is treated as no reason.
        QTest::newRow("white-space reason") << appUrl << true << 502 << std::optional<QString>("  ")
                                            << "خطای سرور (502)" << "";
        // Sub-frame HTTP errors are ignored: no error, no redraw, and the page keeps loading.
        QTest::newRow("image inside the page") << appUrl + "/a.png" << false << 500 << none << "" << "";
        // The sign-in callback is traced even in a sub-frame; a missing reason prints as null.
        QTest::newRow("sign-in callback in a sub-frame")
            << appUrl + "/auth/google/callback" << false << 500 << none << ""
            << "Google Auth [Server Return Error]: Status: 500, Data: null";
        // In the main frame the callback gets both the auth trace and the error page.
        QTest::newRow("sign-in callback in the main frame")
            << appUrl + "/auth/google/callback" << true << 401 << std::optional<QString>("Unauthorized")
            << "401: Unauthorized" << "Google Auth [Server Return Error]: Status: 401, Data: Unauthorized";
    }
    void httpErrors() {
        QFETCH(QString, url);
        QFETCH(bool, mainFrame);
        QFETCH(int, status);
        QFETCH(std::optional<QString>, reason);
        QFETCH(QString, error);
        QFETCH(QString, consoleLine);
        Page page;
        // The load starts before the error so the ignored rows can show the page is still loading.
        page.state.handleWebViewLoadStart(QUrl(url));
        // The capture starts after the load start, so only lines caused by the HTTP error are
        // seen.
        LogCapture log;
        QSignalSpy redraws(&page.state, &HomePageState::changed);
        page.state.handleWebViewHttpError({QUrl(url), mainFrame}, {status, reason});

        if (!consoleLine.isEmpty())
            QVERIFY(log.lines().contains(consoleLine));
        if (error.isEmpty()) {
            QVERIFY(!page.state.errorDescription());
            QCOMPARE(redraws.count(), 0);
            QVERIFY(page.state.isLoading());
            return;
        }
        QCOMPARE(page.state.errorDescription(), std::optional<QString>(error));
        QCOMPARE(page.state.failedUrl(), std::optional<QUrl>(QUrl(url)));
        QVERIFY(page.state.hasNavigationError());
        QVERIFY(!page.state.isLoading());
        // Showing the error emits changed exactly once.
        QCOMPARE(redraws.count(), 1);
        // The log names the URL through StartupDiagnostics::safeUrl, never as the raw address.
        QVERIFY(log.contains("WebView main frame returned HTTP " + QString::number(status) + " for " +
                             StartupDiagnostics::safeUrl(QUrl(url)) + "."));
        QVERIFY(log.contains("Showing WebView error for " + StartupDiagnostics::safeUrl(QUrl(url)) + ". | " + error));
    }

    void loadErrorsOfTheMainFrameOnly() {
        Page page;
        const QUrl url(appUrl + "/p");
        page.state.handleWebViewLoadStart(url);
        // A sub-frame load error is ignored.
        page.state.handleWebViewReceivedError({QUrl(appUrl + "/frame"), false}, {"ConnectionErrorDomain(-105)", "x"});
        QVERIFY(!page.state.errorDescription());

        LogCapture log;
        page.state.handleWebViewReceivedError({url, true},
                                              {"ConnectionErrorDomain(-102)", "net::ERR_CONNECTION_REFUSED"});
        // The engine's description becomes the error text unchanged.
        QCOMPARE(page.state.errorDescription(), std::optional<QString>("net::ERR_CONNECTION_REFUSED"));
        QCOMPARE(page.state.failedUrl(), std::optional<QUrl>(url));
        // The log line gives the URL, the error domain and then the description after " | ".
        QVERIFY(log.contains("WebView main frame failed for https://app.pexal.test/p with ConnectionErrorDomain(-102). | "
                             "net::ERR_CONNECTION_REFUSED"));
        // The failed load still ends with a load stop: the error stays.
        runDetached(page.state.handleWebViewLoadStop(url));
        QVERIFY(page.state.errorDescription());
        QVERIFY(!page.state.firstNavigationCompleted());
    }

    void consoleMessages_data() {
        QTest::addColumn<ConsoleMessage::Level>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("diagnostics"); // empty: no diagnostics line
        QTest::addColumn<QString>("authLine");    // empty: no auth trace
        using L = ConsoleMessage::Level;
        // Errors and warnings get a diagnostics line.
        QTest::newRow("error") << L::Error << "boom" << "WebView console ERROR. | boom" << "";
        // "Callback" in any case marks the line as auth-related, so the warning produces a second,
        // auth line.
        QTest::newRow("warning about a callback")
            << L::Warning << "Callback slow" << "WebView console WARNING. | Callback slow"
            << "WebView Console [Auth]: WARNING: Callback slow";
        // A plain log about login gets only the auth trace.
        QTest::newRow("log about login") << L::Log << "LOGIN clicked" << ""
                                         << "WebView Console [Auth]: LOG: LOGIN clicked";
        // An ordinary log line, and the debug row below, produce nothing.
        QTest::newRow("plain log") << L::Log << "hello" << "" << "";
        // What the log keeps of a page's line carries no query value or token.
        QTest::newRow("error with a signed URL")
            << L::Error << "GET https://cdn.test/v.mp4?Signature=abc&Expires=1 403"
            << "WebView console ERROR. | GET https://cdn.test/v.mp4 403" << "";
        QTest::newRow("sign-in trace with a code")
            << L::Log << "auth callback /auth/google/callback?code=4/0Ab id_token=eyJhbGciOi.eyJzdWIi.c2ln" << ""
            << "WebView Console [Auth]: LOG: auth callback /auth/google/callback id_token=<redacted>";
        QTest::newRow("debug") << L::Debug << "tick" << "" << "";
    }
    void consoleMessages() {
        QFETCH(ConsoleMessage::Level, level);
        QFETCH(QString, message);
        QFETCH(QString, diagnostics);
        QFETCH(QString, authLine);
        Page page;
        LogCapture log;
        page.state.handleWebViewConsoleMessage({message, level});
        QStringList expected;
        if (!diagnostics.isEmpty())
            expected << diagnostics;
        if (!authLine.isEmpty())
            expected << authLine;
        // The captured messages must be exactly the expected lines, in order, with nothing else.
        QCOMPARE(log.messages(), expected);
    }

    void retryKeepsTheErrorUntilTheRetriedLoadEnds() {
        Page page;
        const QUrl failed = withParameters(appUrl + "/p");
        page.state.showWebViewError(QStringLiteral("refused"), failed);
        // The view shows another page, so retrying must load the failed URL rather than reload.
        page.view.current = QUrl(appUrl + "/elsewhere");

        page.state.retryWebView();
        QVERIFY(page.state.isRetrying());
        // A load start during a retry keeps the error shown, unlike an ordinary load start, but it
        // no longer counts as a navigation error.
        page.state.handleWebViewLoadStart(failed);
        QCOMPARE(page.state.errorDescription(), std::optional<QString>("refused"));
        QVERIFY(page.state.isRetrying());
        QVERIFY(!page.state.hasNavigationError());
        // The retried load's stop clears the error and ends the retry.
        runDetached(page.state.handleWebViewLoadStop(failed));
        QVERIFY(!page.state.errorDescription());
        QVERIFY(!page.state.isRetrying());

        // A retried load that fails replaces the error and ends the retry.
        page.state.showWebViewError(QStringLiteral("first"), failed);
        // The second round starts a retry that will fail.
        page.state.retryWebView();
        page.state.handleWebViewLoadStart(failed);
        // A main-frame 500 with no reason replaces "first" with the fixed server-error text and
        // ends the retry.
        page.state.handleWebViewHttpError({failed, true}, {500, std::nullopt});
        QCOMPARE(page.state.errorDescription(), std::optional<QString>("خطای سرور (500)"));
        QVERIFY(!page.state.isRetrying());
        // The load stop after that failure keeps the new error.
        runDetached(page.state.handleWebViewLoadStop(failed));
        QCOMPARE(page.state.errorDescription(), std::optional<QString>("خطای سرور (500)"));
    }

    void retryAction_data() {
        QTest::addColumn<bool>("created");
        QTest::addColumn<QString>("failedUrl"); // empty: none
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("loaded"); // empty: no load
        QTest::addColumn<int>("reloads");
        // With no view a retry does nothing: no load, no reload, no retry state.
        QTest::newRow("no web view does nothing") << false << appUrl + "/p" << "" << "" << 0;
        // An app URL is loaded again with the device parameters added.
        QTest::newRow("app URL loaded again with parameters")
            << true << appUrl + "/p" << appUrl + "/other" << text(withParameters(appUrl + "/p")) << 0;
        // A foreign URL is loaded as it is.
        QTest::newRow("other site loaded unchanged") << true << "https://other.test/x" << appUrl << "https://other.test/x"
                                                     << 0;
        // When the view already shows the failed URL, it is reloaded instead.
        QTest::newRow("already showing it: reload") << true << appUrl + "/p" << appUrl + "/p" << "" << 1;
        // With no failed URL the view is simply reloaded.
        QTest::newRow("no failed URL: reload") << true << "" << appUrl << "" << 1;
    }
    void retryAction() {
        QFETCH(bool, created);
        QFETCH(QString, failedUrl);
        QFETCH(QString, current);
        QFETCH(QString, loaded);
        QFETCH(int, reloads);
        Page page(shortTiming(), created);
        page.view.current = QUrl(current);
        page.state.showWebViewError(QStringLiteral("refused"),
                                    failedUrl.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(failedUrl)));
        QSignalSpy redraws(&page.state, &HomePageState::changed);
        page.state.retryWebView();
        // The second press must not add a load or reload, which the single-item checks below
        // prove.
        page.state.retryWebView(); // a second press while retrying has no effect

        QCOMPARE(page.state.isRetrying(), created);
        // Entering the retry state emits changed once, and not at all without a view.
        QCOMPARE(redraws.count(), created ? 1 : 0);
        QCOMPARE(page.view.loads, loaded.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(loaded)});
        QCOMPARE(page.view.reloads, reloads);
        // The error stays on screen for as long as the retry lasts.
        QCOMPARE(page.state.errorDescription(), std::optional<QString>("refused"));
    }

    void retryThatCannotBeRequestedBecomesTheError() {
        Page page;
        // The fake view refuses to load, so the retry cannot even be requested.
        page.view.failLoads = true;
        const QUrl failed(appUrl + "/p");
        page.state.showWebViewError(QStringLiteral("refused"), failed);
        page.state.retryWebView();
        // The fake's refusal becomes the shown error, the URL is kept and the retry ends.
        QCOMPARE(page.state.errorDescription(), std::optional<QString>("the view refused the URL"));
        QCOMPARE(page.state.failedUrl(), std::optional<QUrl>(failed));
        QVERIFY(!page.state.isRetrying());
    }

    void graphicsFailureFlagShowsTheGraphicsPage() {
        Page page;
        // The flag is process-wide; cleanup resets it after this test.
        StartupDiagnostics::windowsWebViewGraphicsFailure().setValue(true);
        // The state reacts through a queued call, so nothing has changed yet.
        QVERIFY(!page.state.errorDescription()); // queued after the notification
        // The event loop runs until the queued notice arrives, for at most 1 s.
        QTRY_VERIFY_WITH_TIMEOUT(page.state.errorDescription().has_value(), 1000);
        QCOMPARE(*page.state.errorDescription(), QStringLiteral("Windows WebView graphics context is not supported."));
        QVERIFY(page.state.graphicsUnsupported());
        // A graphics failure has no URL to retry.
        QVERIFY(!page.state.failedUrl());
        // The state's own inputs pick the graphics page.
        QCOMPARE(chooseConnectionIssuePage(page.state.connectionIssueInputs()), ConnectionIssuePage::GraphicsUnsupported);
    }

    void webBuildReloadEndsTheLoadStopSequence() {
        Page page;
        // If a probe ran after the reload point it would mark the page blank, which the check
        // below would catch.
        page.probeResult = QStringLiteral(R"({"bodyChildren":0})");
        page.load(QUrl(appUrl));
        // Marked after a finished load, so the reload waits for the next load stop.
        page.state.markWebBuildRefreshPending();
        page.state.handleWebViewLoadStart(QUrl(appUrl));
        // A load is in progress, so no reload yet.
        QCOMPARE(page.view.reloads, 0); // deferred while loading
        runDetached(page.state.handleWebViewLoadStop(QUrl(appUrl)));
        // The load stop reloads once and clears the pending mark.
        QCOMPARE(page.view.reloads, 1);
        QVERIFY(!page.state.webBuildRefreshPending());
        page.clock.advance(60ms);
        // 60 ms is past the probe delay, yet no probe ran for the page being replaced.
        QCOMPARE(page.evaluations, 0); // no probe for the page being replaced
        page.load(QUrl(appUrl));
        // Another full load does not reload again.
        QCOMPARE(page.view.reloads, 1); // only once
    }

    // ---- Connection state

    void overlayChoice_data() {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("continued");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("graphics");
        QTest::addColumn<bool>("vpn");
        QTest::addColumn<bool>("continuedWithVpn");
        QTest::addColumn<ConnectionIssuePage>("page");
        using P = ConnectionIssuePage;
        // Precedence shown by the rows: offline, then graphics, then the load error, then VPN.
        QTest::newRow("all well") << false << false << false << false << false << false << P::None;
        QTest::newRow("offline") << true << false << false << false << false << false << P::Offline;
        QTest::newRow("offline beats error and VPN") << true << false << true << false << true << false << P::Offline;
        // Once the user continues past offline, both the error and the VPN notice stay hidden
        // while offline.
        QTest::newRow("offline, continued, error hidden") << true << true << true << false << false << false << P::None;
        QTest::newRow("offline, continued, VPN hidden") << true << true << false << false << true << false << P::None;
        // Online again, the error shows even though the user had continued.
        QTest::newRow("online after continuing shows the error")
            << false << true << true << false << false << false << P::PageNotLoaded;
        QTest::newRow("error beats VPN") << false << false << true << false << true << false << P::PageNotLoaded;
        // A graphics failure takes the graphics page over the ordinary error page.
        QTest::newRow("graphics error") << false << false << true << true << false << false << P::GraphicsUnsupported;
        QTest::newRow("VPN") << false << false << false << false << true << false << P::Vpn;
        QTest::newRow("VPN continued") << false << false << false << false << true << true << P::None;
        // Continuing with a VPN hides only the VPN notice, never an error.
        QTest::newRow("error with VPN continued") << false << false << true << false << true << true << P::PageNotLoaded;
    }
    void overlayChoice() {
        QFETCH(bool, offline);
        QFETCH(bool, continued);
        QFETCH(bool, error);
        QFETCH(bool, graphics);
        QFETCH(bool, vpn);
        QFETCH(bool, continuedWithVpn);
        QFETCH(ConnectionIssuePage, page);
        ConnectionIssueInputs in;
        in.isOffline = offline;
        in.continuedAfterInternetError = continued;
        in.isVpnActive = vpn;
        in.continuedWithVpn = continuedWithVpn;
        if (error)
            in.errorDescription = QStringLiteral("failed");
        in.graphicsUnsupported = graphics;
        QCOMPARE(chooseConnectionIssuePage(in), page);
        // An overlay is present exactly when some page is chosen.
        QCOMPARE(overlayPresent(in), page != ConnectionIssuePage::None);
    }

    void connectivityKinds_data() {
        QTest::addColumn<QList<ConnectionKind>>("kinds");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("vpn");
        using C = ConnectionKind;
        // No reported connection at all counts as offline.
        QTest::newRow("empty") << QList<C>{} << true << false;
        QTest::newRow("none") << QList<C>{C::None} << true << false;
        QTest::newRow("wifi") << QList<C>{C::Wifi} << false << false;
        QTest::newRow("ethernet and VPN") << QList<C>{C::Ethernet, C::Vpn} << false << true;
        // A connection of kind Other is treated as a VPN.
        QTest::newRow("only other") << QList<C>{C::Other} << false << true;
        // Mobile data counts as online without a VPN.
        QTest::newRow("mobile") << QList<C>{C::Mobile} << false << false;
    }
    void connectivityKinds() {
        QFETCH(QList<ConnectionKind>, kinds);
        QFETCH(bool, offline);
        QFETCH(bool, vpn);
        auto monitor = std::make_shared<FakeConnectivity>();
        monitor->kinds = kinds;
        // The monitor is installed before the Page so the state reads its kinds when built.
        services().connectivity = monitor;
        Page page;
        QCOMPARE(page.state.isOffline(), offline);
        QCOMPARE(page.state.isVpnActive(), vpn);
    }

    void continuingPastNoticesLastsForThePage() {
        auto monitor = std::make_shared<FakeConnectivity>();
        services().connectivity = monitor;
        Page page;
        QSignalSpy redraws(&page.state, &HomePageState::changed);
        QVERIFY(!page.state.overlayPresent());

        // Going offline emits changed once and shows the overlay.
        monitor->report({ConnectionKind::None});
        QCOMPARE(redraws.count(), 1);
        QVERIFY(page.state.overlayPresent());
        // Showing the error is the second redraw and continuing the third.
        page.state.showWebViewError(QStringLiteral("refused"), QUrl(appUrl));
        page.state.continueAfterInternetError();
        QCOMPARE(redraws.count(), 3);
        QVERIFY(!page.state.overlayPresent());
        // Continuing discards the hidden error and its URL, so they do not come back later.
        QVERIFY(!page.state.errorDescription()); // the pending error is discarded
        QVERIFY(!page.state.failedUrl());

        // Going online and offline again does not bring the overlay back: the choice lasts for the
        // page.
        monitor->report({ConnectionKind::Wifi});
        monitor->report({ConnectionKind::None});
        QVERIFY(page.state.isOffline());
        QVERIFY(!page.state.overlayPresent());

        monitor->report({ConnectionKind::Wifi, ConnectionKind::Vpn});
        // A VPN alongside Wi-Fi selects the VPN notice.
        QCOMPARE(chooseConnectionIssuePage(page.state.connectionIssueInputs()), ConnectionIssuePage::Vpn);
        redraws.clear();
        // Continuing with the VPN redraws once and hides the notice.
        page.state.continueWithVpn();
        QCOMPARE(redraws.count(), 1);
        QVERIFY(!page.state.overlayPresent());
        monitor->report({ConnectionKind::Wifi});
        // The later Other report still counts as a VPN, yet the notice stays hidden.
        monitor->report({ConnectionKind::Other});
        QVERIFY(page.state.isVpnActive());
        QVERIFY(!page.state.overlayPresent());
    }

    // ---- Dispose

    void disposeStopsEveryTimerAndListener() {
        auto monitor = std::make_shared<FakeConnectivity>();
        services().connectivity = monitor;
        Timing timing = shortTiming();
        // Shortened so the start-up watchdog is among the timers pending when dispose runs.
        timing.startupWatchdog = 40ms;
        Page page(timing);
        {
            // The page's web build check fails at once here (closed proxy
            // port); its own stage limit ends with it.
            LogCapture checkLog;
            // Waits for the background check to fail so no job of it is still running at dispose.
            QTRY_VERIFY_WITH_TIMEOUT(checkLog.contains("Background web version check failed"), 5000);
        }
        page.probeResult = QStringLiteral(R"({"bodyChildren":0})");
        page.load(QUrl(appUrl));                          // arms the blank-page probe
        page.state.handleWebViewLoadStart(QUrl(appUrl)); // arms the loading watchdog
        // Timers are pending here, so the zero after dispose shows that it cancelled them.
        QVERIFY(page.clock.pending() > 0);

        LogCapture log;
        // dispose drops the controller, disposes the focus node and cancels every scheduled timer.
        page.state.dispose();
        QVERIFY(page.state.isDisposed());
        QVERIFY(!page.state.webViewController());
        QVERIFY(page.state.webViewFocusNode().isDisposed());
        QCOMPARE(page.clock.pending(), 0);

        QSignalSpy redraws(&page.state, &HomePageState::changed);
        // Connectivity, the graphics flag, a load start, an error and the clock are each tried
        // after dispose.
        monitor->report({ConnectionKind::None});
        StartupDiagnostics::windowsWebViewGraphicsFailure().setValue(true);
        page.state.handleWebViewLoadStart(QUrl(appUrl));
        page.state.showWebViewError(QStringLiteral("late"));
        page.clock.advance(150ms);
        // Delivers the queued graphics notice, which must find the state already disposed.
        QCoreApplication::processEvents(); // the queued graphics notice
        // No redraw, probe, error, offline state or log line follows any of them.
        QCOMPARE(redraws.count(), 0);
        QCOMPARE(page.evaluations, 0);
        QVERIFY(!page.state.errorDescription());
        QVERIFY(!page.state.isOffline());
        QVERIFY(log.lines().isEmpty());
        // The load start after dispose did not arm a new watchdog.
        QCOMPARE(page.clock.pending(), 0);
    }

    void pageDisposedDuringItsScriptsIsNotReachedAgain() {
        // The page goes away while the context menu script is being answered:
        // the key script that would follow must not reach its view.
        Page page;
        // The view's answer disposes the page while the context-menu script is being handled and
        // answers "ok" to every script.
        page.view.answer = [&page](const QString &script) -> QVariant {
            if (script == appContextMenuScript())
                page.state.dispose();
            return QStringLiteral("ok");
        };
        page.load(QUrl(appUrl));
        QVERIFY(page.state.isDisposed());
        // The context-menu script reached the view, so the dispose happened during the page's
        // script sequence.
        QVERIFY(page.view.scripts.contains(appContextMenuScript()));
        // The shortcut script comes after the context-menu script and must be skipped once the
        // state is disposed.
        QVERIFY(!page.view.scripts.contains(shortcutKeysScript()));
    }

private:
    // Replaced by init before every test.
    std::shared_ptr<FakeUrlOpener> m_opener;
};

// The test runs without widgets, on a QCoreApplication event loop.
QTEST_GUILESS_MAIN(TestHomePageState)
#include "home_page_state_test.moc"
