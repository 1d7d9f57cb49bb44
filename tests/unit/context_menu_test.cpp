// The menu's bridge handler on a page driven by a fake web view, and what
// happens when the menu script does not run in the page.

#include "app/ui/pages/home/context_menu.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/host_channel.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/fake_web_view.h"

#include <QJsonArray>
#include <QTest>

using namespace pexal;
using namespace pexal::test;
using namespace std::chrono_literals;

namespace {

// The page is built with this URL; the test only checks that a home load goes back to it.
const QString appUrl = QStringLiteral("http://127.0.0.1:9/app");

// Six fixed inputs that HomePageState needs; none of their values is checked here.
HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// Adapts a bridge handler to the CoroResult shape RUN_CORO expects. A handler error becomes the
// test's failure; otherwise the value is written through answer, which must not be null.
QCoro::Task<CoroResult> callHandler(BridgeHandler handler, QJsonArray arguments, QJsonValue *answer) {
    auto call = handler(std::move(arguments));
    const Expected<QJsonValue> result = co_await std::move(call);
    if (!result)
        co_return result.error();
    *answer = *result;
    co_return std::nullopt;
}

} // namespace

class ContextMenuTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each case starts from cleared services, with only a fake package info installed.
    void init() {
        services().clear();
        services().packageInfo = std::make_shared<FakePackageInfo>();
    }
    // Clears the error hook so a hook that captures a case's local list cannot outlive that case.
    void cleanup() { setAsyncErrorHook({}); }

    void actions_data();
    void actions();
    void menuScriptThatDoesNotRunReachesTheErrorHook();

private:
};

// Each row sends one argument array. It expects the handler's boolean answer and how many reloads,
// backs, loads and about dialogs followed.
void ContextMenuTest::actions_data() {
    QTest::addColumn<QJsonArray>("arguments");
    QTest::addColumn<bool>("canGoBack");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<int>("reloads");
    QTest::addColumn<int>("backs");
    QTest::addColumn<int>("loads");
    QTest::addColumn<int>("abouts");

    QTest::newRow("reload") << QJsonArray{"reload"} << false << true << 1 << 0 << 0 << 0;
    QTest::newRow("back with history") << QJsonArray{"back"} << true << true << 0 << 1 << 0 << 0;
    // "back" without history still answers true but does not navigate.
    QTest::newRow("back on the first page") << QJsonArray{"back"} << false << true << 0 << 0 << 0 << 0;
    QTest::newRow("home") << QJsonArray{"home"} << false << true << 0 << 0 << 1 << 0;
    QTest::newRow("about") << QJsonArray{"about"} << false << true << 0 << 0 << 0 << 1;
    // Missing, unknown, non-string and differently cased actions all answer false and cause
    // nothing, so matching is exact and case-sensitive.
    QTest::newRow("no argument") << QJsonArray{} << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("unknown") << QJsonArray{"print"} << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("not a text") << QJsonArray{42} << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("other case") << QJsonArray{"Reload"} << false << false << 0 << 0 << 0 << 0;
}

void ContextMenuTest::actions() {
    QFETCH(QJsonArray, arguments);
    QFETCH(bool, canGoBack);
    QFETCH(bool, answer);
    QFETCH(int, reloads);
    QFETCH(int, backs);
    QFETCH(int, loads);
    QFETCH(int, abouts);
    FakeWebView view;
    view.canBack = canGoBack;
    HomePageState page(inputs(), appUrl);
    int aboutCalls = 0;
    // Replaces the about dialog with a counter, so the about action can be observed without any
    // UI.
    page.hostChannel()->setAboutDialogPresenter([&aboutCalls](QString, std::function<void()>) -> QCoro::Task<> {
        ++aboutCalls;
        co_return;
    });
    // Handing the view to the page registers the bridge handlers; the next check requires the
    // menu's handler among them.
    page.handleWebViewCreated(&view);
    QVERIFY(view.handlers.contains(QStringLiteral("onAppContextMenuAction")));

    QJsonValue result;
    RUN_CORO(callHandler(view.handlers.value(QStringLiteral("onAppContextMenuAction")), arguments, &result), 5s);
    QCOMPARE(result, QJsonValue(answer));
    QCOMPARE(view.reloads, reloads);
    QCOMPARE(view.backs, backs);
    QCOMPARE(view.loads.size(), loads);
    if (loads)
        QCOMPARE(view.loads.first().adjusted(QUrl::RemoveQuery), QUrl(appUrl));
    QCOMPARE(aboutCalls, abouts);
}

// The failure is not swallowed: it ends the load-stop handling and reaches
// the application-wide handler.
void ContextMenuTest::menuScriptThatDoesNotRunReachesTheErrorHook() {
    QStringList errors;
    // Records each error and returns true; the case then waits for exactly one.
    setAsyncErrorHook([&errors](const QString &error, const QString &) {
        errors.append(error);
        return true;
    });
    FakeWebView view;
    view.evaluationResult = QVariant(); // what the engine answers for a script that threw
    HomePageState page(inputs(), appUrl);
    page.handleWebViewCreated(&view);
    view.current = QUrl(appUrl);
    // Load start precedes load stop as for a real navigation. Stop runs detached, so its failure
    // can only be seen through the hook.
    page.handleWebViewLoadStart(view.current);
    runDetached(page.handleWebViewLoadStop(view.current));
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
    QVERIFY2(errors.first().contains(QStringLiteral("script did not run")), qPrintable(errors.first()));
    // The download manager's script came first, then the menu's; the key script never ran.
    QVERIFY(view.scripts.last().contains(QStringLiteral("pexal-app-context-menu")));
    QVERIFY(!view.scripts.join(QString()).contains(QStringLiteral("__pexalShortcutKeysInstalled")));
}

QTEST_GUILESS_MAIN(ContextMenuTest)
#include "context_menu_test.moc"
