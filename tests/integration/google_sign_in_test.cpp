// The native Google sign-in end to end on loopback: the real sign-in client
// (system browser hand-off, one-shot redirect listener, PKCE, token exchange,
// ID-token checks, refresh token in the real keyring) against the demo's
// identity provider, with a fake system browser that follows the
// authorisation URL as a user who picks an account would. The round trip
// ends in the real web engine on the web application's callback page.

#include "app/services/firebase_service.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home/sign_in.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/demo_identity_provider.h"
#include "demo/server/loopback_http_server.h"
#include "plugins/account_sign_in/loopback_oauth_sign_in.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "pexal/build_config.h"
#include "tests/support/coro_test.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/fakes/fake_web_view.h"
#include "tests/support/home_page_fixture.h"
#include "tests/support/log_capture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;
using namespace std::chrono_literals;

namespace {

const QString pushToken = QStringLiteral("push-registration-token-0123456789");
const QString end = QStringLiteral("---------------- GOOGLE AUTH DEBUG END ----------------");

HomePageInputs inputs() {
    return {QStringLiteral("dev-7f3a"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// A home page state with its web view attached, as the window has it.
struct PageWithView {
    explicit PageWithView(const QString &appUrl) : state(inputs(), appUrl) { state.handleWebViewCreated(&view); }
    HomePageState state;
    FakeWebView view;
};

// The system browser as a user drives it: it loads what it is given and
// follows redirects; on a picker page the test makes it pick an account.
class FakeBrowser final : public QObject, public UrlOpener {
public:
    QList<QUrl> opened;
    QByteArray lastBody;
    int pagesLoaded = 0;

    bool openUrl(const QUrl &url) override {
        opened.append(url);
        follow(url);
        return true;
    }
    void follow(const QUrl &url) {
        QNetworkReply *reply = m_network.get(QNetworkRequest(url));
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            lastBody = reply->readAll();
            m_lastUrl = reply->url();
            ++pagesLoaded;
            reply->deleteLater();
        });
    }
    // Picks the account at `index` on the picker page the browser shows.
    bool pick(int index) {
        static const QRegularExpression link(QStringLiteral("href=\"([^\"]*account=(\\d+))\""));
        for (auto match = link.globalMatch(QString::fromUtf8(lastBody)); match.hasNext();) {
            const auto found = match.next();
            if (found.captured(2).toInt() == index) {
                follow(m_lastUrl.resolved(QUrl(QString(found.captured(1)).replace("&amp;", "&"))));
                return true;
            }
        }
        return false;
    }
    // The loopback redirect address the application asked the provider for.
    QUrl redirectUri() const {
        return opened.isEmpty() ? QUrl()
                                : QUrl(QUrlQuery(opened.last()).queryItemValue("redirect_uri", QUrl::FullyDecoded));
    }

private:
    QNetworkAccessManager m_network;
    QUrl m_lastUrl;
};

const QByteArray appPage = R"(<!doctype html><html><head><meta charset=utf-8></head><body>
<a id="google" href="/app/auth/google">Sign in with Google</a></body></html>)";

const QByteArray callbackPage = R"(<!doctype html><html><head><meta charset=utf-8></head><body>
<pre id="received"></pre><script>
document.getElementById('received').textContent = location.search;
</script></body></html>)";

// Whether something still listens at `url`: false once the listener closed.
bool somethingListensAt(const QUrl &url) {
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(url));
    QElapsedTimer waited;
    waited.start();
    while (!reply->isFinished() && waited.elapsed() < 5000)
        QTest::qWait(10);
    const bool refused = reply->error() == QNetworkReply::ConnectionRefusedError;
    delete reply;
    return !refused;
}

} // namespace

class GoogleSignInTest final : public QObject {
    Q_OBJECT

    LoopbackHttpServer m_server;
    std::optional<DemoIdentityProvider> m_provider;
    std::shared_ptr<FakeBrowser> m_browser;
    std::shared_ptr<FakePushMessaging> m_push;
    std::shared_ptr<KeychainSecureStore> m_keyring;
    std::optional<QTemporaryDir> m_support;
    int m_raised = 0;
    // The browser limit's clock: it moves only where a test abandons the browser.
    ManualScheduler m_clock;
    const QString m_keyringService = QStringLiteral("%1.test.signin.%2")
                                         .arg(QString::fromUtf8(build::applicationId))
                                         .arg(QCoreApplication::applicationPid());
    const QString m_refreshKey = QStringLiteral("google_sign_in_refresh_token");

    QString appUrl() const { return m_server.url("/app").toString(); }

    // Installs the real client with the provider's endpoints.
    void installClient(std::chrono::milliseconds browserLimit = 10s, QString clientId = {}) {
        LoopbackOAuthSignIn::Options options;
        options.settings.clientId = clientId.isNull() ? m_provider->clientId : clientId;
        options.settings.authorizationEndpoint = m_provider->authorizationEndpoint();
        options.settings.tokenEndpoint = m_provider->tokenEndpoint();
        options.settings.revocationEndpoint = m_provider->revocationEndpoint();
        options.settings.issuer = m_provider->issuer();
        options.browserLimit = browserLimit;
        options.requestLimit = 10s;
        options.browser = m_browser;
        options.store = m_keyring;
        options.raiseWindow = [this] { ++m_raised; };
        options.scheduler = &m_clock;
        services().accountSignIn = std::make_shared<LoopbackOAuthSignIn>(std::move(options));
    }

    QString storedRefreshToken() {
        QString value;
        const CoroResult failure = runCoroutine(
            [](std::shared_ptr<KeychainSecureStore> store, QString key, QString *out) -> QCoro::Task<CoroResult> {
                const SecureStore::Result read = co_await store->read(key);
                *out = read.status == SecureStore::Status::Ok ? read.value : QString();
                co_return std::nullopt;
            }(m_keyring, m_refreshKey, &value));
        return failure ? QStringLiteral("<keyring read failed>") : value;
    }

    // No secret the provider issued or received appears in any line.
    void verifyNothingSecretIn(const LogCapture &log) {
        QStringList secrets = m_provider->issuedCodes + m_provider->issuedIdTokens +
                              m_provider->issuedRefreshTokens + m_provider->receivedVerifiers;
        secrets.append(pushToken);
        // State and nonce travel in the authorisation URL, which is not printed either.
        for (const QUrl &url : m_browser->opened) {
            const QUrlQuery query(url);
            secrets << query.queryItemValue("state") << query.queryItemValue("nonce")
                    << query.queryItemValue("code_challenge");
        }
        QVERIFY(!m_provider->issuedIdTokens.isEmpty() || !m_provider->issuedCodes.isEmpty() ||
                !m_browser->opened.isEmpty());
        for (const QString &line : log.lines()) {
            for (const QString &secret : secrets) {
                if (secret.size() >= 8)
                    QVERIFY2(!line.contains(secret), qPrintable("a secret was printed in: " + line.left(60)));
            }
        }
    }

    // One sign-in on a page state with a recording view, to its END line.
    void signInOn(HomePageState &state, LogCapture &log) {
        const int ends = log.count(end);
        state.handleGoogleSignIn();
        QTRY_COMPARE_WITH_TIMEOUT(log.count(end), ends + 1, 20000);
    }

private Q_SLOTS:
    void initTestCase() {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface() ||
            !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
            if (qEnvironmentVariableIntValue("PEXAL_REQUIRE_KEYRING"))
                QFAIL("No Secret Service on the session bus, but the test run requires one");
            QSKIP("No Secret Service on the session bus (scripts/test starts one)");
        }
        QVERIFY(m_server.listen());
        m_server.route("/app", LoopbackResponse::ok(appPage));
        m_server.route("/app/auth/google/callback", LoopbackResponse::ok(callbackPage));
        m_keyring = std::make_shared<KeychainSecureStore>(m_keyringService);
    }
    void init() {
        services().clear();
        resetSignInInitializationForTesting();
        FirebaseService::resetForTesting();
        m_provider.emplace(m_server);
        m_provider->picker = DemoIdentityProvider::Picker::PickFirst;
        m_browser = std::make_shared<FakeBrowser>();
        services().pushMessaging = m_push = std::make_shared<FakePushMessaging>();
        m_push->registrationToken = pushToken;
        QVERIFY(m_support.emplace().isValid());
        services().paths = std::make_shared<FakePaths>(m_support->path());
        m_raised = 0;
        RUN_CORO([](std::shared_ptr<KeychainSecureStore> store, QString key) -> QCoro::Task<CoroResult> {
            co_await store->remove(key);
            co_return std::nullopt;
        }(m_keyring, m_refreshKey));
        m_server.clearRequests();
    }
    void cleanup() {
        services().clear();
        resetSignInInitializationForTesting();
        FirebaseService::resetForTesting();
        m_provider.reset();
    }
    void cleanupTestCase() {
        if (m_keyring)
            RUN_CORO([](std::shared_ptr<KeychainSecureStore> store, QString key) -> QCoro::Task<CoroResult> {
                co_await store->remove(key);
                co_return std::nullopt;
            }(m_keyring, m_refreshKey));
    }

    void roundTripInTheRealEngine() {
        installClient();
        LogCapture log;
        OpenedHomePage opened = openHomePage(inputs(), appUrl(), [](QWebEnginePage *page) {
            return evaluateNow(page, "document.getElementById('google') !== null").toBool();
        });
        QWebEnginePage *page = opened.page;
        QVERIFY(page != nullptr);
        // The user presses the web application's "sign in with Google".
        evaluateNow(page, "document.getElementById('google').click()");
        QTRY_VERIFY_WITH_TIMEOUT(page->url().path() == "/app/auth/google/callback" &&
                                     evaluateNow(page, "document.getElementById('received') && "
                                                       "document.getElementById('received').textContent.length > 0")
                                         .toBool(),
                                 30000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(end), 5000);
        QVERIFY2(log.contains("Google Auth: [DONE] loadUrl command sent to WebView."), qPrintable(log.lines().join('\n')));

        // The query the web application received, key by key in order.
        QByteArray query;
        for (const LoopbackRequest &request : m_server.requests())
            if (request.path() == "/app/auth/google/callback")
                query = request.query();
        QStringList keys;
        QUrlQuery received;
        for (const QByteArray &pair : query.split('&')) {
            const QByteArray key = pair.left(pair.indexOf('='));
            keys.append(QString::fromLatin1(key));
        }
        QCOMPARE(keys, (QStringList{"id_token", "fcm_token", "device_id", "email", "display_name", "platform",
                                    "app_version", "device_name", "device_type", "os_name", "os_version"}));
        QByteArray plusDecoded = query;
        plusDecoded.replace('+', ' ');
        received.setQuery(QString::fromUtf8(plusDecoded));
        const auto value = [&](const char *key) { return received.queryItemValue(key, QUrl::FullyDecoded); };
        QCOMPARE(value("id_token"), m_provider->issuedIdTokens.value(0));
        QCOMPARE(value("fcm_token"), pushToken);
        QCOMPARE(value("device_id"), QString("dev-7f3a"));
        QCOMPARE(value("email"), QString("sara.ahmadi@example.com"));
        QCOMPARE(value("display_name"), QString("سارا احمدی"));
        QCOMPARE(value("platform"), QString("linux"));
        QCOMPARE(m_server.requests().count() > 0, true);

        // The browser tab got the Persian "go back to the app" page, the
        // window was raised, and the listener is gone.
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(m_browser->lastBody).contains(QStringLiteral("به برنامهٔ پکسال برگردید")), 5000);
        QCOMPARE(m_raised, 1);
        QVERIFY(!somethingListensAt(m_browser->redirectUri()));
        QCOMPARE(m_browser->redirectUri().host(), QString("127.0.0.1"));
        // One code exchange with a verifier that matched the challenge (the
        // provider refuses others), and the refresh token is in the keyring.
        QCOMPARE(m_provider->codeExchanges, 1);
        QCOMPARE(m_provider->issuedIdTokens.size(), 1);
        QCOMPARE(storedRefreshToken(), m_provider->issuedRefreshTokens.value(0));
        verifyNothingSecretIn(log);
    }

    void signedInEarlierIsSignedOutFirst() {
        installClient();
        PageWithView page(appUrl());
        LogCapture log;
        signInOn(page.state, log);
        QCOMPARE(page.view.loads.size(), 1);
        const QString first = m_provider->issuedRefreshTokens.value(0);
        QCOMPARE(storedRefreshToken(), first);
        QVERIFY(!log.contains("[2] User was signed in"));

        signInOn(page.state, log);
        QVERIFY(log.contains("Google Auth: [2] User was signed in. Signing out to ensure fresh flow..."));
        // The lightweight sign-in used the stored grant, the sign-out revoked
        // it at the provider, and the picker still ran.
        QCOMPARE(m_provider->refreshExchanges, 1);
        QCOMPARE(m_provider->revokedTokens, QStringList{first});
        QCOMPARE(m_provider->codeExchanges, 2);
        QCOMPARE(m_browser->opened.size(), 2);
        QCOMPARE(page.view.loads.size(), 2);
        QCOMPARE(storedRefreshToken(), m_provider->issuedRefreshTokens.value(1));
        verifyNothingSecretIn(log);
    }

    // Every sign-in of the process uses the client that was initialised,
    // even once the registry no longer holds it.
    void laterSignInsUseTheInitialisedClient() {
        installClient();
        PageWithView page(appUrl());
        LogCapture log;
        signInOn(page.state, log);
        QCOMPARE(page.view.loads.size(), 1);
        services().accountSignIn.reset();
        signInOn(page.state, log);
        QCOMPARE(page.view.loads.size(), 2);
        QVERIFY(!log.contains("ERROR"));
        verifyNothingSecretIn(log);
    }

    void failurePaths_data() {
        QTest::addColumn<int>("picker");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("line");
        using P = DemoIdentityProvider::Picker;
        QTest::newRow("user cancels") << int(P::Deny) << "" << "Google Auth: Account selection cancelled by user.";
        QTest::newRow("browser abandoned")
            << int(P::NeverAnswer) << "" << "Google Auth: Account selection cancelled by user.";
        // A redirect that is not this flow's is answered 400 and ends nothing:
        // the flow waits for its own until the browser limit.
        QTest::newRow("wrong state") << int(P::WrongState) << "" << "Google Auth: Account selection cancelled by user.";
        QTest::newRow("missing code") << int(P::NoCode) << ""
                                      << "[FATAL ERROR] Sign-in process failed: the redirect carries no authorization code";
        QTest::newRow("another path") << int(P::OtherPath) << "" << "Google Auth: Account selection cancelled by user.";
        QTest::newRow("wrong nonce") << int(P::PickFirst) << "nonce"
                                     << "[CRITICAL ERROR] Failed during token exchange: the ID token's nonce";
        QTest::newRow("wrong audience") << int(P::PickFirst) << "audience"
                                        << "[CRITICAL ERROR] Failed during token exchange: the ID token was issued for "
                                           "another client";
        QTest::newRow("token answer not JSON")
            << int(P::PickFirst) << "html"
            << "[CRITICAL ERROR] Failed during token exchange: the token endpoint did not answer with a JSON object";
        QTest::newRow("no ID token") << int(P::PickFirst) << "no id token"
                                     << "[CRITICAL ERROR] Failed during token exchange: the token endpoint answered "
                                        "without an ID token";
    }
    void failurePaths() {
        QFETCH(int, picker);
        QFETCH(QString, fault);
        QFETCH(QString, line);
        m_provider->picker = DemoIdentityProvider::Picker(picker);
        if (fault == "nonce")
            m_provider->nonceInIdToken = QStringLiteral("replayed-nonce");
        if (fault == "audience")
            m_provider->audienceInIdToken = QStringLiteral("another-app.apps.example");
        m_provider->tokenAnswerNotJson = fault == "html";
        m_provider->omitIdToken = fault == "no id token";
        // The browser limit runs on the test's clock.
        using P = DemoIdentityProvider::Picker;
        const bool stray = m_provider->picker == P::WrongState || m_provider->picker == P::OtherPath;
        const bool abandoned = m_provider->picker == P::NeverAnswer || stray;
        installClient(abandoned ? 300ms : 10s);
        PageWithView page(appUrl());
        LogCapture log;
        if (abandoned) {
            // The browser shows the provider's page (or a page the listener
            // refused) and the user walks away: nothing ends the flow until
            // the browser limit passes.
            page.state.handleGoogleSignIn();
            QTRY_COMPARE_WITH_TIMEOUT(m_browser->pagesLoaded, 1, 10000);
            if (stray)
                QCOMPARE(m_browser->lastBody, QByteArray("Bad Request\n"));
            m_clock.advance(299ms);
            QCoreApplication::processEvents();
            QCOMPARE(log.count(end), 0);
            m_clock.advance(1ms);
            QTRY_COMPARE_WITH_TIMEOUT(log.count(end), 1, 20000);
        } else {
            signInOn(page.state, log);
        }
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        QCOMPARE(log.lines().last(), end);
        QVERIFY(page.view.loads.isEmpty());
        QVERIFY(storedRefreshToken().isEmpty());
        // The listener took its one request (or gave up) and is closed.
        QVERIFY(!somethingListensAt(m_browser->redirectUri()));
        verifyNothingSecretIn(log);
    }

    void emptyClientIdFailsForTheWholeProcess() {
        installClient(10s, QStringLiteral(""));
        PageWithView page(appUrl());
        LogCapture log;
        signInOn(page.state, log);
        signInOn(page.state, log);
        QCOMPARE(log.count("[FATAL ERROR] Sign-in process failed: Google Sign-In is not configured: the OAuth client "
                           "identifier is empty (build setting PEXAL_OAUTH_CLIENT_ID)"),
                 2);
        QVERIFY(m_browser->opened.isEmpty());
        QVERIFY(page.view.loads.isEmpty());
    }

    void pageDisposedWhileTheBrowserIsOpen() {
        m_provider->picker = DemoIdentityProvider::Picker::Page;
        installClient();
        auto state = std::make_unique<HomePageState>(inputs(), appUrl());
        FakeWebView view;
        state->handleWebViewCreated(&view);
        LogCapture log;
        state->handleGoogleSignIn();
        QTRY_COMPARE_WITH_TIMEOUT(m_browser->pagesLoaded, 1, 10000);
        state->dispose();
        QVERIFY(m_browser->pick(1)); // an account without a display name
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(end), 20000);
        QVERIFY(log.contains("Google Auth: [4] Account selected: reza.karimi@example.com"));
        QCOMPARE(log.lines().at(log.lines().size() - 2),
                 QString("Google Auth: [!] ERROR - WebView controller is NULL or page is disposed."));
        QVERIFY(view.loads.isEmpty());
        verifyNothingSecretIn(log);
    }
};

QTEST_MAIN(GoogleSignInTest)
#include "google_sign_in_test.moc"
