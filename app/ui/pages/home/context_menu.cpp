/*
 * Builds and injects the page scripts for the application's right-click menu and keyboard
 * scrolling, and runs the menu's commands for the page bridge. Each script is read from the
 * resources with a placeholder replaced by JSON: the menu items or the scroll steps. Injection
 * goes through evaluateInstaller, which turns a script that did not run into a failure.
 */
#include "app/ui/pages/home/context_menu.h"

#include "app/common/json_text.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/page_script.h"
#include "app/ui/pages/home/web_view_controller.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>

#include <stdexcept>

namespace pexal {

namespace {

// A missing or empty resource throws rather than letting an empty script be injected; the throw
// reaches whoever first builds that script.
QString resourceText(const QString &path) {
    QString text = pageScriptResource(path);
    if (text.isEmpty())
        throw std::runtime_error("missing page script resource " + path.toStdString());
    return text;
}

// The menu's scripts must be in place: a failure goes on to the caller.
QCoro::Task<Expected<void>> evaluateInstaller(WebViewController *controller, QString script, QString what) {
    auto injection = injectPageScript(controller, std::move(script), what);
    const Expected<void> injected = co_await std::move(injection);
    if (!injected) {
        // The failure names the script, e.g. "The context menu script did not run in the page: "
        // followed by the page's error.
        Failure notRun = fail(QStringLiteral("The %1 script did not run in the page: %2").arg(what, injected.error()));
        co_return notRun;
    }
    co_return Expected<void>();
}

} // namespace

const QList<AppContextMenuItem> &appContextMenuItems() {
    static const QList<AppContextMenuItem> items{
        {QStringLiteral("reload"), QStringLiteral("بارگذاری مجدد")},
        {QStringLiteral("back"), QStringLiteral("بازگشت")},
        {QStringLiteral("home"), QStringLiteral("خانه")},
        {QStringLiteral("about"), QStringLiteral("درباره")},
    };
    return items;
}

QString appContextMenuScript() {
    // The item list is fixed, so the JSON array of action and title pairs is spliced into the
    // resource once and the result reused.
    static const QString script = [] {
        QJsonArray items;
        for (const AppContextMenuItem &item : appContextMenuItems())
            items.append(QJsonObject{{QStringLiteral("action"), item.action}, {QStringLiteral("title"), item.title}});
        QString text = resourceText(QStringLiteral(":/home/context_menu.js"));
        text.replace(QLatin1String("__PEXAL_CONTEXT_MENU_ITEMS__"), jsonText(items));
        return text;
    }();
    return script;
}

QString shortcutKeysScript(const ShortcutScrollSteps &steps) {
    // Only the resource text is cached; the placeholder is replaced on a fresh copy each call
    // because the steps may differ, the defaults carrying 80, 120 and 0.85.
    static const QString source = resourceText(QStringLiteral(":/home/shortcut_keys.js"));
    const QJsonObject config{{QStringLiteral("arrowStep"), steps.arrowStep},
                             {QStringLiteral("pageStepMinimum"), steps.pageStepMinimum},
                             {QStringLiteral("pageStepFraction"), steps.pageStepFraction}};
    QString text = source;
    text.replace(QLatin1String("__PEXAL_SHORTCUT_CONFIG__"), jsonText(config));
    return text;
}

QCoro::Task<Expected<void>> injectAppContextMenuScript(WebViewController *controller) {
    // No controller counts as success, so a caller without a web view goes on.
    if (!controller)
        co_return Expected<void>();
    auto menu = evaluateInstaller(controller, appContextMenuScript(), QStringLiteral("context menu"));
    const Expected<void> installed = co_await std::move(menu);
    co_return installed;
}

QCoro::Task<Expected<void>> injectShortcutKeysScript(WebViewController *controller) {
    if (!controller)
        co_return Expected<void>();
    auto keys = evaluateInstaller(controller, shortcutKeysScript(), QStringLiteral("shortcut key"));
    const Expected<void> installed = co_await std::move(keys);
    co_return installed;
}

QCoro::Task<Expected<QJsonValue>> handleAppContextMenuAction(HomePageState *pagePointer, QJsonArray arguments) {
    // The page may be destroyed while this coroutine waits, so it is held through a QPointer; a
    // disposed page is answered like a missing one, with false.
    QPointer<HomePageState> page(pagePointer);
    if (arguments.isEmpty() || !page || page->isDisposed())
        co_return QJsonValue(false);
    // A first argument that is not a string becomes an empty action and ends in false.
    const QString action = arguments.first().toString();
    WebViewController *controller = page->webViewController();
    // True means the command was understood, not that it changed anything: reload without a
    // controller and back without history still answer true.
    if (action == QLatin1String("reload")) {
        if (controller)
            controller->reload();
        co_return QJsonValue(true);
    }
    if (action == QLatin1String("back")) {
        if (controller && controller->canGoBack())
            controller->goBack();
        co_return QJsonValue(true);
    }
    if (action == QLatin1String("home")) {
        page->openAppUrlOnHomePage(QUrl(page->appUrl()));
        co_return QJsonValue(true);
    }
    if (action == QLatin1String("about")) {
        // Only this command waits; its failure goes back as an error result instead of a value.
        auto dialog = page->showAboutDialog();
        const Expected<void> shown = co_await std::move(dialog);
        if (!shown) {
            Failure notShown = fail(shown.error());
            co_return notShown;
        }
        co_return QJsonValue(true);
    }
    co_return QJsonValue(false);
}

void registerAppContextMenuHandler(WebViewController *controller, HomePageState *page) {
    if (!controller)
        return;
    QPointer<HomePageState> weak(page);
    // The handler keeps the QPointer, not the page, so a call arriving after the page is gone
    // passes null and is answered false.
    controller->registerBridgeHandler(QStringLiteral("onAppContextMenuAction"), [weak](QJsonArray arguments) {
        return handleAppContextMenuAction(weak.data(), std::move(arguments));
    });
}

} // namespace pexal
