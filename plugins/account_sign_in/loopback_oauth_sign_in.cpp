/*
 * Signs a user in through the system browser: a loopback listener receives the provider's
 * redirect, and the code it carries is exchanged at the token endpoint. The exchange uses the PKCE
 * verifier, state and nonce from one generated request. The returned ID token is checked, and any
 * refresh token is kept in the secure store, where signInSilently later trades it for a fresh
 * account and signOut revokes and deletes it. All token traffic goes through post, one
 * form-encoded request at a time, and accountFrom turns each answer into an account or an error.
 */
#include "plugins/account_sign_in/loopback_oauth_sign_in.h"

#include "plugins/account_sign_in/loopback_redirect_listener.h"
#include "runtime/form_encoding.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWindow>

namespace pexal {

namespace {

const QByteArray redirectPath = "/callback";

SignInOutcome failed(QString reason) { return {SignInOutcome::Status::Failed, {}, std::move(reason)}; }

} // namespace

LoopbackOAuthSignIn::LoopbackOAuthSignIn(Options options) : m_options(std::move(options)) {}

std::shared_ptr<UrlOpener> LoopbackOAuthSignIn::browser() const {
    // The fallback is looked up on each call, so a service registered after construction is still
    // found.
    return m_options.browser ? m_options.browser : services().urlOpener;
}

std::shared_ptr<SecureStore> LoopbackOAuthSignIn::store() const {
    return m_options.store ? m_options.store : services().secureStore;
}

void LoopbackOAuthSignIn::raiseWindow() const {
    if (m_options.raiseWindow) {
        m_options.raiseWindow();
        return;
    }
    // Every visible top-level window of normal type is raised and activated, not just one of them.
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible() && window->type() == Qt::Window) {
            window->raise();
            window->requestActivate();
        }
    }
}

QList<std::pair<QString, QString>> LoopbackOAuthSignIn::clientFields() const {
    QList<std::pair<QString, QString>> fields{{QStringLiteral("client_id"), m_options.settings.clientId}};
    // An empty secret is left out entirely rather than sent as an empty field.
    if (!m_options.settings.clientSecret.isEmpty())
        fields.append({QStringLiteral("client_secret"), m_options.settings.clientSecret});
    return fields;
}

QCoro::Task<Expected<void>> LoopbackOAuthSignIn::initialize() {
    Expected<void> checked = oauth::checkSettings(m_options.settings);
    co_return checked;
}

QCoro::Task<LoopbackOAuthSignIn::HttpAnswer> LoopbackOAuthSignIn::post(QUrl url, QByteArray body) {
    // One client per request, gone with it.
    auto network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(static_cast<int>(m_options.requestLimit.count()));
    // Redirects are not followed: a redirecting token endpoint yields its 3xx status, which then
    // goes to readTokenResponse like any other status.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = network->post(request, body);
    if (!reply->isFinished())
        co_await qCoro(reply, &QNetworkReply::finished);
    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    // A status of 0 means no HTTP answer arrived at all, so the reply's error text is kept for
    // accountFrom to report.
    if (answer.status == 0)
        answer.networkError = reply->errorString();
    reply->deleteLater();
    co_return answer;
}

QCoro::Task<Expected<SignInAccount>> LoopbackOAuthSignIn::accountFrom(HttpAnswer answer,
                                                                       std::optional<QByteArray> nonce) {
    if (!answer.networkError.isEmpty())
        co_return fail(QStringLiteral("the token endpoint could not be reached: ") + answer.networkError);
    const Expected<oauth::Tokens> tokens = oauth::readTokenResponse(answer.status, answer.body);
    if (!tokens)
        co_return fail(tokens.error());
    const Expected<oauth::IdentityClaims> claims =
        oauth::checkIdToken(tokens->idToken, m_options.settings, nonce, QDateTime::currentDateTimeUtc());
    if (!claims)
        co_return fail(claims.error());
    // The write's result is awaited but not checked, so a failed write still returns the account.
    if (tokens->refreshToken) {
        // Without the credential store the next run simply has nobody signed in.
        if (const std::shared_ptr<SecureStore> secure = store()) {
            auto write = secure->write(m_options.storeKey, *tokens->refreshToken);
            co_await std::move(write);
        }
    }
    SignInAccount account;
    account.email = claims->email;
    account.displayName = claims->name;
    account.idToken = tokens->idToken;
    co_return account;
}

QCoro::Task<Expected<std::optional<SignInAccount>>> LoopbackOAuthSignIn::signInSilently() {
    const std::shared_ptr<SecureStore> secure = store();
    if (!secure)
        co_return std::optional<SignInAccount>();
    auto read = secure->read(m_options.storeKey);
    const SecureStore::Result stored = co_await std::move(read);
    // A failed read or an empty stored value is treated the same as no stored token: success with
    // nobody signed in, not an error.
    if (stored.status != SecureStore::Status::Ok || stored.value.isEmpty())
        co_return std::optional<SignInAccount>();
    auto fields = clientFields();
    // Prepending in reverse gives the body order grant_type, refresh_token, client_id, then
    // client_secret when there is one.
    fields.prepend({QStringLiteral("refresh_token"), stored.value});
    fields.prepend({QStringLiteral("grant_type"), QStringLiteral("refresh_token")});
    auto exchange = post(m_options.settings.tokenEndpoint, encodeForm(fields));
    HttpAnswer answer = co_await std::move(exchange);
    // Only 400 and 401 forget the stored token; any other failure, such as an unreachable
    // endpoint, keeps it and comes back as an error from accountFrom.
    if (answer.status == 400 || answer.status == 401) {
        // The grant was revoked or expired: nobody is signed in any more.
        auto remove = secure->remove(m_options.storeKey);
        co_await std::move(remove);
        co_return std::optional<SignInAccount>();
    }
    auto reading = accountFrom(std::move(answer), std::nullopt);
    Expected<SignInAccount> account = co_await std::move(reading);
    if (!account)
        co_return fail(account.error());
    co_return std::optional<SignInAccount>(std::move(account).value());
}

QCoro::Task<Expected<void>> LoopbackOAuthSignIn::signOut() {
    const std::shared_ptr<SecureStore> secure = store();
    if (!secure)
        co_return Expected<void>();
    auto read = secure->read(m_options.storeKey);
    const SecureStore::Result stored = co_await std::move(read);
    // Nothing stored means already signed out, which is success.
    if (stored.status == SecureStore::Status::NotFound)
        co_return Expected<void>();
    if (stored.status != SecureStore::Status::Ok)
        co_return fail(QStringLiteral("the credential store could not be read: ") + stored.error);
    if (!stored.value.isEmpty()) {
        // Ends the grant at the provider. Unreachable or refusing, the local
        // copy goes anyway: signing out must not depend on the network.
        auto revoke = post(m_options.settings.revocationEndpoint,
                           encodeForm({{QStringLiteral("token"), stored.value}}));
        co_await std::move(revoke);
    }
    auto remove = secure->remove(m_options.storeKey);
    const SecureStore::Result removed = co_await std::move(remove);
    // Only a Failed removal is an error; any other status counts as gone.
    if (removed.status == SecureStore::Status::Failed)
        co_return fail(QStringLiteral("the credential store could not forget the account: ") + removed.error);
    co_return Expected<void>();
}

QCoro::Task<SignInOutcome> LoopbackOAuthSignIn::signIn(QStringList scopes) {
    const Expected<void> configured = oauth::checkSettings(m_options.settings);
    if (!configured)
        co_return failed(configured.error());
    const std::shared_ptr<UrlOpener> opener = browser();
    if (!opener)
        co_return failed(QStringLiteral("no system browser is available"));

    // The generated request holds the state the listener must see echoed back, the verifier sent
    // with the code, and the nonce the ID token must carry.
    const oauth::Request request = oauth::Request::generate();
    Scheduler &clock = m_options.scheduler ? *m_options.scheduler : Scheduler::system();
    auto listener = std::make_unique<LoopbackRedirectListener>(redirectPath, request.state, nullptr, clock);
    if (!listener->listen())
        co_return failed(QStringLiteral("could not listen on the loopback interface"));
    const QString redirectUri = listener->redirectUri();
    const QUrl authorization =
        oauth::authorizationUrl(m_options.settings, redirectUri, request, oauth::scopesWith(scopes));
    // The browser limit starts before the browser opens, so a page that never loads still ends the
    // wait.
    listener->start(m_options.browserLimit);
    if (!opener->openUrl(authorization))
        co_return failed(QStringLiteral("the system browser could not be opened"));
    // A result set already would not emit finished again, so awaiting the signal then would wait
    // forever.
    if (!listener->result())
        co_await qCoro(listener.get(), &LoopbackRedirectListener::finished);
    const oauth::Redirect redirect = *listener->result();
    const bool browserAnswered = !listener->timedOut();
    listener.reset();
    // A timeout ends the wait without any browser activity, so the window is raised only when a
    // redirect actually arrived.
    if (browserAnswered)
        raiseWindow();

    // The listener finishes only with Code, Cancelled or Failed; stray requests are answered
    // without ending the flow.
    switch (redirect.kind) {
    case oauth::Redirect::Kind::Cancelled:
        co_return SignInOutcome{SignInOutcome::Status::Cancelled, {}, redirect.reason};
    case oauth::Redirect::Kind::Failed:
        co_return failed(redirect.reason);
    case oauth::Redirect::Kind::Code:
        break;
    }

    auto fields = clientFields();
    // Body order after the prepends: grant_type, code, redirect_uri, code_verifier, then the
    // client fields; redirect_uri repeats the one in the authorization URL.
    fields.prepend({QStringLiteral("code_verifier"), QString::fromLatin1(request.verifier)});
    fields.prepend({QStringLiteral("redirect_uri"), redirectUri});
    fields.prepend({QStringLiteral("code"), redirect.code});
    fields.prepend({QStringLiteral("grant_type"), QStringLiteral("authorization_code")});
    auto exchange = post(m_options.settings.tokenEndpoint, encodeForm(fields));
    HttpAnswer answer = co_await std::move(exchange);
    auto reading = accountFrom(std::move(answer), request.nonce);
    Expected<SignInAccount> account = co_await std::move(reading);
    // Such a result still counts as signed in, with the token error carried inside the account
    // instead of a failed outcome.
    if (!account) {
        // The user did pick an account; what failed is getting its tokens.
        SignInAccount unauthenticated;
        unauthenticated.authenticationError = account.error();
        co_return SignInOutcome{SignInOutcome::Status::SignedIn, std::move(unauthenticated), {}};
    }
    co_return SignInOutcome{SignInOutcome::Status::SignedIn, std::move(account).value(), {}};
}

} // namespace pexal
