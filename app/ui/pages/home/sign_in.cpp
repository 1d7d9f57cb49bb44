/*
 * Runs the native Google sign-in for the home page as a chain of coroutines. runGoogleSignIn calls
 * pickAccount, which waits on the one process-wide client initialisation, signs out any remembered
 * account and opens the picker; exchangeTokens then builds the callback URL and loads it in the
 * page. Each step returns its failure as a value instead of throwing. The numbered console lines
 * trace progress without printing token contents.
 */
#include "app/ui/pages/home/sign_in.h"

#include "app/common/debug_console.h"
#include "app/services/firebase_service.h"
#include "app/ui/pages/home/home_page_state.h"
#include "runtime/async.h"
#include "runtime/form_encoding.h"

namespace pexal {

namespace {

void console(const QString &line) { writeConsoleLine(line); }

// The one initialisation of the sign-in client, shared by every sign-in of
// the process and never reset: a failure stays a failure. Every sign-in uses
// the client that was initialised, whatever the registry holds later.
struct SignInInitialization {
    // Empty until initializeClient finishes. It then holds the ready client or the failure, and
    // only the test reset ever discards it.
    std::optional<Expected<std::shared_ptr<AccountSignInService>>> result;
    CompletionNotifier finished;
};

// Returns a reference to the static pointer, so the first caller can install the object and the
// test reset can delete it and set it back to null.
SignInInitialization *&signInInitialization() {
    static SignInInitialization *initialization = nullptr;
    return initialization;
}

QCoro::Task<> initializeClient(SignInInitialization *initialization, std::shared_ptr<AccountSignInService> client) {
    // Starts as the failure, so a null client from the registry ends as this error without
    // anything being called.
    Expected<std::shared_ptr<AccountSignInService>> result =
        fail(QStringLiteral("no account sign-in client is available on this platform"));
    if (client) {
        auto initializing = client->initialize();
        const Expected<void> initialized = co_await std::move(initializing);
        if (initialized)
            result = client;
        else
            result = fail(initialized.error());
    }
    initialization->result = std::move(result);
    Q_EMIT initialization->finished.done();
}

// The initialised client, or why there is none.
QCoro::Task<Expected<std::shared_ptr<AccountSignInService>>>
awaitSignInInitialization(std::shared_ptr<AccountSignInService> client) {
    SignInInitialization *&shared = signInInitialization();
    // Only the first caller creates the shared state and starts the initialisation; the client a
    // later caller passes is dropped.
    if (!shared) {
        shared = new SignInInitialization;
        runDetached(initializeClient(shared, std::move(client)));
    }
    // The QPointer becomes null if the shared object is deleted during the wait, as the test reset
    // does, and the check below then reports an abandoned initialisation.
    QPointer<CompletionNotifier> finished(&shared->finished);
    if (!shared->result)
        co_await qCoro(finished.data(), &CompletionNotifier::done);
    if (!finished)
        co_return fail(QStringLiteral("the sign-in client's initialisation was abandoned"));
    // Copies the stored result, so each caller gets its own Expected while the shared one stays
    // for later sign-ins.
    Expected<std::shared_ptr<AccountSignInService>> result = *signInInitialization()->result;
    co_return result;
}

// A failure of one step, with the step it happened in for the trace line.
struct StepFailure final {
    QString error;
    const char *step = nullptr;
};

// How far the sign-in got before the token exchange: a failed step, or the
// picker's outcome.
struct PickedAccount final {
    std::optional<StepFailure> failure;
    SignInOutcome outcome;
};

} // namespace

// Deleting the shared object also destroys its notifier. A waiter whose QPointer is then null
// reports the abandoned initialisation, and the next sign-in starts a new one.
void resetSignInInitializationForTesting() {
    SignInInitialization *&shared = signInInitialization();
    delete shared;
    shared = nullptr;
}

QString tokenPreview(const std::optional<QString> &token) {
    if (!token || token->isEmpty())
        return QStringLiteral("NULL");
    // Only the length is shown: a token of 1200 characters prints as "<hidden, 1200 characters>".
    return QStringLiteral("<hidden, %1 characters>").arg(token->size());
}

Expected<QUrl> googleSignInResultUri(const QString &appUrl, const SignInAccount &account,
                                     const std::optional<QString> &fcmToken, const QString &deviceId,
                                     const QString &platform) {
    // An empty ID token counts as missing, so no callback is built without one.
    if (!account.idToken || account.idToken->isEmpty())
        return fail(QStringLiteral("Google Sign-In did not return id_token"));
    // A missing FCM token or display name becomes an empty field, not a dropped one, so all six
    // names are always present.
    const FormFields fields{
        {QStringLiteral("id_token"), *account.idToken},
        {QStringLiteral("fcm_token"), fcmToken.value_or(QString())},
        {QStringLiteral("device_id"), deviceId},
        {QStringLiteral("email"), account.email},
        {QStringLiteral("display_name"), account.displayName.value_or(QString())},
        {QStringLiteral("platform"), platform},
    };
    QUrl url(appUrl + QStringLiteral("/auth/google/callback"));
    url.setQuery(QString::fromLatin1(encodeForm(fields)), QUrl::StrictMode);
    return url;
}

namespace {

// Steps 1 to 3: the client's one initialisation, signing a remembered account
// out so the picker always shows, and the picker itself.
QCoro::Task<PickedAccount> pickAccount(std::shared_ptr<AccountSignInService> registered) {
    PickedAccount picked;
    auto initializing = awaitSignInInitialization(std::move(registered));
    const Expected<std::shared_ptr<AccountSignInService>> initialized = co_await std::move(initializing);
    if (!initialized) {
        // The step text is what runGoogleSignIn prints after "while" in its trace line.
        picked.failure = StepFailure{initialized.error(), "initialising the sign-in client"};
        co_return picked;
    }
    const std::shared_ptr<AccountSignInService> &client = initialized.value();

    console(QStringLiteral("Google Auth: [1] Checking if already signed in..."));
    auto silently = client->signInSilently();
    // A failed check for a remembered account stops the sign-in; it does not fall through to the
    // picker.
    const Expected<std::optional<SignInAccount>> remembered = co_await std::move(silently);
    if (!remembered) {
        picked.failure = StepFailure{remembered.error(), "checking for a signed-in account"};
        co_return picked;
    }
    // Signing out first makes the picker appear even when an account is remembered.
    if (remembered.value()) {
        console(QStringLiteral("Google Auth: [2] User was signed in. Signing out to ensure fresh flow..."));
        auto signingOut = client->signOut();
        const Expected<void> signedOut = co_await std::move(signingOut);
        if (!signedOut) {
            picked.failure = StepFailure{signedOut.error(), "signing the earlier account out"};
            co_return picked;
        }
    }

    console(QStringLiteral("Google Auth: [3] Opening native Google picker..."));
    auto picking = client->signIn({QStringLiteral("email")});
    picked.outcome = co_await std::move(picking);
    // A cancellation leaves failure empty; runGoogleSignIn logs it as a cancellation, not as an
    // error.
    if (picked.outcome.status == SignInOutcome::Status::Failed)
        picked.failure = StepFailure{picked.outcome.error, "the account picker"};
    co_return picked;
}

// Steps 5 to 8: the account's tokens, the push token and the callback page in
// the home page.
QCoro::Task<Expected<void>> exchangeTokens(QPointer<HomePageState> page, SignInAccount account, QString appUrl,
                                           QString deviceId, QString platform) {
    console(QStringLiteral("Google Auth: [5] Fetching authentication tokens (ID Token & Access Token)..."));
    // A non-empty authenticationError means the account's tokens could not be had. The exchange
    // ends before any push token is fetched.
    if (!account.authenticationError.isEmpty()) {
        Failure notAuthenticated = fail(account.authenticationError);
        co_return notAuthenticated;
    }
    console(QStringLiteral("Google Auth: [6] Tokens retrieved successfully!"));
    console(QStringLiteral("Google Auth: [6a] ID Token present: ") +
            (account.idToken ? QStringLiteral("true") : QStringLiteral("false")));
    console(QStringLiteral("Google Auth: [6b] Access Token present: false"));

    console(QStringLiteral("Google Auth: [7] Fetching FCM token for notifications..."));
    std::optional<QString> fcmToken;
    // A push token that cannot be fetched is not fatal: the callback is sent with an empty
    // fcm_token.
    try {
        auto fetching = FirebaseService::getFCMToken();
        fcmToken = co_await std::move(fetching);
        console(QStringLiteral("Google Auth: [7a] FCM Token: ") + tokenPreview(fcmToken));
    } catch (...) {
        console(QStringLiteral("Google Auth: [7 ERROR] Failed to get FCM token: ") +
                describeException(std::current_exception()));
        fcmToken.reset();
    }

    const Expected<QUrl> callback = googleSignInResultUri(appUrl, account, fcmToken, deviceId, platform);
    if (!callback) {
        Failure noCallback = fail(callback.error());
        co_return noCallback;
    }
    console(QStringLiteral("Google Auth: [8] Final Step - Redirecting WebView to callback URL..."));
    console(QStringLiteral("Google Auth: [8a] ID Token: ") + tokenPreview(account.idToken));
    // The query and fragment are removed before logging, which keeps the tokens out of the
    // console.
    console(QStringLiteral("Google Auth: URL: ") +
            callback->toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::FullyEncoded));
    // The page may have gone away while the picker or the token fetch was awaited. In that case
    // the exchange logs this line and ends as a success, so runGoogleSignIn adds no second failure
    // line.
    if (!page || page->isDisposed() || !page->webViewController()) {
        console(QStringLiteral("Google Auth: [!] ERROR - WebView controller is NULL or page is disposed."));
        co_return Expected<void>();
    }
    // The web view refuses a load by throwing.
    try {
        // Any throw from the load becomes this step's failure.
        page->openAppUrlOnHomePage(*callback);
    } catch (...) {
        Failure refused = fail(describeException(std::current_exception()));
        co_return refused;
    }
    console(QStringLiteral("Google Auth: [DONE] loadUrl command sent to WebView."));
    co_return Expected<void>();
}

} // namespace

QCoro::Task<> runGoogleSignIn(QPointer<HomePageState> page) {
    console(QStringLiteral("---------------- GOOGLE AUTH DEBUG START ----------------"));
    // What the callback needs from the page, as the page was opened.
    const QString appUrl = page ? page->appUrl() : QString();
    const QString deviceId = page ? page->inputs().deviceId : QString();
    const QString platform = page ? page->inputs().platform : QString();
    // Taken from the registry on every run, but only the first run's client is initialised; every
    // later run uses that one.
    const std::shared_ptr<AccountSignInService> client = services().accountSignIn;
    try {
        auto picking = pickAccount(client);
        const PickedAccount picked = co_await std::move(picking);
        if (picked.failure) {
            console(QStringLiteral("Google Auth: [FATAL ERROR] Sign-in process failed: ") + picked.failure->error);
            console(QStringLiteral("Google Auth: StackTrace: at handleGoogleSignIn, while ") +
                    QLatin1String(picked.failure->step));
        } else if (picked.outcome.status == SignInOutcome::Status::Cancelled) {
            console(QStringLiteral("Google Auth: Account selection cancelled by user."));
        } else {
            const SignInAccount &account = picked.outcome.account;
            console(QStringLiteral("Google Auth: [4] Account selected: ") + account.email);
            auto exchanging = exchangeTokens(page, account, appUrl, deviceId, platform);
            const Expected<void> exchanged = co_await std::move(exchanging);
            if (!exchanged)
                console(QStringLiteral("Google Auth: [CRITICAL ERROR] Failed during token exchange: ") +
                        exchanged.error());
        }
    } catch (...) {
        // The last guard: a fault nobody foresaw still ends the trace.
        console(QStringLiteral("Google Auth: [FATAL ERROR] Sign-in process failed: ") +
                describeException(std::current_exception()));
        console(QStringLiteral("Google Auth: StackTrace: at handleGoogleSignIn"));
    }
    console(QStringLiteral("---------------- GOOGLE AUTH DEBUG END ----------------"));
}

} // namespace pexal
