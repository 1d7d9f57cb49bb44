#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace pexal {

class LoopbackHttpServer;

// A small OpenID Connect provider on the loopback server, standing in for
// Google: an account picker at <prefix>/authorize, the code and refresh-token
// exchange (PKCE S256 checked) at <prefix>/token and revocation at
// <prefix>/revoke. The demo uses it so the whole native sign-in runs without
// the internet; tests set how it behaves and read back what it saw. Its ID
// tokens carry no real signature.
class DemoIdentityProvider final {
public:
    struct Account {
        QString subject;
        QString email;
        QString name; // empty: the account has no display name
    };

    // What the authorisation endpoint does with a valid request.
    enum class Picker {
        Page,        // shows the accounts; the user picks one or cancels
        PickFirst,   // redirects at once with a code for the first account
        Deny,        // redirects at once with error=access_denied
        WrongState,  // redirects at once with a code and a state of its own
        NoCode,      // redirects at once with the state but no code
        OtherPath,   // redirects at once to another path of the loopback listener
        NeverAnswer, // shows a page that never leads back (the user walks away)
    };

    DemoIdentityProvider(LoopbackHttpServer &server, QByteArray prefix = "/oauth");

    QUrl authorizationEndpoint() const;
    QUrl tokenEndpoint() const;
    QUrl revocationEndpoint() const;
    // The issuer named in the ID tokens: the server's address.
    QString issuer() const;

    QString clientId = QStringLiteral("pexal-demo-client");
    QList<Account> accounts{{QStringLiteral("1001"), QStringLiteral("sara.ahmadi@example.com"),
                             QStringLiteral("سارا احمدی")},
                            {QStringLiteral("1002"), QStringLiteral("reza.karimi@example.com"), QString()}};
    Picker picker = Picker::Page;

    // Faults of the token endpoint.
    std::optional<QString> nonceInIdToken;    // instead of the request's nonce
    std::optional<QString> audienceInIdToken; // instead of the client id
    bool omitIdToken = false;
    bool tokenAnswerNotJson = false;

    // What the provider saw and issued, in order. Tests check these never
    // reach the log.
    QStringList issuedCodes;
    QStringList issuedIdTokens;
    QStringList issuedRefreshTokens;
    QStringList receivedVerifiers;
    QStringList revokedTokens;
    QStringList authorizationQueries; // the raw queries of /authorize
    int codeExchanges = 0;
    int refreshExchanges = 0;

private:
    struct Pending {
        QString redirectUri;
        QString state;
        QString nonce;
        QString challenge;
    };
    struct Grant {
        Pending request;
        int account = 0;
    };

    QByteArray authorize(const QByteArray &query);
    QByteArray choose(const QByteArray &query, QByteArray *location);
    QByteArray exchange(const QByteArray &body, int *status);
    QString redirectWithCode(const Pending &request, int account, const QString &state);
    QString idToken(const Account &account, const std::optional<QString> &nonce) const;

    LoopbackHttpServer &m_server;
    QByteArray m_prefix;
    QHash<QString, Pending> m_sessions;      // picker page sessions
    QString m_lastSession;
    QHash<QString, Grant> m_codes;           // unused codes
    QHash<QString, int> m_refreshTokens;     // live refresh tokens -> account
};

} // namespace pexal
