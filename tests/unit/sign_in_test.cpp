// The home page's side of the native sign-in with a fake sign-in client and a
// fake web view: the console lines of each path, the callback URL and what is
// loaded. The real client against a loopback identity provider and the real
// engine are in the integration test.

#include "app/common/debug_console.h"
#include "app/services/firebase_service.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/sign_in.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/fake_web_view.h"
#include "tests/support/log_capture.h"

#include <QtTest>

using namespace pexal;
using namespace pexal::test;

namespace {

const QString appUrl = QStringLiteral("http://app.test");
// 29 characters long, the count that the success lines expect in "[8a]". The tests search every
// log line for this literal to show it is never printed.
const QString idToken = QStringLiteral("eyJhbGciOi.ID-TOKEN-VALUE.sig");
// 16 characters long, the count in the "with a push token" row's preview.
const QString pushToken = QStringLiteral("PUSH-TOKEN-VALUE");

// These values reappear in the loaded callback query, form-encoded with spaces as '+': "dev 1" as
// device_id=dev+1, "Lesson Laptop" as device_name, "Debian 12" as os_version.
HomePageInputs inputs() {
    return {QStringLiteral("dev 1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// Its public fields let each test row shape the outcome before a sign-in. calls records every
// method entered, in order; signIn entries carry their scopes joined by commas.
class FakeSignIn final : public AccountSignInService {
public:
    Expected<void> initResult;
    std::optional<SignInAccount> remembered;
    QString silentError;
    SignInOutcome outcome{SignInOutcome::Status::SignedIn,
                          {QStringLiteral("sara.ahmadi@example.com"), QStringLiteral("Sara Ahmadi"), idToken, {}},
                          {}};
    // When set, signIn suspends on this gate until the test opens it, which keeps the "picker"
    // open while the page is disposed or destroyed.
    Gate *holdPicker = nullptr;
    QStringList calls;

    QCoro::Task<Expected<void>> initialize() override {
        calls.append("initialize");
        co_return Expected<void>(initResult);
    }
    QCoro::Task<Expected<std::optional<SignInAccount>>> signInSilently() override {
        calls.append("silent");
        // A non-empty silentError makes the silent check fail. Otherwise it returns remembered,
        // which is empty unless a row sets an earlier account.
        if (!silentError.isEmpty())
            co_return fail(silentError);
        co_return std::optional<SignInAccount>(remembered);
    }
    QCoro::Task<Expected<void>> signOut() override {
        calls.append("signOut");
        co_return Expected<void>();
    }
    QCoro::Task<SignInOutcome> signIn(QStringList scopes) override {
        calls.append("signIn:" + scopes.join(','));
        if (holdPicker)
            co_await holdPicker->wait();
        co_return SignInOutcome(outcome);
    }
};

const QString start = QStringLiteral("---------------- GOOGLE AUTH DEBUG START ----------------");
const QString end = QStringLiteral("---------------- GOOGLE AUTH DEBUG END ----------------");

// These are the console lines of a complete sign-in with no remembered account, so there is no
// "[2]" line. Only the FCM preview differs between rows.
QStringList successLines(const QString &fcmPreview) {
    return {start,
            "Google Auth: [1] Checking if already signed in...",
            "Google Auth: [3] Opening native Google picker...",
            "Google Auth: [4] Account selected: sara.ahmadi@example.com",
            "Google Auth: [5] Fetching authentication tokens (ID Token & Access Token)...",
            "Google Auth: [6] Tokens retrieved successfully!",
            "Google Auth: [6a] ID Token present: true",
            "Google Auth: [6b] Access Token present: false",
            "Google Auth: [7] Fetching FCM token for notifications...",
            "Google Auth: [7a] FCM Token: " + fcmPreview,
            "Google Auth: [8] Final Step - Redirecting WebView to callback URL...",
            "Google Auth: [8a] ID Token: <hidden, 29 characters>",
            "Google Auth: URL: http://app.test/auth/google/callback",
            "Google Auth: [DONE] loadUrl command sent to WebView.",
            end};
}

// Each value picks how paths() alters the fakes before the run.
enum class Setup { Plain, Remembered, Cancelled, PickerFails, SilentFails, NoIdToken, TokensFailed, PushToken };

} // namespace

// The data columns carry these types, and QTest needs them registered as metatypes.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(std::optional<QString>)

class SignInTest final : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeSignIn> m_client;
    // These pointers are kept alongside the service registry so a test can change the fakes after
    // they are registered.
    std::shared_ptr<FakePushMessaging> m_push;

    // Runs one sign-in on a created page and waits until its END line.
    void runSignIn(HomePageState &state, LogCapture &log) {
        // handleGoogleSignIn starts the flow without waiting for it. Every path, including the
        // failing ones, ends with the END line, so waiting for that line waits for completion.
        state.handleGoogleSignIn();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(end), 5000);
    }

private Q_SLOTS:
    // The initialisation result is shared for the whole process. Resetting it here and in cleanup
    // keeps one test's failed initialisation from carrying into the next.
    void init() {
        services().clear();
        resetSignInInitializationForTesting();
        FirebaseService::resetForTesting();
        services().accountSignIn = m_client = std::make_shared<FakeSignIn>();
        services().pushMessaging = m_push = std::make_shared<FakePushMessaging>();
    }
    void cleanup() {
        services().clear();
        resetSignInInitializationForTesting();
        FirebaseService::resetForTesting();
    }

    void tokenPreviewShowsNoCharacter_data() {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<QString>("preview");
        QTest::newRow("absent") << std::optional<QString>() << "NULL";
        QTest::newRow("empty") << std::optional<QString>(QString()) << "NULL";
        // A token whose text contains "NULL" still shows only its length, 7, and never its
        // characters.
        QTest::newRow("present") << std::optional<QString>("abcNULL") << "<hidden, 7 characters>";
    }
    void tokenPreviewShowsNoCharacter() {
        QFETCH(std::optional<QString>, token);
        QFETCH(QString, preview);
        QCOMPARE(tokenPreview(token), preview);
    }

    // The callback as built and as loaded: the device parameters merge in,
    // device_id and platform keep their places, the rest follow.
    void callbackUrl_data() {
        // googleSignInResultUri builds six parameters: id_token, fcm_token, device_id, email,
        // display_name and platform. Loading the URL through the page then appends the remaining
        // device fields.
        QTest::addColumn<std::optional<QString>>("displayName");
        QTest::addColumn<std::optional<QString>>("fcm");
        QTest::addColumn<QString>("query");
        const QString tail = "app_version=2.3.4&device_name=Lesson+Laptop&device_type=desktop&os_name=linux"
                             "&os_version=Debian+12";
        // '+' in the token is encoded as %2B, '/' in the FCM token as %2F and '@' as %40, and
        // spaces become '+'.
        QTest::newRow("all fields") << std::optional<QString>("Sara Ahmadi") << std::optional<QString>("f/1+2")
                                    << "id_token=a.b%2Bc&fcm_token=f%2F1%2B2&device_id=dev+1"
                                       "&email=sara%2Btag%40example.com&display_name=Sara+Ahmadi&platform=linux&" +
                                           tail;
        // Absent values still keep their keys, so the query has the same six leading parameters.
        QTest::newRow("no display name, no push token")
            << std::optional<QString>() << std::optional<QString>()
            // The merge with the device parameters writes an empty value as the bare key.
            << "id_token=a.b%2Bc&fcm_token&device_id=dev+1&email=sara%2Btag%40example.com&display_name"
               "&platform=linux&" + tail;
    }
    void callbackUrl() {
        QFETCH(std::optional<QString>, displayName);
        QFETCH(std::optional<QString>, fcm);
        QFETCH(QString, query);
        const SignInAccount account{"sara+tag@example.com", displayName, QStringLiteral("a.b+c"), {}};
        const Expected<QUrl> result = googleSignInResultUri(appUrl, account, fcm, "dev 1", "linux");
        QVERIFY2(result, qPrintable(result.error()));
        const QUrl built = *result;
        QCOMPARE(built.toString(QUrl::RemoveQuery), QString("http://app.test/auth/google/callback"));
        QCOMPARE(built.query(QUrl::FullyEncoded).split('&').size(), 6);
        // display_name comes back with '+' in place of the space, so it is mapped back before
        // comparing. An absent name compares as an empty string.
        QCOMPARE(QUrlQuery(built).queryItemValue("display_name").replace(u'+', u' '), displayName.value_or(QString()));
        QCOMPARE(QUrlQuery(built).hasQueryItem("fcm_token"), true);
        HomePageState state(inputs(), appUrl);
        FakeWebView view;
        state.handleWebViewCreated(&view);
        state.openAppUrlOnHomePage(built);
        // openAppUrlOnHomePage issues exactly one load for the given URL.
        QCOMPARE(view.loads.size(), 1);
        QCOMPARE(view.loads[0].query(QUrl::FullyEncoded), query);
    }

    void missingIdTokenIsRefused() {
        // An absent token and an empty token are both refused, with the same message.
        for (const std::optional<QString> &token : {std::optional<QString>(), std::optional<QString>(QString())}) {
            const SignInAccount account{"a@example.com", {}, token, {}};
            const Expected<QUrl> built = googleSignInResultUri(appUrl, account, {}, "d", "linux");
            if (built)
                QFAIL("a callback without an ID token was built");
            QCOMPARE(built.error(), QString("Google Sign-In did not return id_token"));
        }
    }

    void paths_data() {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("clientCalls");
        QTest::addColumn<int>("loads");

        // Each path that reaches the picker asks for the single scope "email".
        const QStringList plainCalls{"initialize", "silent", "signIn:email"};
        QTest::newRow("signed in") << Setup::Plain << successLines("NULL") << plainCalls << 1;
        QTest::newRow("with a push token") << Setup::PushToken << successLines("<hidden, 16 characters>") << plainCalls
                                           << 1;
        QStringList remembered = successLines("NULL");
        // With a remembered account, the sign-out notice goes at index 2, right after START and
        // "[1]".
        remembered.insert(2, "Google Auth: [2] User was signed in. Signing out to ensure fresh flow...");
        QTest::newRow("signed in earlier: signed out first")
            << Setup::Remembered << remembered << QStringList{"initialize", "silent", "signOut", "signIn:email"} << 1;
        // A cancelled picker skips steps [4] to [8]; the client calls are the same as a success
        // but nothing loads.
        QTest::newRow("cancelled") << Setup::Cancelled
                                   << QStringList{start, "Google Auth: [1] Checking if already signed in...",
                                                  "Google Auth: [3] Opening native Google picker...",
                                                  "Google Auth: Account selection cancelled by user.", end}
                                   << plainCalls << 0;
        QTest::newRow("picker failed")
            << Setup::PickerFails
            << QStringList{start, "Google Auth: [1] Checking if already signed in...",
                           "Google Auth: [3] Opening native Google picker...",
                           "Google Auth: [FATAL ERROR] Sign-in process failed: the state of the redirect does not "
                           "match the request",
                           "Google Auth: StackTrace: at handleGoogleSignIn, while the account picker", end}
            << plainCalls << 0;
        // A failed silent check stops before the picker, so signIn is never called.
        QTest::newRow("lightweight check failed")
            << Setup::SilentFails
            << QStringList{start, "Google Auth: [1] Checking if already signed in...",
                           "Google Auth: [FATAL ERROR] Sign-in process failed: keyring locked",
                           "Google Auth: StackTrace: at handleGoogleSignIn, while checking for a signed-in account",
                           end}
            << QStringList{"initialize", "silent"} << 0;
        const QStringList upToTokens{start,
                                     "Google Auth: [1] Checking if already signed in...",
                                     "Google Auth: [3] Opening native Google picker..."};
        // The flow continues through the FCM lookup and fails only when the callback URL is built
        // without an ID token.
        QTest::newRow("no ID token")
            << Setup::NoIdToken
            << upToTokens + QStringList{"Google Auth: [4] Account selected: sara.ahmadi@example.com",
                                        "Google Auth: [5] Fetching authentication tokens (ID Token & Access Token)...",
                                        "Google Auth: [6] Tokens retrieved successfully!",
                                        "Google Auth: [6a] ID Token present: false",
                                        "Google Auth: [6b] Access Token present: false",
                                        "Google Auth: [7] Fetching FCM token for notifications...",
                                        "Google Auth: [7a] FCM Token: NULL",
                                        "Google Auth: [CRITICAL ERROR] Failed during token exchange: Google Sign-In "
                                        "did not return id_token",
                                        end}
            << plainCalls << 0;
        // An account whose fourth field carries an error has an empty email and stops right after
        // "[5]" with that error; no token lines are printed.
        QTest::newRow("token exchange failed")
            << Setup::TokensFailed
            << upToTokens + QStringList{"Google Auth: [4] Account selected: ",
                                        "Google Auth: [5] Fetching authentication tokens (ID Token & Access Token)...",
                                        "Google Auth: [CRITICAL ERROR] Failed during token exchange: the ID token's "
                                        "nonce does not match the request",
                                        end}
            << plainCalls << 0;
    }
    void paths() {
        QFETCH(Setup, setup);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, clientCalls);
        QFETCH(int, loads);
        // Every branch only changes the fakes, so all rows share the run below.
        switch (setup) {
        case Setup::Plain:
            break;
        case Setup::PushToken:
            m_push->registrationToken = pushToken;
            break;
        case Setup::Remembered:
            m_client->remembered = SignInAccount{"old@example.com", {}, QStringLiteral("old-token"), {}};
            break;
        case Setup::Cancelled:
            m_client->outcome = {SignInOutcome::Status::Cancelled, {}, "the user denied access"};
            break;
        case Setup::PickerFails:
            m_client->outcome = {SignInOutcome::Status::Failed, {}, "the state of the redirect does not match the request"};
            break;
        case Setup::SilentFails:
            m_client->silentError = "keyring locked";
            break;
        case Setup::NoIdToken:
            m_client->outcome.account.idToken.reset();
            break;
        case Setup::TokensFailed:
            m_client->outcome.account = {{}, {}, {}, "the ID token's nonce does not match the request"};
            break;
        }
        HomePageState state(inputs(), appUrl);
        FakeWebView view;
        state.handleWebViewCreated(&view);
        LogCapture log;
        runSignIn(state, log);
        QCOMPARE(log.lines(), lines);
        QCOMPARE(m_client->calls, clientCalls);
        QCOMPARE(view.loads.size(), loads);
        // Neither raw token appears in any line, on every path.
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains(idToken) && !line.contains(pushToken), qPrintable(line));
        if (loads)
            QVERIFY(view.loads[0].query().startsWith("id_token="));
    }

    // The one initialisation is shared: a failure stays for the process.
    void failedInitializationIsFinal() {
        // Both rounds print the same failure, and the client is never asked to initialise again.
        m_client->initResult = fail("Google Sign-In is not configured: the OAuth client identifier is empty");
        HomePageState state(inputs(), appUrl);
        FakeWebView view;
        state.handleWebViewCreated(&view);
        for (int round = 0; round < 2; ++round) {
            LogCapture log;
            runSignIn(state, log);
            QCOMPARE(log.lines(),
                     (QStringList{start,
                                  "Google Auth: [FATAL ERROR] Sign-in process failed: Google Sign-In is not "
                                  "configured: the OAuth client identifier is empty",
                                  "Google Auth: StackTrace: at handleGoogleSignIn, while initialising the sign-in client",
                                  end}));
        }
        // Even a client that would now succeed is not asked again.
        m_client->initResult = Expected<void>();
        // After the fake is switched to success, a third run still fails, and calls shows only the
        // one initialize across all three runs.
        LogCapture log;
        runSignIn(state, log);
        QVERIFY(log.contains("[FATAL ERROR]"));
        QCOMPARE(m_client->calls, QStringList{"initialize"});
        QVERIFY(view.loads.isEmpty());
    }

    // Two sign-ins started together wait for the same initialisation.
    void concurrentSignInsShareTheInitialization() {
        HomePageState state(inputs(), appUrl);
        FakeWebView view;
        state.handleWebViewCreated(&view);
        LogCapture log;
        state.handleGoogleSignIn();
        state.handleGoogleSignIn();
        // Both runs end and both load, yet initialize was called only once.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(end), 2, 5000);
        QCOMPARE(m_client->calls.count("initialize"), 1);
        QCOMPARE(view.loads.size(), 2);
    }

    // The gate holds signIn inside the picker step while the page is disposed. Once the gate
    // opens, the flow must find the page unusable, print the error just before END and load
    // nothing.
    void pageDisposedWhileThePickerIsOpen() {
        Gate picker;
        m_client->holdPicker = &picker;
        auto state = std::make_unique<HomePageState>(inputs(), appUrl);
        // The view is declared before the state, so it outlives both page objects in this test.
        FakeWebView view;
        state->handleWebViewCreated(&view);
        LogCapture log;
        state->handleGoogleSignIn();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[3] Opening native Google picker"), 5000);
        state->dispose();
        picker.open();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(end), 5000);
        QCOMPARE(log.lines().at(log.lines().size() - 2),
                 QString("Google Auth: [!] ERROR - WebView controller is NULL or page is disposed."));
        QVERIFY(view.loads.isEmpty());

        // Gone altogether, not just disposed: the same line, nothing touched.
        Gate secondPicker;
        m_client->holdPicker = &secondPicker;
        state = std::make_unique<HomePageState>(inputs(), appUrl);
        state->handleWebViewCreated(&view);
        log.clear();
        state->handleGoogleSignIn();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[3] Opening native Google picker"), 5000);
        // Here the page object is destroyed outright rather than disposed, and the pending flow
        // must still end with the same error line without touching the view.
        state.reset();
        secondPicker.open();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(end), 5000);
        QVERIFY(view.loads.isEmpty());
        QVERIFY(log.contains("Google Auth: [!] ERROR - WebView controller is NULL or page is disposed."));
    }
};

QTEST_GUILESS_MAIN(SignInTest)
#include "sign_in_test.moc"
