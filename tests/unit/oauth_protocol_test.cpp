// The OAuth pieces of the native sign-in on their own: the PKCE challenge,
// the authorisation request, the redirect the browser brings back, the token
// answer and the checks of the ID token.

#include "plugins/account_sign_in/oauth_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QtTest>

using namespace pexal;
using namespace pexal::oauth;

namespace {

// Settings every test starts from. The client id and issuer match goodClaims(), so a claim set
// passes only while it agrees with them. settingsChecks overrides two fields of a copy.
Settings settings() {
    Settings s;
    s.clientId = QStringLiteral("client-1.apps.example");
    s.authorizationEndpoint = QUrl(QStringLiteral("https://accounts.example/o/auth"));
    s.tokenEndpoint = QUrl(QStringLiteral("https://oauth.example/token"));
    s.revocationEndpoint = QUrl(QStringLiteral("https://oauth.example/revoke"));
    s.issuer = QStringLiteral("https://accounts.example");
    return s;
}

// Builds the three dot-separated parts of an ID token: a header naming RS256, the claims as
// compact JSON, and a fixed third part. Both encoded parts use base64url with the trailing '='
// dropped, the form checkIdToken has to decode.
QString jwt(const QJsonObject &claims) {
    constexpr auto b64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    return QString::fromLatin1(QByteArray(R"({"alg":"RS256"})").toBase64(b64) + '.' +
                               QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(b64) + ".c2ln");
}

// A fixed clock handed to checkIdToken, so expiry never depends on when the test runs. exp values
// below are set relative to these 1,800,000,000 seconds.
const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// A claim set the checks accept: issuer and audience equal the settings, the nonce n-123 is what
// idToken() expects, and exp lies 3600 seconds after now.
QJsonObject goodClaims() {
    return {{"iss", "https://accounts.example"}, {"aud", "client-1.apps.example"}, {"sub", "1001"},
            {"email", "sara@example.com"},       {"name", "Sara"},                  {"nonce", "n-123"},
            {"exp", 1'800'000'000 + 3600}};
}

} // namespace

class OAuthProtocolTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void challengeOfTheStandardsExample() {
        // The worked example of RFC 7636, appendix B.
        QCOMPARE(s256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
                 QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
        // Two fresh requests must differ in verifier, state and nonce. A 43-character verifier is
        // the shortest length PKCE allows.
        const Request a = Request::generate();
        const Request b = Request::generate();
        QCOMPARE(a.verifier.size(), 43);
        QVERIFY(a.verifier != b.verifier && a.state != b.state && a.nonce != b.nonce);
    }

    void authorizationRequest() {
        const Request request = Request::generate();
        // The loopback redirect with its port goes into the URL unchanged. Only "email" is asked
        // for here, yet the scope check below expects openid and profile around it.
        const QUrl url = authorizationUrl(settings(), QStringLiteral("http://127.0.0.1:5123/callback"), request,
                                          scopesWith({QStringLiteral("email")}));
        QCOMPARE(url.host(), QString("accounts.example"));
        QCOMPARE(url.path(), QString("/o/auth"));
        const QUrlQuery query(url);
        // Each parameter is read fully decoded, so a percent-encoded redirect_uri compares equal
        // to the plain text it came from.
        const auto value = [&](const char *key) { return query.queryItemValue(key, QUrl::FullyDecoded); };
        QCOMPARE(value("client_id"), QString("client-1.apps.example"));
        QCOMPARE(value("redirect_uri"), QString("http://127.0.0.1:5123/callback"));
        QCOMPARE(value("response_type"), QString("code"));
        QCOMPARE(value("scope"), QString("openid email profile"));
        QCOMPARE(value("code_challenge_method"), QString("S256"));
        // The challenge must be the S256 digest of this request's own verifier, made by the same
        // function the first test pins to a known value.
        QCOMPARE(value("code_challenge").toLatin1(), s256Challenge(request.verifier));
        QCOMPARE(value("state").toLatin1(), request.state);
        QCOMPARE(value("nonce").toLatin1(), request.nonce);
        QCOMPARE(value("prompt"), QString("select_account"));
        // The verifier itself never leaves the application before the exchange.
        QVERIFY(!url.toString().contains(QString::fromLatin1(request.verifier)));
    }

    // Each row holds the HTTP method and request target as the loopback server sees them, the
    // expected Redirect::Kind as an int, and the expected code, empty when none is expected.
    // readRedirect is always called with path /callback and state S1.
    void redirect_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("code");
        using K = Redirect::Kind;
        // '+' decodes to a space and %2F to '/', so the code comes back as "4/0Ab x". The extra
        // scope parameter plays no part.
        QTest::newRow("code") << QByteArray("GET") << QByteArray("/callback?state=S1&code=4%2F0Ab+x&scope=openid")
                              << int(K::Code) << "4/0Ab x";
        QTest::newRow("user cancelled") << QByteArray("GET") << QByteArray("/callback?error=access_denied&state=S1")
                                        << int(K::Cancelled) << "";
        // A cancellation counts only with the request's own state. With S2 it is Failed, not
        // Cancelled.
        QTest::newRow("cancellation for another request")
            << QByteArray("GET") << QByteArray("/callback?error=access_denied&state=S2") << int(K::Failed) << "";
        QTest::newRow("wrong state") << QByteArray("GET") << QByteArray("/callback?state=S2&code=abc") << int(K::Failed)
                                     << "";
        QTest::newRow("no state") << QByteArray("GET") << QByteArray("/callback?code=abc") << int(K::Failed) << "";
        QTest::newRow("other error") << QByteArray("GET") << QByteArray("/callback?state=S1&error=server_error")
                                     << int(K::Failed) << "";
        QTest::newRow("missing code") << QByteArray("GET") << QByteArray("/callback?state=S1") << int(K::Failed) << "";
        QTest::newRow("another path") << QByteArray("GET") << QByteArray("/favicon.ico") << int(K::Failed) << "";
        QTest::newRow("not a GET") << QByteArray("POST") << QByteArray("/callback?state=S1&code=abc")
                                   << int(K::Failed) << "";
    }
    void redirect() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(int, kind);
        QFETCH(QString, code);
        const Redirect redirect = readRedirect(method, target, "/callback", "S1");
        QCOMPARE(int(redirect.kind), kind);
        QCOMPARE(redirect.code, code);
        // Every kind but Code must carry a non-empty reason, so the caller has text for why
        // sign-in stopped.
        if (redirect.kind != Redirect::Kind::Code)
            QVERIFY(!redirect.reason.isEmpty());
    }

    // Each row holds the HTTP status, the body, and a fragment the error must contain. An empty
    // fragment means the answer is accepted with id token a.b.c and refresh token r1.
    void tokenAnswer_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("id and refresh token") << 200 << QByteArray(R"({"id_token":"a.b.c","refresh_token":"r1"})") << "";
        QTest::newRow("not JSON") << 200 << QByteArray("<html>busy</html>") << "not answer with a JSON object";
        QTest::newRow("no ID token") << 200 << QByteArray(R"({"access_token":"at"})") << "without an ID token";
        // The description names the code. The expected text keeps only the status and the error
        // code, and tokenAnswer() also checks that SECRET appears nowhere in the error.
        QTest::newRow("refused, values kept out of the text")
            << 400 << QByteArray(R"({"error":"invalid_grant","error_description":"code SECRET-CODE used"})")
            << "HTTP 400 (invalid_grant)";
    }
    void tokenAnswer() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        const Expected<Tokens> tokens = readTokenResponse(status, body);
        if (error.isEmpty()) {
            QVERIFY2(tokens.ok(), qPrintable(tokens.error()));
            QCOMPARE(tokens->idToken, QString("a.b.c"));
            // The refresh token is optional. value_or turns its absence into an empty text, which
            // fails this comparison.
            QCOMPARE(tokens->refreshToken.value_or(QString()), QString("r1"));
            return;
        }
        QVERIFY(!tokens.ok());
        QVERIFY2(tokens.error().contains(error), qPrintable(tokens.error()));
        QVERIFY(!tokens.error().contains("SECRET"));
    }

    // Rows start from goodClaims() and change one claim. checkNonce false means no nonce is
    // expected, as for a token from a refresh. error is a fragment the failure text must contain.
    void idToken_data() {
        QTest::addColumn<QJsonObject>("claims");
        QTest::addColumn<bool>("checkNonce");
        QTest::addColumn<QString>("error"); // empty: accepted
        QJsonObject c = goodClaims();
        QTest::newRow("good") << c << true << "";
        QJsonObject bareIssuer = c;
        bareIssuer["iss"] = "accounts.example";
        QTest::newRow("issuer without scheme") << bareIssuer << true << "";
        QJsonObject audiences = c;
        audiences["aud"] = QJsonArray{"client-1.apps.example", "other"};
        audiences["azp"] = "client-1.apps.example";
        // With several audiences the token is accepted when azp names this client. A later row
        // keeps the same audiences but names another party, and must fail.
        QTest::newRow("several audiences, we are the party") << audiences << true << "";
        QJsonObject refreshed = c;
        refreshed.remove("nonce");
        QTest::newRow("no nonce after a refresh") << refreshed << false << "";
        QJsonObject nonce = c;
        nonce["nonce"] = "n-other";
        QTest::newRow("wrong nonce") << nonce << true << "nonce";
        // This row reuses the claims without a nonce, but now expects one, so absence fails like a
        // wrong value.
        QTest::newRow("nonce missing") << refreshed << true << "nonce";
        QJsonObject audience = c;
        audience["aud"] = "someone-else";
        QTest::newRow("wrong audience") << audience << true << "another client";
        QJsonObject party = audiences;
        party["azp"] = "other";
        QTest::newRow("several audiences, another party") << party << true << "another client";
        QJsonObject issuer = c;
        issuer["iss"] = "https://evil.example";
        QTest::newRow("wrong issuer") << issuer << true << "another issuer";
        QJsonObject expired = c;
        // exp lies 3600 seconds before now.
        expired["exp"] = 1'800'000'000 - 3600;
        QTest::newRow("expired") << expired << true << "expired";
    }
    void idToken() {
        QFETCH(QJsonObject, claims);
        QFETCH(bool, checkNonce);
        QFETCH(QString, error);
        // The expected nonce is passed only when checkNonce is set. std::nullopt turns the nonce
        // check off.
        const auto checked = checkIdToken(jwt(claims), settings(),
                                          checkNonce ? std::optional<QByteArray>("n-123") : std::nullopt, now);
        if (error.isEmpty()) {
            QVERIFY2(checked.ok(), qPrintable(checked.error()));
            QCOMPARE(checked->email, QString("sara@example.com"));
            return;
        }
        QVERIFY(!checked.ok());
        QVERIFY2(checked.error().contains(error), qPrintable(checked.error()));
    }

    void malformedIdTokens_data() {
        QTest::addColumn<QString>("token");
        // The rows are a token of two parts only, one whose middle part has characters outside
        // base64url, and one whose middle part decodes but is not JSON. Each must fail; the error
        // text is not checked.
        QTest::newRow("not three parts") << "abc.def";
        QTest::newRow("claims not base64url") << "a.!!!.c";
        QTest::newRow("claims not JSON") << "a.bm90IGpzb24.c";
    }
    void malformedIdTokens() {
        QFETCH(QString, token);
        QVERIFY(!checkIdToken(token, settings(), std::nullopt, now).ok());
    }

    void settingsChecks_data() {
        QTest::addColumn<QString>("clientId");
        QTest::addColumn<QString>("tokenEndpoint");
        QTest::addColumn<QString>("error"); // empty: usable
        // Each row holds a client id, a token endpoint and an error fragment. http to the loopback
        // address is usable; plain http to another host is refused with an error naming https.
        QTest::newRow("configured") << "client-1" << "https://oauth.example/token" << "";
        QTest::newRow("loopback http") << "client-1" << "http://127.0.0.1:8917/oauth/token" << "";
        QTest::newRow("empty client id") << "" << "https://oauth.example/token" << "PEXAL_OAUTH_CLIENT_ID";
        QTest::newRow("plain http elsewhere") << "client-1" << "http://oauth.example/token" << "https";
    }
    void settingsChecks() {
        QFETCH(QString, clientId);
        QFETCH(QString, tokenEndpoint);
        QFETCH(QString, error);
        Settings s = settings();
        s.clientId = clientId;
        s.tokenEndpoint = QUrl(tokenEndpoint);
        const Expected<void> checked = checkSettings(s);
        // For usable rows error is empty, and contains() of an empty text is true for any QString,
        // so the next check only constrains failing rows.
        QCOMPARE(checked.ok(), error.isEmpty());
        QVERIFY2(checked.error().contains(error), qPrintable(checked.error()));
    }
};

QTEST_GUILESS_MAIN(OAuthProtocolTest)
#include "oauth_protocol_test.moc"
