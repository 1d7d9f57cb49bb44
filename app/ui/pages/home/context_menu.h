#pragma once

#include "app/ui/pages/home/web_view_events.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace pexal {

class HomePageState;
class WebViewController;

// The commands of the application's right-click menu, in menu order.
struct AppContextMenuItem {
    QString action;
    QString title;
};
const QList<AppContextMenuItem> &appContextMenuItems();

// The page script that installs the menu (once per document).
QString appContextMenuScript();

// Distances of the page's keyboard scrolling.
struct ShortcutScrollSteps {
    int arrowStep = 80;
    int pageStepMinimum = 120;
    double pageStepFraction = 0.85;
};
// The page script that adds the application's key behaviour to the real key
// events the page receives (once per document).
QString shortcutKeysScript(const ShortcutScrollSteps &steps = {});

// Evaluate the menu script and the key script. Each does nothing without a
// controller; a script that does not run is a failure for the caller.
// They are separate steps because the page may be gone once the first has
// been answered: the caller checks before starting the second.
QCoro::Task<Expected<void>> injectAppContextMenuScript(WebViewController *controller);
QCoro::Task<Expected<void>> injectShortcutKeysScript(WebViewController *controller);

// The page bridge handler "onAppContextMenuAction": runs one of the menu's
// commands on `page`; true once done, false without an argument or for an
// unknown command. A failing command rejects the page's promise.
QCoro::Task<Expected<QJsonValue>> handleAppContextMenuAction(HomePageState *page, QJsonArray arguments);

// Registers "onAppContextMenuAction" with the web view for `page`.
void registerAppContextMenuHandler(WebViewController *controller, HomePageState *page);

} // namespace pexal
