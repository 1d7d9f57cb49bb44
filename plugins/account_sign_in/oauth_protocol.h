#pragma once

// The pieces of OAuth 2.0 for native apps (RFC 8252) with PKCE (RFC 7636)
// and OpenID Connect that the loopback sign-in needs, free of any I/O so they
// are tested on their own.

#include "runtime/expected.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace pexal::oauth {

// The identity provider and this application's registration with it.
struct Settings {
    QString clientId;
    // Desktop clients of some providers carry one; it is not confidential.
    QString clientSecret;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl revocationEndpoint;
    // The issuer ID tokens must name ("https://" may be left out in the token).
    QString issuer;

    static Settings fromBuildSettings();
};

// Why the settings cannot be used, or nothing. Endpoints must be https, or
// http on the loopback interface.
Expected<void> checkSettings(const Settings &settings);

// `bytes` random bytes from the system's generator, base64url without padding.
QByteArray randomUrlSafe(int bytes);
// The S256 code challenge of a verifier.
QByteArray s256Challenge(const QByteArray &verifier);

// The values one authorisation request is bound to.
struct Request {
    QByteArray verifier;
    QByteArray state;
    QByteArray nonce;
    static Request generate();
};

// The scopes always asked for, together with `extra`, without duplicates.
QStringList scopesWith(const QStringList &extra);

// The authorisation URL the browser opens: the code flow with PKCE S256,
// state, nonce and the account picker.
QUrl authorizationUrl(const Settings &settings, const QString &redirectUri, const Request &request,
                      const QStringList &scopes);

// What the browser brought back to the loopback listener.
struct Redirect {
    enum class Kind { Code, Cancelled, Failed };
    Kind kind = Kind::Failed;
    QString code;   // Kind::Code
    QString reason; // Kind::Cancelled and Kind::Failed, safe to log
};

// Reads the target of the request the browser sent ("/path?query").
Redirect readRedirect(const QByteArray &method, const QByteArray &target, const QByteArray &expectedPath,
                      const QByteArray &expectedState);

struct Tokens {
    QString idToken;
    std::optional<QString> refreshToken;
};

// Reads a token endpoint answer. Error texts name the provider's error code
// only, never a value from the body.
Expected<Tokens> readTokenResponse(int httpStatus, const QByteArray &body);

struct IdentityClaims {
    QString subject;
    QString email;
    std::optional<QString> name;
};

// Checks the claims of an ID token received straight from the token endpoint
// over a verified connection: issuer, audience, expiry and (when given) the
// nonce. The signature is not checked: the token came from the provider
// itself over TLS, which OpenID Connect accepts in place of the signature for
// the code flow.
Expected<IdentityClaims> checkIdToken(const QString &idToken, const Settings &settings,
                                      const std::optional<QByteArray> &nonce, const QDateTime &now);

} // namespace pexal::oauth
