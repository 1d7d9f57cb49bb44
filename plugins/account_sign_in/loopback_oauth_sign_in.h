#pragma once

#include "app/common/timing.h"
#include "plugins/account_sign_in/oauth_protocol.h"
#include "runtime/platform_services.h"
#include "runtime/scheduler.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace pexal {

// Google account sign-in for desktop applications, as OAuth 2.0 for native
// apps: the system browser shows the provider's account picker and sends the
// answer to a one-shot listener on 127.0.0.1; the code is exchanged with
// PKCE. The refresh token is the "signed in" state between runs and lives
// only in the OS credential store. Nothing here writes a token, code or
// verifier anywhere else.
class LoopbackOAuthSignIn final : public AccountSignInService {
public:
    struct Options {
        oauth::Settings settings;
        std::chrono::milliseconds browserLimit;
        std::chrono::milliseconds requestLimit;
        // Null: the registered services at the time of the call.
        std::shared_ptr<UrlOpener> browser;
        std::shared_ptr<SecureStore> store;
        // Brings the application back to the front once the browser is done.
        // Null: raises the application's visible top-level windows.
        std::function<void()> raiseWindow;
        QString storeKey = QStringLiteral("google_sign_in_refresh_token");
        // The clock of the browser limit. Null: Scheduler::system().
        Scheduler *scheduler = nullptr;
        // How long a connection to the redirect listener may take to send its
        // whole request.
        std::chrono::milliseconds connectionIdleLimit = Timing::product().signInConnectionIdleLimit;
    };

    explicit LoopbackOAuthSignIn(Options options);

    QCoro::Task<Expected<void>> initialize() override;
    QCoro::Task<Expected<std::optional<SignInAccount>>> signInSilently() override;
    QCoro::Task<Expected<void>> signOut() override;
    QCoro::Task<SignInOutcome> signIn(QStringList scopes) override;

private:
    struct HttpAnswer {
        int status = 0;
        QByteArray body;
        QString networkError; // empty when an HTTP answer arrived
    };
    QCoro::Task<HttpAnswer> post(QUrl url, QByteArray body);
    QCoro::Task<Expected<SignInAccount>> accountFrom(HttpAnswer answer, std::optional<QByteArray> nonce);
    QList<std::pair<QString, QString>> clientFields() const;
    std::shared_ptr<UrlOpener> browser() const;
    std::shared_ptr<SecureStore> store() const;
    void raiseWindow() const;

    Options m_options;
};

} // namespace pexal
