/*
 * Serves an OpenID Connect style sign-in on a LoopbackHttpServer. The constructor registers four
 * routes under the prefix, and each route hands its request to one private step. /authorize checks
 * the query and stores a Pending session under a random id, then either returns a picker page
 * whose links lead to /choose or, in the other Picker modes, redirects at once. Both paths reach
 * redirectWithCode, which turns a session into a one-time code in m_codes. /token then trades that
 * code, checked against the PKCE challenge and redirect URI, or a live refresh token for an access
 * token and an ID token.
 */
#include "demo/server/demo_identity_provider.h"

#include "demo/server/loopback_http_server.h"
#include "runtime/form_encoding.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace pexal {

namespace {

// Base64url without '=' padding, used for tokens, JWT parts and the PKCE challenge, so the
// computed S256 value compares character for character with the client's challenge.
constexpr auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QString field(const FormFields &fields, const char *key) { return formValue(fields, QString::fromLatin1(key)); }

// 24 random bytes encode to 32 base64url characters with no padding, so randomToken("s-") yields a
// 34-character session id.
QString randomToken(const char *prefix) {
    QByteArray raw(24, Qt::Uninitialized);
    QRandomGenerator::global()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(prefix) + QString::fromLatin1(raw.toBase64(base64url));
}

QString escapeHtml(const QString &text) { return text.toHtmlEscaped(); }

bool isLoopbackRedirect(const QString &uri) {
    const QUrl url(uri);
    return url.isValid() && url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1") &&
           url.port() > 0;
}

// The title fills both %1 slots, and the two-string arg() substitutes in a single pass, so a "%2"
// inside the title is not replaced by the content; callers escape the content themselves.
QByteArray pickerPage(const QString &title, const QString &content) {
    return QStringLiteral("<!doctype html><html lang=\"fa\" dir=\"rtl\"><head><meta charset=\"utf-8\">"
                          "<title>%1</title><style>body{font-family:Vazirmatn,'Noto Sans Arabic',sans-serif;"
                          "background:#f1f3f4;display:flex;justify-content:center;padding-top:10vh}"
                          "main{background:#fff;border-radius:12px;padding:24px 32px;min-width:320px;"
                          "box-shadow:0 1px 4px #0002}a{display:block;padding:12px;margin:8px 0;border:1px solid #ddd;"
                          "border-radius:8px;color:#202124;text-decoration:none}a:hover{background:#f6f8fc}"
                          "small{color:#5f6368;display:block}</style></head><body><main><h1>%1</h1>%2</main>"
                          "</body></html>")
        .arg(title, content)
        .toUtf8();
}

} // namespace

DemoIdentityProvider::DemoIdentityProvider(LoopbackHttpServer &server, QByteArray prefix)
    : m_server(server), m_prefix(std::move(prefix)) {
    server.route(m_prefix + "/authorize", [this](const LoopbackRequest &request) {
        // Recorded before any check, so refused requests appear in the list too.
        authorizationQueries.append(QString::fromUtf8(request.query()));
        // In these modes both the picker page and the error pages go out with status 200.
        if (picker == Picker::Page || picker == Picker::NeverAnswer) {
            const QByteArray page = authorize(request.query());
            return LoopbackResponse::ok(page);
        }
        // In the immediate modes an empty result means the request was valid; any page means it
        // was refused, and that HTML becomes the 400 body.
        const QByteArray error = authorize(request.query());
        if (!error.isEmpty())
            return LoopbackResponse::status(400, "Bad Request", error);
        // authorize() left the request as the last session: answer it at once.
        const QString session = m_lastSession;
        // take() removes the session, so a later /choose naming it fails with "unknown session".
        const Pending pending = m_sessions.take(session);
        QString target;
        switch (picker) {
        case Picker::PickFirst:
            target = redirectWithCode(pending, 0, pending.state);
            break;
        case Picker::WrongState:
            // A fresh random state that cannot match the one the client sent.
            target = redirectWithCode(pending, 0, randomToken("state-"));
            break;
        case Picker::Deny:
            target = pending.redirectUri + QStringLiteral("?error=access_denied&state=") +
                     QString::fromLatin1(QUrl::toPercentEncoding(pending.state));
            break;
        case Picker::NoCode:
            target = pending.redirectUri + QStringLiteral("?state=") +
                     QString::fromLatin1(QUrl::toPercentEncoding(pending.state));
            break;
        // Keeps the scheme, host and port of the redirect URI but swaps the path; the code "x" is
        // never in m_codes, so exchanging it gives invalid_grant.
        case Picker::OtherPath: {
            QUrl other(pending.redirectUri);
            other.setPath(QStringLiteral("/elsewhere"));
            target = other.toString() + QStringLiteral("?code=x&state=") +
                     QString::fromLatin1(QUrl::toPercentEncoding(pending.state));
            break;
        }
        // Both returned above; listed so the switch names every enumerator.
        case Picker::Page:
        case Picker::NeverAnswer:
            break;
        }
        return LoopbackResponse::redirect(302, target.toUtf8());
    });
    server.route(m_prefix + "/choose", [this](const LoopbackRequest &request) {
        QByteArray location;
        const QByteArray error = choose(request.query(), &location);
        if (!error.isEmpty())
            return LoopbackResponse::status(400, "Bad Request", error);
        return LoopbackResponse::redirect(302, location);
    });
    server.route(m_prefix + "/token", [this](const LoopbackRequest &request) {
        int status = 200;
        // exchange leaves status at 200 unless it refuses, in which case it sets 400.
        const QByteArray body = exchange(request.body, &status);
        LoopbackResponse response = LoopbackResponse::status(status, LoopbackResponse::standardReason(status), body);
        // Follows the fault flag, matching the HTML body that exchange returns in that mode.
        response.contentType = tokenAnswerNotJson ? "text/html" : "application/json";
        return response.withHeader("Cache-Control", "no-store");
    });
    server.route(m_prefix + "/revoke", [this](const LoopbackRequest &request) {
        // Any non-empty token is accepted and listed; removing it from m_refreshTokens makes later
        // refresh grants with it fail, while an unknown token still gets {}.
        const QString token = field(decodeForm(request.body), "token");
        if (token.isEmpty())
            return LoopbackResponse::status(400, "Bad Request", R"({"error":"invalid_request"})");
        revokedTokens.append(token);
        m_refreshTokens.remove(token);
        return LoopbackResponse::ok("{}", "application/json");
    });
}

QUrl DemoIdentityProvider::authorizationEndpoint() const {
    return m_server.url(QString::fromLatin1(m_prefix) + QStringLiteral("/authorize"));
}
QUrl DemoIdentityProvider::tokenEndpoint() const {
    return m_server.url(QString::fromLatin1(m_prefix) + QStringLiteral("/token"));
}
QUrl DemoIdentityProvider::revocationEndpoint() const {
    return m_server.url(QString::fromLatin1(m_prefix) + QStringLiteral("/revoke"));
}
// The server's base address with an empty path; idToken puts it in the iss claim.
QString DemoIdentityProvider::issuer() const { return m_server.url(QStringLiteral("")).toString(); }

QByteArray DemoIdentityProvider::authorize(const QByteArray &encoded) {
    const FormFields query = decodeForm(encoded);
    Pending pending{field(query, "redirect_uri"), field(query, "state"), field(query, "nonce"),
                    field(query, "code_challenge")};
    // The client id is checked first, so a wrong one gives invalid_client even when the rest of
    // the query is malformed.
    if (field(query, "client_id") != clientId)
        return pickerPage(QStringLiteral("خطا"), QStringLiteral("<p>invalid_client</p>"));
    // All of these must hold: response_type code, a loopback redirect, method S256, a non-empty
    // challenge, and "openid" as one space-separated scope word. "openid email" passes, "openidx"
    // does not.
    if (field(query, "response_type") != QLatin1String("code") || !isLoopbackRedirect(pending.redirectUri) ||
        field(query, "code_challenge_method") != QLatin1String("S256") || pending.challenge.isEmpty() ||
        !field(query, "scope").split(u' ').contains(QStringLiteral("openid")))
        return pickerPage(QStringLiteral("خطا"), QStringLiteral("<p>invalid_request</p>"));
    // The id is kept both in m_sessions and in m_lastSession, where the /authorize route reads it
    // back in the immediate modes.
    const QString session = randomToken("s-");
    m_sessions.insert(session, pending);
    m_lastSession = session;
    if (picker == Picker::NeverAnswer)
        return pickerPage(QStringLiteral("لطفاً صبر کنید"), QStringLiteral("<p>…</p>"));
    // The immediate modes get an empty result, which the route reads as success.
    if (picker != Picker::Page)
        return {};
    QString links;
    // Each link carries the session and the account's index, which /choose checks against accounts
    // at that time. The shown name falls back to the email when the name is empty.
    for (int i = 0; i < accounts.size(); ++i) {
        const Account &account = accounts[i];
        links += QStringLiteral("<a href=\"%1/choose?session=%2&amp;account=%3\">%4<small>%5</small></a>")
                     .arg(QString::fromLatin1(m_prefix), session)
                     .arg(i)
                     .arg(escapeHtml(account.name.isEmpty() ? account.email : account.name), escapeHtml(account.email));
    }
    // choose() sees the non-empty cancel field and redirects with error=access_denied and the
    // original state.
    links += QStringLiteral("<a href=\"%1/choose?session=%2&amp;cancel=1\">انصراف</a>")
                 .arg(QString::fromLatin1(m_prefix), session);
    return pickerPage(QStringLiteral("یک حساب را انتخاب کنید"), links);
}

QByteArray DemoIdentityProvider::choose(const QByteArray &encoded, QByteArray *location) {
    const FormFields query = decodeForm(encoded);
    const QString session = field(query, "session");
    // A missing, unknown or already used session is refused, and this text becomes the 400 body.
    if (!m_sessions.contains(session))
        return "unknown session";
    // The session is removed before the account check, so a bad account index still uses it up.
    const Pending pending = m_sessions.take(session);
    if (!field(query, "cancel").isEmpty()) {
        *location = (pending.redirectUri + QStringLiteral("?error=access_denied&state=") +
                     QString::fromLatin1(QUrl::toPercentEncoding(pending.state)))
                        .toUtf8();
        return {};
    }
    bool ok = false;
    const int account = field(query, "account").toInt(&ok);
    // Rejects a non-number, a negative index or one past the end; with the two default accounts
    // only "0" and "1" pass.
    if (!ok || account < 0 || account >= accounts.size())
        return "unknown account";
    *location = redirectWithCode(pending, account, pending.state).toUtf8();
    return {};
}

QString DemoIdentityProvider::redirectWithCode(const Pending &request, int account, const QString &state) {
    // The code is stored with the session's data and the chosen account index until exchange takes
    // it.
    const QString code = randomToken("4/code-");
    issuedCodes.append(code);
    m_codes.insert(code, {request, account});
    // state and code are percent-encoded, so the '/' in "4/code-" becomes %2F; the fixed scope
    // writes spaces as '+'.
    return request.redirectUri + QStringLiteral("?state=") + QString::fromLatin1(QUrl::toPercentEncoding(state)) +
           QStringLiteral("&code=") + QString::fromLatin1(QUrl::toPercentEncoding(code)) +
           QStringLiteral("&scope=openid+email+profile");
}

QString DemoIdentityProvider::idToken(const Account &account, const std::optional<QString> &nonce) const {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // aud can be overridden through audienceInIdToken while azp stays clientId; exp is one hour
    // after iat.
    QJsonObject claims{{"iss", issuer()},
                       {"aud", audienceInIdToken.value_or(clientId)},
                       {"azp", clientId},
                       {"sub", account.subject},
                       {"email", account.email},
                       {"email_verified", true},
                       {"iat", now},
                       {"exp", now + 3600}};
    if (!account.name.isEmpty())
        claims.insert("name", account.name);
    // The nonce claim appears only when the caller passes one. Code exchanges pass one, refresh
    // exchanges do not, and nonceInIdToken replaces its value.
    if (nonce)
        claims.insert("nonce", nonceInIdToken.value_or(*nonce));
    const QByteArray header = QJsonDocument(QJsonObject{{"alg", "RS256"}, {"kid", "demo"}, {"typ", "JWT"}})
                                  .toJson(QJsonDocument::Compact)
                                  .toBase64(base64url);
    const QByteArray payload = QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(base64url);
    // The third part is random, not computed over the header and payload, so each call yields a
    // different signature.
    const QByteArray signature = QByteArray("demo-signature-").append(randomToken("").toLatin1()).toBase64(base64url);
    return QString::fromLatin1(header + '.' + payload + '.' + signature);
}

QByteArray DemoIdentityProvider::exchange(const QByteArray &body, int *status) {
    const FormFields form = decodeForm(body);
    // Sets 400 and returns {"error":"<code>"}; the codes are fixed literals, so no JSON escaping
    // is needed.
    const auto refuse = [status](const char *error) {
        *status = 400;
        return QByteArray(R"({"error":")") + error + R"("})";
    };
    if (field(form, "client_id") != clientId)
        return refuse("invalid_client");
    const QString grantType = field(form, "grant_type");
    Account account;
    std::optional<QString> nonce;
    bool issueRefreshToken = false;
    if (grantType == QLatin1String("authorization_code")) {
        ++codeExchanges;
        const QString verifier = field(form, "code_verifier");
        // Recorded before the code is looked up, so verifiers from failed exchanges are listed
        // too.
        receivedVerifiers.append(verifier);
        const QString code = field(form, "code");
        if (!m_codes.contains(code))
            return refuse("invalid_grant");
        // The code is taken before the verifier and redirect checks, so a failed attempt also
        // consumes it.
        const Grant grant = m_codes.take(code); // a code is good once
        // S256 check: the base64url SHA-256 of the verifier's Latin-1 bytes, 43 characters, must
        // equal the stored challenge.
        const QByteArray challenge =
            QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256).toBase64(base64url);
        if (QString::fromLatin1(challenge) != grant.request.challenge ||
            field(form, "redirect_uri") != grant.request.redirectUri)
            return refuse("invalid_grant");
        account = accounts.value(grant.account);
        nonce = grant.request.nonce;
        issueRefreshToken = true;
    } else if (grantType == QLatin1String("refresh_token")) {
        ++refreshExchanges;
        const QString refresh = field(form, "refresh_token");
        if (!m_refreshTokens.contains(refresh))
            return refuse("invalid_grant");
        // A refresh grant issues no new refresh token and no nonce, and the old refresh token
        // stays live.
        account = accounts.value(m_refreshTokens.value(refresh));
    } else {
        return refuse("unsupported_grant_type");
    }
    // Checked only after the grant passed, so a code is already consumed when this HTML goes back
    // with status 200.
    if (tokenAnswerNotJson)
        return "<html><body>Service Unavailable</body></html>";
    QJsonObject answer{{"access_token", randomToken("ya29.")},
                       {"expires_in", 3599},
                       {"token_type", "Bearer"},
                       {"scope", "openid email profile"}};
    if (!omitIdToken) {
        const QString token = idToken(account, nonce);
        issuedIdTokens.append(token);
        answer.insert("id_token", token);
    }
    if (issueRefreshToken) {
        const QString refresh = randomToken("1//refresh-");
        issuedRefreshTokens.append(refresh);
        // Maps to the index of the last account with the same subject, or 0 when none matches; a
        // code for the default account "1002" maps to 1. Because the index is stored rather than
        // the account, later edits to accounts change whom the token resolves to.
        m_refreshTokens.insert(refresh, 0);
        for (int i = 0; i < accounts.size(); ++i)
            if (accounts[i].subject == account.subject)
                m_refreshTokens.insert(refresh, i);
        answer.insert("refresh_token", refresh);
    }
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

} // namespace pexal
