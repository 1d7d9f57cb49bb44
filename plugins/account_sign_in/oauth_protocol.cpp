/*
 * Builds and checks the parts of a native OAuth sign-in without any I/O: validating the settings,
 * generating the request's random values, building the authorisation URL and parsing what comes
 * back. A flow calls Request::generate and authorizationUrl before opening the browser. It calls
 * readRedirect on the request the loopback listener receives, readTokenResponse on the token
 * endpoint's answer and checkIdToken on its ID token. The same Request's state and nonce go to the
 * checks that compare them. Failures come back as Expected errors or as a Failed Redirect with a
 * short reason, not as exceptions.
 */
#include "plugins/account_sign_in/oauth_protocol.h"

#include "pexal/build_config.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace pexal::oauth {

namespace {

// The URL-safe alphabet uses '-' and '_' and no '=' padding, so the values built with it go into
// query strings and compare as plain text without further escaping.
constexpr auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// Leeway for the clocks of this machine and the provider.
constexpr qint64 clockSkewSeconds = 300;

bool isLoopbackHost(const QString &host) {
    const QHostAddress address(host);
    return host == QLatin1String("localhost") || (!address.isNull() && address.isLoopback());
}

// A URL passes if it is valid with a host and is either https on any host or http on a loopback
// host; any other scheme, or http to a remote host, fails. `name` only shapes the error text.
Expected<void> checkEndpoint(const QUrl &url, const char *name) {
    const QString what = QString::fromLatin1(name);
    if (!url.isValid() || url.host().isEmpty())
        return fail(QStringLiteral("the %1 endpoint is not a valid URL").arg(what));
    if (url.scheme() == QLatin1String("https"))
        return {};
    if (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host()))
        return {};
    return fail(QStringLiteral("the %1 endpoint must use https").arg(what));
}

QString issuerWithoutScheme(QString issuer) {
    if (issuer.startsWith(QLatin1String("https://")))
        issuer.remove(0, 8);
    while (issuer.endsWith(u'/'))
        issuer.chop(1);
    return issuer;
}

} // namespace

// Copies the build-time constants as UTF-8 without checking them; checkSettings must run before
// these settings are used.
Settings Settings::fromBuildSettings() {
    Settings settings;
    settings.clientId = QString::fromUtf8(build::oauthClientId);
    settings.clientSecret = QString::fromUtf8(build::oauthClientSecret);
    settings.authorizationEndpoint = QUrl(QString::fromUtf8(build::oauthAuthEndpoint));
    settings.tokenEndpoint = QUrl(QString::fromUtf8(build::oauthTokenEndpoint));
    settings.revocationEndpoint = QUrl(QString::fromUtf8(build::oauthRevocationEndpoint));
    settings.issuer = QString::fromUtf8(build::oauthIssuer);
    return settings;
}

Expected<void> checkSettings(const Settings &settings) {
    if (settings.clientId.trimmed().isEmpty())
        return fail(QStringLiteral("Google Sign-In is not configured: the OAuth client identifier is empty "
                                   "(build setting PEXAL_OAUTH_CLIENT_ID)"));
    for (const auto &[url, name] : {std::pair{settings.authorizationEndpoint, "authorization"},
                                    std::pair{settings.tokenEndpoint, "token"},
                                    std::pair{settings.revocationEndpoint, "revocation"}}) {
        const Expected<void> checked = checkEndpoint(url, name);
        if (!checked)
            return fail(QStringLiteral("Google Sign-In is misconfigured: ") + checked.error());
    }
    if (issuerWithoutScheme(settings.issuer).isEmpty())
        return fail(QStringLiteral("Google Sign-In is misconfigured: the issuer is empty"));
    return {};
}

// Each call reads fresh bytes from the system generator; the text is ceil(4·bytes/3) characters
// long, so 24 bytes give 32 characters and 32 bytes give 43.
QByteArray randomUrlSafe(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return raw.toBase64(base64url);
}

// The hash is taken over the verifier's text, the same base64url string later sent to the token
// endpoint, and is itself base64url without padding, so the 32-byte SHA-256 digest gives a
// 43-character challenge.
QByteArray s256Challenge(const QByteArray &verifier) {
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(base64url);
}

// The three values are drawn independently in field order; state and nonce take 24 bytes each,
// which is 32 characters.
Request Request::generate() {
    // 32 random bytes give a 43-character verifier, the shortest RFC 7636 allows.
    return {randomUrlSafe(32), randomUrlSafe(24), randomUrlSafe(24)};
}

// The three base scopes always lead, in that order; extras follow in their given order with empty
// entries and repeats dropped, so {"email", "", "x", "x"} gives openid, email, profile, x.
QStringList scopesWith(const QStringList &extra) {
    QStringList scopes{QStringLiteral("openid"), QStringLiteral("email"), QStringLiteral("profile")};
    for (const QString &scope : extra) {
        if (!scope.isEmpty() && !scopes.contains(scope))
            scopes.append(scope);
    }
    return scopes;
}

QUrl authorizationUrl(const Settings &settings, const QString &redirectUri, const Request &request,
                      const QStringList &scopes) {
    // A query already on the endpoint is kept in its encoded form, and each new pair is appended
    // after an '&'.
    QByteArray query = settings.authorizationEndpoint.query(QUrl::FullyEncoded).toLatin1();
    const auto add = [&query](const char *key, const QString &value) {
        if (!query.isEmpty())
            query += '&';
        query += key;
        query += '=';
        // toPercentEncoding escapes everything outside the unreserved characters, so the spaces
        // joining the scopes become %20 and the redirect URI's ':' and '/' are escaped, while the
        // base64url state, nonce and challenge pass unchanged.
        query += QUrl::toPercentEncoding(value);
    };
    add("client_id", settings.clientId);
    add("redirect_uri", redirectUri);
    add("response_type", QStringLiteral("code"));
    add("scope", scopes.join(u' '));
    add("code_challenge", QString::fromLatin1(s256Challenge(request.verifier)));
    add("code_challenge_method", QStringLiteral("S256"));
    add("state", QString::fromLatin1(request.state));
    add("nonce", QString::fromLatin1(request.nonce));
    add("prompt", QStringLiteral("select_account"));
    QUrl url = settings.authorizationEndpoint;
    // StrictMode takes the already encoded text as it stands, so the escapes built above are
    // neither decoded nor encoded again.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

// The checks run in a fixed order (method, path, state, error, code) and the first that fails
// decides. The path is everything before the first '?', so "/cb?x" and "/cb" both match an
// expected "/cb", while "/cb/" does not.
Redirect readRedirect(const QByteArray &method, const QByteArray &target, const QByteArray &expectedPath,
                      const QByteArray &expectedState) {
    const qsizetype mark = target.indexOf('?');
    const QByteArray path = mark < 0 ? target : target.left(mark);
    // Only the first 16 bytes of an unexpected method reach the reason, which keeps a long or
    // garbled request line out of the log.
    if (method != "GET")
        return {Redirect::Kind::Failed, {}, QStringLiteral("the browser sent a %1 request").arg(QString::fromLatin1(method.left(16)))};
    if (path != expectedPath)
        return {Redirect::Kind::Failed, {}, QStringLiteral("the browser asked for another path")};
    QByteArray rawQuery = mark < 0 ? QByteArray() : target.mid(mark + 1);
    // QUrlQuery does not read '+' as a space, as form encoding does; a literal plus sent as %2B
    // still decodes to '+'.
    rawQuery.replace('+', ' ');
    const QUrlQuery query(QString::fromUtf8(rawQuery));
    const auto value = [&query](const char *key) {
        return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
    };
    // The state comes first: an answer that does not belong to this request
    // says nothing about it, not even a cancellation.
    if (!query.hasQueryItem(QStringLiteral("state")) || value("state").toUtf8() != expectedState)
        return {Redirect::Kind::Failed, {}, QStringLiteral("the state of the redirect does not match the request")};
    // Reached only with a matching state. "access_denied" counts as the user cancelling; every
    // other error code is a failure whose reason names the code.
    if (query.hasQueryItem(QStringLiteral("error"))) {
        // The error code is a short token from the provider; keep it printable.
        const QString error = value("error").left(64);
        if (error == QLatin1String("access_denied"))
            return {Redirect::Kind::Cancelled, {}, QStringLiteral("the user denied access")};
        return {Redirect::Kind::Failed, {}, QStringLiteral("the provider answered with the error ") + error};
    }
    // A Code result needs a non-empty code; the value is fully decoded, so "a%2Fb" becomes "a/b".
    const QString code = value("code");
    if (code.isEmpty())
        return {Redirect::Kind::Failed, {}, QStringLiteral("the redirect carries no authorization code")};
    return {Redirect::Kind::Code, code, {}};
}

// The body is parsed before the status is looked at, so that a failing answer's "error" field can
// go into the message. When the body is not a JSON object, object() is empty and the message
// carries the status alone, for example "HTTP 400". A 2xx answer must be a JSON object with a
// non-empty id_token.
Expected<Tokens> readTokenResponse(int httpStatus, const QByteArray &body) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QJsonObject object = document.object();
    if (httpStatus < 200 || httpStatus > 299) {
        const QString error = object.value(QLatin1String("error")).toString().left(64);
        return fail(QStringLiteral("the token endpoint answered HTTP %1%2")
                        .arg(httpStatus)
                        .arg(error.isEmpty() ? QString() : QStringLiteral(" (") + error + u')'));
    }
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(QStringLiteral("the token endpoint did not answer with a JSON object"));
    Tokens tokens;
    tokens.idToken = object.value(QLatin1String("id_token")).toString();
    if (tokens.idToken.isEmpty())
        return fail(QStringLiteral("the token endpoint answered without an ID token"));
    const QJsonValue refresh = object.value(QLatin1String("refresh_token"));
    // A missing, non-string or empty refresh_token leaves the optional empty rather than holding
    // an empty string.
    if (refresh.isString() && !refresh.toString().isEmpty())
        tokens.refreshToken = refresh.toString();
    return tokens;
}

// The checks run issuer, audience, expiry, nonce, subject, and the first failure is returned. Only
// the middle part of the token, the claims, is decoded; the other two parts must merely be
// present, and the claims part must not be empty.
Expected<IdentityClaims> checkIdToken(const QString &idToken, const Settings &settings,
                                      const std::optional<QByteArray> &nonce, const QDateTime &now) {
    const QStringList parts = idToken.split(u'.');
    if (parts.size() != 3 || parts[1].isEmpty())
        return fail(QStringLiteral("the ID token is not a JSON Web Token"));
    const auto decoded = QByteArray::fromBase64Encoding(parts[1].toLatin1(), base64url |
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(QStringLiteral("the ID token's claims are not base64url"));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(QStringLiteral("the ID token's claims are not a JSON object"));
    const QJsonObject claims = document.object();

    if (issuerWithoutScheme(claims.value(QLatin1String("iss")).toString()) != issuerWithoutScheme(settings.issuer))
        return fail(QStringLiteral("the ID token comes from another issuer"));

    const QJsonValue audience = claims.value(QLatin1String("aud"));
    // For a string audience this comparison decides; for an array it is replaced below. An array
    // holding only this client passes without azp, but with two or more entries azp must also name
    // this client.
    bool forUs = audience.toString() == settings.clientId;
    if (audience.isArray()) {
        const QJsonArray audiences = audience.toArray();
        forUs = audiences.contains(QJsonValue(settings.clientId));
        // Several audiences: the authorised party must be this client.
        if (forUs && audiences.size() > 1 && claims.value(QLatin1String("azp")).toString() != settings.clientId)
            forUs = false;
    }
    if (!forUs)
        return fail(QStringLiteral("the ID token was issued for another client"));

    const QJsonValue expiry = claims.value(QLatin1String("exp"));
    // The expiry must be a JSON number, truncated to whole seconds, and is accepted up to
    // clockSkewSeconds late: with exp 1000, a time of 1300 still passes and 1301 fails.
    if (!expiry.isDouble() || static_cast<qint64>(expiry.toDouble()) + clockSkewSeconds < now.toSecsSinceEpoch())
        return fail(QStringLiteral("the ID token has expired"));

    // With no nonce given, the claim is not looked at; with one, the claim's UTF-8 bytes must
    // equal it exactly.
    if (nonce && claims.value(QLatin1String("nonce")).toString().toUtf8() != *nonce)
        return fail(QStringLiteral("the ID token's nonce does not match the request"));

    IdentityClaims identity;
    // The email is taken as given and may be empty; only an empty subject rejects the token.
    identity.subject = claims.value(QLatin1String("sub")).toString();
    identity.email = claims.value(QLatin1String("email")).toString();
    const QJsonValue name = claims.value(QLatin1String("name"));
    if (name.isString() && !name.toString().isEmpty())
        identity.name = name.toString();
    if (identity.subject.isEmpty())
        return fail(QStringLiteral("the ID token names no subject"));
    return identity;
}

} // namespace pexal::oauth
