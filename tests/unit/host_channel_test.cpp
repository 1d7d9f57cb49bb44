/*
 * Drives the home page's host channel end to end. Each test builds a Page whose host end of a
 * paired BinaryMessenger is a MethodChannel the test calls, so requests pass through the messenger
 * into HomePageState and come back as MethodResult values. A FakeWebView records loads and
 * reloads, and init() installs a fake URL opener and fake package info in the process-wide
 * services(); cleanup() clears them and the notification hook, so no test sees another's state.
 * The pure helpers extractDeepLinkTargetUrl, decodeUriComponent and aboutVersionText are checked
 * on tables of inputs. RUN_CORO drives the coroutine calls, and settle() pumps the event loop so
 * queued deliveries arrive before the assertions.
 */
#include "app/services/notification_url_hook.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/host_channel.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "pexal/build_config.h"
#include "runtime/binary_messenger.h"
#include "runtime/method_channel.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/fake_web_view.h"

#include <QTest>
#include <QUrlQuery>

#include <stdexcept>

using namespace pexal;
using pexal::test::CoroResult;
using pexal::test::FakePackageInfo;
using pexal::test::FakeUrlOpener;
using pexal::test::Gate;

namespace {

// The application origin given to HomePageState and to extractDeepLinkTargetUrl; the expected
// targets in the tables are built on it.
const QString appUrl = QStringLiteral("https://app.pexal.test");

// What a URL loaded into the page looks like without the device parameters.
QString withoutParameters(const QUrl &url) {
    QUrl bare = url;
    QUrlQuery query(url);
    // Every occurrence of each device key is removed, so appUrl + "/c/7?a=1&device_id=dev-1"
    // becomes appUrl + "/c/7?a=1" and the page's own query items stay.
    for (const char *key : {"app_version", "device_id", "device_name", "device_type", "platform", "os_name",
                            "os_version"})
        query.removeAllQueryItems(QString::fromLatin1(key));
    // An empty query is passed as a null string, which clears it, so a URL that carried only
    // device parameters compares equal to one with no '?', such as the plain appUrl that goHome
    // loads.
    bare.setQuery(query.isEmpty() ? QString() : query.query(QUrl::FullyEncoded));
    // The fully encoded form is compared, so escapes such as %2F in the expected strings must stay
    // encoded.
    return bare.toString(QUrl::FullyEncoded);
}

// Lets queued deliveries of the messenger run.
void settle() {
    // Several passes, because handling one queued delivery can queue the next, such as a call
    // whose answer is posted back.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// A home page with the host's end of the channel in the test's hands; the
// about dialog is a presenter the test controls.
struct Page {
    // With createView false the page starts with no web view, so a test can check what is held
    // back until it calls handleWebViewCreated itself.
    explicit Page(bool createView = true) {
        // Both ends go into services() before HomePageState is constructed; the test's own
        // MethodChannel sits on the host end under the page's channel name.
        const auto ends = BinaryMessenger::createPair();
        services().hostMessenger = ends.host;
        services().appMessenger = ends.app;
        host = std::make_unique<MethodChannel>(hostChannelName(), ends.host);
        // The first input, dev-1, comes back as the device_id parameter that
        // answersEveryHostMethod checks on every loaded URL.
        state = std::make_unique<HomePageState>(
            HomePageInputs{QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
                           QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")},
            appUrl);
        // The presenter records each version text and keeps the openWebsite callback. While
        // holdDialog is set it stays suspended on that gate, which keeps the dialog open until the
        // test opens the gate.
        state->hostChannel()->setAboutDialogPresenter(
            [this](QString version, std::function<void()> openWebsite) -> QCoro::Task<> {
                versions.append(version);
                website = std::move(openWebsite);
                if (holdDialog)
                    co_await holdDialog->wait();
            });
        // Scripts give no result here, as in a page that is not there yet.
        view.evaluationResult = QVariant();
        if (createView)
            state->handleWebViewCreated(&view);
    }
    // Answers still queued for the page's calls are delivered, so no call
    // of the closed page is left waiting.
    ~Page() {
        // The state is destroyed first and settle() runs after it, so answers still queued for its
        // calls are delivered while view and host exist; the other members are destroyed only
        // after this body, in reverse declaration order.
        state.reset();
        settle();
    }
    // Tests that give an initial link install it with setInitialLink before calling start.
    void start() { state->initState(); }
    void setInitialLink(QVariant link) {
        // Answers getInitialLink with the given value and notImplemented for any other method;
        // link is captured by value, so the handler keeps its own copy.
        host->setMethodCallHandler([link](MethodCall call) -> QCoro::Task<MethodResult> {
            if (call.method == QLatin1String("getInitialLink"))
                co_return MethodResult::success(link);
            co_return MethodResult::notImplemented();
        });
    }
    // Calls are sent from the host end; the task finishes when the page's answer has come back
    // through the messenger.
    QCoro::Task<MethodResult> call(QString method, QVariant argument = {}) {
        return host->invokeMethod(std::move(method), std::move(argument));
    }

    // state is handed &view, so view is declared before state and is destroyed after it.
    test::FakeWebView view;
    std::unique_ptr<MethodChannel> host;
    std::unique_ptr<HomePageState> state;
    QStringList versions;
    std::function<void()> website;
    // Null unless a test points it at a gate; the presenter then waits on that gate.
    Gate *holdDialog = nullptr;
};

} // namespace

// Registers Kind as a metatype so it can serve as a QTest column and be read back with QFETCH.
Q_DECLARE_METATYPE(MethodResult::Kind)

class HostChannelTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        // services() is shared by the whole process, so each test starts from a cleared registry
        // with fresh fakes; m_opener and m_package keep handles for the assertions.
        services().clear();
        services().urlOpener = m_opener = std::make_shared<FakeUrlOpener>();
        services().packageInfo = m_package = std::make_shared<FakePackageInfo>();
    }
    void cleanup() {
        services().clear();
        // The notification hook is global too; resetting it means a later test's deliveries reach
        // no hook left behind by an earlier page.
        notificationUrlHook() = {};
    }

    void extractsTheTargetOfADeepLink_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("target"); // "<none>" or "<error>"
        const QString none = QStringLiteral("<none>");
        const QString error = QStringLiteral("<error>");

        QTest::newRow("application URL unchanged") << appUrl + "/courses/7?x=1#top" << appUrl + "/courses/7?x=1#top";
        QTest::newRow("application URL itself") << appUrl << appUrl;
        // The whole host name must match: the application host followed by a further domain, or a
        // longer top-level name, is not the application.
        QTest::newRow("look-alike host is not the application")
            << "https://app.pexal.test.evil.example/x" << none;
        QTest::newRow("longer host name is not the application") << "https://app.pexal.testing/" << none;
        // A url query parameter is followed only when it names the application itself.
        QTest::newRow("url parameter with an application URL")
            << "pexal://app/?url=https%3A%2F%2Fapp.pexal.test%2Fcourses%2F7%3Fa%3D1" << appUrl + "/courses/7?a=1";
        // A foreign url parameter does not make the link foreign: it is still an app-scheme link,
        // so the answer is the start page, and the /lessons path is dropped.
        QTest::newRow("foreign url parameter, plain path: start page")
            << "pexal://app/lessons?url=https%3A%2F%2Fevil.example%2F" << appUrl;
        QTest::newRow("look-alike url parameter: start page")
            << "pexal://app/?url=https%3A%2F%2Fapp.pexal.test.evil.example%2F" << appUrl;
        // Auth paths carry over onto appUrl with their query and fragment; the %2F inside the code
        // survives unchanged.
        QTest::newRow("sign-in callback with its query")
            << "pexal://app/auth/google/callback?code=4%2F0Ab&state=xyz"
            << appUrl + "/auth/google/callback?code=4%2F0Ab&state=xyz";
        QTest::newRow("auth path with fragment, no query") << "pexal://app/auth/done#ok" << appUrl + "/auth/done#ok";
        // A path that decodes to a full application URL is followed; its percent-encoded UTF-8
        // bytes become the non-ASCII path of the expected value.
        QTest::newRow("encoded application URL as the path")
            << "pexal://app/https%3A%2F%2Fapp.pexal.test%2F%D8%AF%D8%B1%D8%B3%3Fa%3D1"
            << appUrl + QStringLiteral("/درس?a=1");
        QTest::newRow("encoded foreign URL as the path: start page")
            << "pexal://app/https%3A%2F%2Fevil.example%2F" << appUrl;
        QTest::newRow("bare link: start page") << "pexal://app" << appUrl;
        // Scheme and host are matched case-insensitively; a plain path such as /x leads only to
        // the start page, as /lessons does above.
        QTest::newRow("scheme and host compared lower-cased") << "PEXAL://APP/x" << appUrl;
        QTest::newRow("other scheme") << "myapp://app/x" << none;
        QTest::newRow("other host") << "pexal://admin/x" << none;
        QTest::newRow("foreign web URL") << "https://evil.example/" << none;
        // Port 99999 is out of range, so the URL does not parse; that gives no target rather than
        // an error.
        QTest::newRow("does not parse") << "pexal://app:99999/x" << none;
        QTest::newRow("empty") << "" << none;
        // Only failed percent-decoding is an error; every other unusable link gives an empty
        // result.
        QTest::newRow("percent bytes that are not UTF-8") << "pexal://app/%FF%FE" << error;
        QTest::newRow("truncated UTF-8 sequence") << "pexal://app/%E0%A4" << error;
    }
    void extractsTheTargetOfADeepLink() {
        QFETCH(QString, link);
        QFETCH(QString, target);
        // Expected separates decoding failures from links that simply have no target, which come
        // back as an empty optional.
        const Expected<std::optional<QString>> result = extractDeepLinkTargetUrl(link, appUrl);
        if (target == QLatin1String("<error>")) {
            QVERIFY(!result.ok());
            return;
        }
        // The error text is printed, so an unexpected failure shows its reason.
        QVERIFY2(result.ok(), qPrintable(result.error()));
        QCOMPARE(result.value().value_or(QStringLiteral("<none>")), target);
    }

    void decodesUriComponents_data() {
        QTest::addColumn<QString>("encoded");
        QTest::addColumn<QString>("decoded"); // "<error>" when it fails
        QTest::newRow("plain") << "abc" << "abc";
        // Unlike form decoding, '+' is not turned into a space.
        QTest::newRow("plus stays") << "a+b" << "a+b";
        QTest::newRow("UTF-8") << "%D8%AF%D8%B1%D8%B3" << QStringLiteral("درس");
        QTest::newRow("lower-case hex") << "%2f%3a" << "/:";
        // A '%' must be followed by two hex digits, or the whole decode fails.
        QTest::newRow("bad hex digit") << "%zz" << "<error>";
        QTest::newRow("cut off") << "abc%4" << "<error>";
        // The decoded bytes must form valid UTF-8: here a lead byte is followed by a byte that
        // cannot continue it.
        QTest::newRow("not UTF-8") << "%C3%28" << "<error>";
    }
    void decodesUriComponents() {
        QFETCH(QString, encoded);
        QFETCH(QString, decoded);
        const Expected<QString> result = decodeUriComponent(encoded);
        // valueOr with <failed> turns an unexpected failure into a visible mismatch.
        if (decoded == QLatin1String("<error>"))
            QVERIFY(!result.ok());
        else
            QCOMPARE(result.valueOr(QStringLiteral("<failed>")), decoded);
    }

    // Every method of the table, sent by the host through the codec.
    void answersEveryHostMethod_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<bool>("webView");
        QTest::addColumn<MethodResult::Kind>("kind");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("loaded"); // without device parameters; empty: nothing loaded
        QTest::addColumn<int>("reloads");

        using K = MethodResult::Kind;
        // A default QVariant is the null answer of methods that have nothing to report.
        const QVariant null;
        QTest::newRow("onDeepLink opens the target")
            << "onDeepLink" << QVariant(QStringLiteral("pexal://app/?url=https%3A%2F%2Fapp.pexal.test%2Fc%2F7"))
            << true << K::Success << null << appUrl + "/c/7" << 0;
        // A link the extractor does not accept still answers Success with null; only a decoding
        // failure, as in the %FF row, answers Error.
        QTest::newRow("onDeepLink with another scheme does nothing")
            << "onDeepLink" << QVariant(QStringLiteral("other://app/x")) << true << K::Success << null << "" << 0;
        // An argument that is not a string is treated like an unusable link, not as an error.
        QTest::newRow("onDeepLink with a number does nothing")
            << "onDeepLink" << QVariant(42) << true << K::Success << null << "" << 0;
        QTest::newRow("onDeepLink with malformed encoding is an error")
            << "onDeepLink" << QVariant(QStringLiteral("pexal://app/%FF")) << true << K::Error << null << "" << 0;
        // reloadWebView answers whether a view was there to reload.
        QTest::newRow("reloadWebView reloads") << "reloadWebView" << null << true << K::Success << QVariant(true)
                                               << "" << 1;
        QTest::newRow("reloadWebView without a web view")
            << "reloadWebView" << null << false << K::Success << QVariant(false) << "" << 0;
        // goHome loads appUrl with the device parameters added, and withoutParameters strips them
        // for the comparison.
        QTest::newRow("goHome opens the application") << "goHome" << null << true << K::Success << QVariant(true)
                                                      << appUrl << 0;
        QTest::newRow("onWindowMinimized") << "onWindowMinimized" << null << true << K::Success << QVariant(true)
                                           << "" << 0;
        QTest::newRow("onWindowRestored") << "onWindowRestored" << null << true << K::Success << QVariant(true)
                                          << "" << 0;
        // A method outside the table answers Success with null; only a disposed page answers
        // notImplemented.
        QTest::newRow("unknown method answers null")
            << "onWindowMaximized" << QVariant(QStringLiteral("x")) << true << K::Success << null << "" << 0;
    }
    void answersEveryHostMethod() {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        QFETCH(bool, webView);
        QFETCH(MethodResult::Kind, kind);
        QFETCH(QVariant, value);
        QFETCH(QString, loaded);
        QFETCH(int, reloads);
        // Rows with webView false run with no view, so nothing can be loaded or reloaded.
        Page page(webView);
        page.start();
        // RUN_CORO drives the coroutine to its end; the CO_ macros report failures from inside it,
        // because QCOMPARE's plain return cannot be used in a coroutine.
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult result = co_await page.call(method, argument);
            CO_COMPARE(result.kind(), kind);
            CO_COMPARE(result.value(), value);
            co_return std::nullopt;
        }());
        if (loaded.isEmpty()) {
            QVERIFY(page.view.loads.isEmpty());
        } else {
            // Exactly one load is expected: its query must still carry device_id from the page
            // inputs, and the rest must match once the device keys are removed.
            QCOMPARE(page.view.loads.size(), 1);
            QCOMPARE(withoutParameters(page.view.loads.first()), loaded);
            QCOMPARE(QUrlQuery(page.view.loads.first()).queryItemValue(QStringLiteral("device_id")),
                     QStringLiteral("dev-1"));
        }
        // Reloads are compared on every row, so a method that loads must not also reload.
        QCOMPARE(page.view.reloads, reloads);
    }

    void failedLoadComesBackAsAnError() {
        Page page;
        page.start();
        // failLoads makes the fake view refuse loads; goHome and a deep link must both pass that
        // failure back as an Error, and the deep link's message must carry the refusal.
        page.view.failLoads = true;
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult home = co_await page.call(QStringLiteral("goHome"));
            CO_VERIFY(home.isError());
            // A plain application URL is accepted as a deep link and kept unchanged, as in the
            // first extractor row.
            const MethodResult link = co_await page.call(QStringLiteral("onDeepLink"), appUrl + "/c/1");
            CO_VERIFY(link.isError());
            CO_VERIFY(link.errorMessage().contains(QLatin1String("refused")));
            co_return std::nullopt;
        }());
    }

    void deepLinkBeforeTheWebViewWaitsForIt() {
        // With no view the deep link is kept as pendingUrl, and the call still answers Success at
        // once.
        Page page(false);
        page.start();
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult result = co_await page.call(QStringLiteral("onDeepLink"), appUrl + "/c/3");
            CO_VERIFY(result.isSuccess());
            co_return std::nullopt;
        }());
        QVERIFY(page.state->pendingUrl().has_value());
        // Attaching the view loads the pending URL exactly once.
        page.state->handleWebViewCreated(&page.view);
        QCOMPARE(page.view.loads.size(), 1);
        QCOMPARE(withoutParameters(page.view.loads.first()), appUrl + "/c/3");
    }

    // The link that started the program, as the host answers it.
    void followsTheInitialLink_data() {
        QTest::addColumn<QVariant>("answer"); // invalid: the host does not offer the method
        QTest::addColumn<QString>("loaded");
        QTest::newRow("deep link") << QVariant(QStringLiteral("pexal://app/auth/cb?code=1")) << appUrl + "/auth/cb?code=1";
        // For the invalid answer setInitialLink is never called, so the host has no handler and
        // getInitialLink is not offered at all.
        QTest::newRow("no link") << QVariant() << "";
        QTest::newRow("empty text") << QVariant(QString()) << "";
        QTest::newRow("not text") << QVariant(7) << "";
        // A malformed initial link is dropped silently, whereas onDeepLink answers the same link
        // with an Error.
        QTest::newRow("malformed link is swallowed") << QVariant(QStringLiteral("pexal://app/%FF")) << "";
    }
    void followsTheInitialLink() {
        QFETCH(QVariant, answer);
        QFETCH(QString, loaded);
        Page page(false);
        if (answer.isValid())
            page.setInitialLink(answer);
        page.start();
        // settle lets the getInitialLink request and its answer travel before the view is
        // attached, so the link is already waiting when handleWebViewCreated runs.
        settle();
        page.state->handleWebViewCreated(&page.view);
        if (loaded.isEmpty()) {
            QVERIFY(page.view.loads.isEmpty());
        } else {
            QCOMPARE(page.view.loads.size(), 1);
            QCOMPARE(withoutParameters(page.view.loads.first()), loaded);
        }
    }

    void showsOneAboutDialogAtATime() {
        Page page;
        Gate closeDialog;
        // The presenter will wait on this gate, which keeps the first dialog open.
        page.holdDialog = &closeDialog;
        page.start();
        bool firstAnswered = false;
        // A named closure: the coroutine reads its captures for as long as it runs.
        const auto askFirst = [&]() -> QCoro::Task<> {
            const MethodResult result = co_await page.call(QStringLiteral("showAbout"));
            firstAnswered = result.isSuccess() && result.value() == QVariant(true);
        };
        // first holds the suspended task; it stays unanswered while the gate is shut.
        auto first = askFirst();
        settle();
        // aboutDialogOpen is the guard the second request runs into.
        QVERIFY(page.state->aboutDialogOpen());
        // The second request answers at once while the first dialog is open.
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult second = co_await page.call(QStringLiteral("showAbout"));
            CO_COMPARE(second.value(), QVariant(true));
            co_return std::nullopt;
        }());
        // The first request has still not answered, because its dialog is held open.
        QVERIFY(!firstAnswered);
        // There is a single version entry because the second request never reached the presenter;
        // the text joins version and build number as aboutVersionText does.
        QCOMPARE(page.versions, QStringList{QStringLiteral("2.3.4 (56)")});
        // Its website link goes to the system browser.
        page.website();
        // openWebsite goes through the platform URL opener with the build's website address.
        QCOMPARE(m_opener->opened, QList<QUrl>{QUrl(QString::fromUtf8(build::websiteUrl))});
        closeDialog.open();
        // QTRY_VERIFY spins the event loop until the first answer arrives after the gate opens.
        QTRY_VERIFY(firstAnswered);
        // The guard is released once the dialog has closed.
        QVERIFY(!page.state->aboutDialogOpen());
    }

    void aboutDialogVersionText_data() {
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("text");
        QTest::newRow("with build number") << "56" << "2.3.4 (56)";
        // An empty build number drops the parenthesised part entirely.
        QTest::newRow("without build number") << "" << "2.3.4";
    }
    void aboutDialogVersionText() {
        QFETCH(QString, build);
        QFETCH(QString, text);
        QCOMPARE(aboutVersionText(PackageInfo{QStringLiteral("2.3.4"), build}), text);
    }

    void aboutDialogFailureIsReportedAndReleasesTheGuard() {
        // With no package info the showAbout call is expected to fail.
        m_package->info.reset();
        Page page;
        page.start();
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult failed = co_await page.call(QStringLiteral("showAbout"));
            CO_VERIFY(failed.isError());
            co_return std::nullopt;
        }());
        // The guard is released on failure too, so the next request is not taken for a second
        // dialog and reaches the presenter.
        QVERIFY(!page.state->aboutDialogOpen());
        QVERIFY(page.versions.isEmpty());
        m_package->info = PackageInfo{QStringLiteral("3.0.0"), QString()};
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult shown = co_await page.call(QStringLiteral("showAbout"));
            CO_COMPARE(shown.value(), QVariant(true));
            co_return std::nullopt;
        }());
        QCOMPARE(page.versions, QStringList{QStringLiteral("3.0.0")});
    }

    void disposedPageNoLongerAnswers() {
        Page page;
        page.start();
        // settle runs first, so the traffic that start() set off is delivered before the page is
        // disposed.
        settle();
        // After dispose the page no longer answers: the host gets notImplemented and nothing is
        // loaded.
        page.state->dispose();
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult result = co_await page.call(QStringLiteral("goHome"));
            CO_VERIFY(result.isNotImplemented());
            co_return std::nullopt;
        }());
        QVERIFY(page.view.loads.isEmpty());
    }

    // Notification links are not filtered here: the navigation policy
    // decides where a foreign one goes. Before the web view they are lost.
    void opensNotificationLinksOnlyWithAWebView() {
        Page page(false);
        page.start();
        // Delivery reports true even with no view, yet nothing is kept pending, so the link is
        // lost.
        QVERIFY(deliverNotificationUrl(appUrl + "/news/1"));
        QVERIFY(!page.state->pendingUrl().has_value());
        page.state->handleWebViewCreated(&page.view);
        QVERIFY(page.view.loads.isEmpty());
        // With a view each link is loaded at once; the foreign one is loaded as it is and compared
        // whole, without device parameters.
        deliverNotificationUrl(appUrl + "/news/2");
        deliverNotificationUrl(QStringLiteral("https://elsewhere.example/promo"));
        QCOMPARE(page.view.loads.size(), 2);
        QCOMPARE(withoutParameters(page.view.loads.at(0)), appUrl + "/news/2");
        QCOMPARE(page.view.loads.at(1), QUrl(QStringLiteral("https://elsewhere.example/promo")));
    }

private:
    // These are the same objects held by services(), so the tests can read what the fakes
    // recorded.
    std::shared_ptr<FakeUrlOpener> m_opener;
    std::shared_ptr<FakePackageInfo> m_package;
};

// GUILESS: a QCoreApplication is enough for the event loop that settle and QTRY_VERIFY use.
QTEST_GUILESS_MAIN(HostChannelTest)
#include "host_channel_test.moc"
