// The application's right-click menu and keyboard behaviour in the real web
// engine, with real mouse and key events sent to the web view: placement near
// the edges, the page's own listeners never reached, one action per click or
// Enter, the engine's own menu never shown; keys reach the page once, Space
// scrolls by the page step outside fields and types inside them, Escape
// leaves a player's fullscreen.

#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home/context_menu.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/fakes/fake_platform_services.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

using namespace pexal;
using pexal::test::evaluateNow;
using namespace std::chrono_literals;

namespace {

// A right-to-left page with a field, an image, a video to put in fullscreen,
// and listeners that record what the page itself is told.
const QByteArray appPage = R"(<!doctype html><html lang="fa" dir="rtl"><head><meta charset=utf-8><style>
body { margin: 0; font: 16px sans-serif; background: var(--bg, #fff); color: var(--fg, #111); }
#field { position: absolute; right: 20px; top: 20px; width: 200px; }
#pic { position: absolute; right: 20px; top: 80px; width: 60px; height: 60px; }
#full { position: absolute; right: 20px; top: 160px; }
#tall { height: 4000px; }
</style></head><body>
<input id="field"><img id="pic" alt="" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='60' height='60'%3E%3Crect width='60' height='60' fill='%2393c5fd'/%3E%3C/svg%3E">
<button id="full">تمام صفحه</button><div id="player" style="position:absolute;right:20px;top:200px;width:320px;height:180px;background:#334155"></div>
<div id="tall">درس‌ها</div>
<script>
window.__pageMenuEvents = 0;
window.__keys = [];
window.__cancelSpace = false;
const seen = () => { window.__pageMenuEvents++; };
window.addEventListener('contextmenu', seen);
document.addEventListener('contextmenu', seen);
document.body.addEventListener('contextmenu', seen, true);
document.getElementById('field').addEventListener('contextmenu', seen);
document.getElementById('pic').addEventListener('contextmenu', seen);
document.addEventListener('keydown', (e) => { if (window.__cancelSpace && e.key === ' ') e.preventDefault(); });
window.addEventListener('keydown', (e) => window.__keys.push(e.key));
document.getElementById('full').addEventListener('click', () => document.getElementById('player').requestFullscreen());
</script></body></html>)";

// Fixed constructor inputs for every HomePage the tests open; no test compares any of these
// values.
HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// Wrapping the expression in JSON.stringify makes the engine hand back one string, which is parsed
// here; a result that is not a JSON object gives an empty QJsonObject, so its keys then read as 0,
// false or empty.
QJsonObject jsonOf(QWebEnginePage *page, const QString &expression) {
    return QJsonDocument::fromJson(evaluateNow(page, QStringLiteral("JSON.stringify(%1)").arg(expression)).toString().toUtf8())
        .object();
}

// One snapshot of the application's menu: shown is judged by the inline display style only;
// viewWidth and viewHeight use clientWidth and clientHeight, which leave out the scroll bar;
// scrollbar is its width; parent tells whether the menu hangs directly on the html element; items
// pairs each data-pexal-action with its text; separatorBefore is the action of the item right
// after the first separator.
const QString menuBox = QStringLiteral(
    "(() => { const m = document.getElementById('pexal-app-context-menu'); const r = m.getBoundingClientRect();"
    " return {shown: m.style.display !== 'none', left: r.left, top: r.top, width: r.width, height: r.height,"
    " viewWidth: document.documentElement.clientWidth, viewHeight: document.documentElement.clientHeight,"
    " scrollbar: innerWidth - document.documentElement.clientWidth, dir: getComputedStyle(m).direction,"
    " parent: m.parentElement === document.documentElement,"
    " items: [...m.querySelectorAll('[role=menuitem]')].map(b => b.dataset.pexalAction + ':' + b.textContent),"
    " separatorBefore: m.querySelector('[role=separator]').nextElementSibling.dataset.pexalAction}; })()");

// The engine's own context menu would show as a top-level QMenu, so any visible QMenu counts as
// the engine's menu having appeared.
bool engineMenuShown() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMenu *>(w) && w->isVisible())
            return true;
    return false;
}

// Runs only when PEXAL_SCREENSHOT_DIR is set, and then saves a capture of the whole root window as
// name.png in that directory.
void keepScreenshot(const QString &name) {
    const QString dir = qEnvironmentVariable("PEXAL_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // Web content is drawn by the engine: only the X screen shows it, once
    // the engine has painted.
    QTest::qWait(500);
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                 dir + u'/' + name + QStringLiteral(".png")});
}

} // namespace

// Each test opens a fresh HomePage on the loopback server's /app route, drives it with real mouse
// and key events on the web view's input widget, and reads the page's state back with evaluateNow.
class ContextMenuPageTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One server for the whole run: every request for /app gets appPage, so each load or reload
    // adds one entry that appRequests can count.
    void initTestCase() {
        QVERIFY(m_server.listen());
        m_server.route("/app", LoopbackResponse::ok(appPage));
    }
    // Clearing the request log makes appRequests count from this test's first load; services are
    // reset and given a fake package info before open() builds the HomePage.
    void init() {
        m_server.clearRequests();
        services().clear();
        services().packageInfo = std::make_shared<test::FakePackageInfo>();
    }
    // The home page is destroyed before the services are cleared, so the next init starts with
    // neither left over.
    void cleanup() {
        m_home.reset();
        services().clear();
    }

    void placement_data();
    void placement();
    void pageListenersAndEngineMenuNeverReached();
    void oneActionPerClickOrEnter();
    void backOnTheFirstPageAndUnknownActions();
    void keysReachThePageOnce_data();
    void keysReachThePageOnce();
    void escapeLeavesPlayerFullscreen();
    void fAndMInVideoFullscreen();
    void aboutOpensTheDialogOnce();

private:
    // The home page on the loopback application once its scripts are in;
    // null when they never come.
    QWebEnginePage *open(QSize size = QSize(800, 600)) {
        // The HomePage loads the server's /app URL, that is appPage.
        m_home = std::make_unique<HomePage>(inputs(), m_server.url("/app").toString());
        m_home->resize(size);
        m_home->show();
        m_home->activateWindow();
        // Key events only reach an active window, so activation comes first; then the menu and
        // shortcut scripts must be installed, or null is returned.
        if (!QTest::qWaitForWindowActive(m_home.get()) || !waitForMenu())
            return nullptr;
        QWebEnginePage *page = m_home->webView()->view()->page();
        // The page's viewport follows the widget's size.
        QElapsedTimer timer;
        timer.start();
        // Clicks and the placement sums use widget coordinates, so the page's innerWidth must
        // match the view's width before any event is sent; after 5 seconds of polling every 20 ms,
        // null is returned.
        while (evaluateNow(page, "innerWidth").toInt() != m_home->webView()->view()->width()) {
            if (timer.elapsed() > 5000)
                return nullptr;
            QTest::qWait(20);
        }
        return page;
    }
    // Polls every 50 ms for up to 30 seconds until the document has both the menu element and the
    // shortcut-keys flag; the tests call it again after a reload, because the new document must
    // install both again.
    bool waitForMenu() {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            // The view is fetched again on each pass and null-checked before its page is used.
            QWebEngineView *view = m_home->webView()->view();
            if (view && evaluateNow(view->page(), "!!document.getElementById('pexal-app-context-menu') && "
                                                  "!!window.__pexalShortcutKeysInstalled").toBool())
                return true;
            QTest::qWait(50);
        }
        return false;
    }
    // The widget QTest sends events to: the view's focus proxy, not the view itself.
    QWidget *input() const { return m_home->webView()->view()->focusProxy(); }
    // Press and release are sent separately at the same point with no modifiers, as one real right
    // click.
    void rightClick(QPoint at) {
        QTest::mousePress(input(), Qt::RightButton, {}, at);
        QTest::mouseRelease(input(), Qt::RightButton, {}, at);
    }
    // Counts only requests for the /app path; each matching request adds 1, because the bool
    // comparison converts to 0 or 1.
    int appRequests() const {
        int n = 0;
        for (const LoopbackRequest &r : m_server.requests())
            n += r.path() == "/app";
        return n;
    }
    // The centre of the menu item whose data-pexal-action is action, in viewport pixels rounded to
    // whole numbers; the action goes unquoted into the attribute selector, so it must be a plain
    // word such as reload or about.
    QPoint itemCentre(QWebEnginePage *page, const QString &action) {
        const QJsonObject r = jsonOf(page, QStringLiteral("(() => { const b = document.querySelector("
                                                          "'[data-pexal-action=%1]').getBoundingClientRect();"
                                                          " return {x: b.left + b.width / 2, y: b.top + b.height / 2}; })()")
                                                   .arg(action));
        return QPoint(qRound(r["x"].toDouble()), qRound(r["y"].toDouble()));
    }

    // Lives for the whole run; only its request log is cleared between tests.
    LoopbackHttpServer m_server;
    // Replaced on each open() and released in cleanup.
    std::unique_ptr<HomePage> m_home;
};

void ContextMenuPageTest::placement_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("at"); // negative: from the right or bottom edge
    QTest::addColumn<bool>("dark");
    QTest::newRow("top-left corner") << QSize(800, 600) << QPoint(2, 2) << false;
    QTest::newRow("bottom-right corner") << QSize(800, 600) << QPoint(-3, -3) << false;
    QTest::newRow("bottom-right corner, dark page") << QSize(800, 600) << QPoint(-3, -3) << true;
    QTest::newRow("top-right corner") << QSize(800, 600) << QPoint(-3, 3) << false;
    QTest::newRow("middle") << QSize(800, 600) << QPoint(300, 200) << false;
    // At 150×110 the menu, at least 180 px wide, cannot fit: the left clamp becomes max(8,
    // min(100, negative)) = 8, so the 8 px top-left margin wins.
    QTest::newRow("viewport smaller than the menu") << QSize(150, 110) << QPoint(100, 80) << false;
}

void ContextMenuPageTest::placement() {
    QFETCH(QSize, size);
    QFETCH(QPoint, at);
    QFETCH(bool, dark);
    QWebEnginePage *page = open(size);
    QVERIFY(page);
    // The dark rows switch the page's color scheme and the CSS variables its body uses, then
    // expect exactly the same placement.
    if (dark)
        evaluateNow(page, "document.documentElement.style.colorScheme = 'dark';"
                          "document.body.style.setProperty('--bg', '#111827');"
                          "document.body.style.setProperty('--fg', '#f9fafb')");
    const QSize view = m_home->webView()->view()->size();
    // Negative coordinates are measured from the far edge: (-3, -3) on an 800×600 view becomes
    // (797, 597).
    const QPoint point(at.x() < 0 ? view.width() + at.x() : at.x(), at.y() < 0 ? view.height() + at.y() : at.y());
    rightClick(point);
    // The box is read only once the menu shows; before that its rectangle means nothing.
    QTRY_VERIFY_WITH_TIMEOUT(jsonOf(page, menuBox)["shown"].toBool(), 5000);
    const QJsonObject box = jsonOf(page, menuBox);
    const int width = qRound(box["width"].toDouble());
    const int height = qRound(box["height"].toDouble());
    const int viewWidth = box["viewWidth"].toInt();
    const int viewHeight = box["viewHeight"].toInt();
    QVERIFY(width >= 180);
    // The 4000 px tall block makes the page scroll, so a scroll bar exists and viewWidth is
    // narrower than the window; the menu must be clamped against viewWidth.
    QVERIFY2(box["scrollbar"].toInt() > 0, "the page shows a scroll bar the menu must keep clear of");
    // The expected left edge is the click clamped into [8, viewWidth - width - 8], and the lower
    // bound wins when the menu does not fit. With a viewWidth of 785 and a 200 px menu, a click at
    // 797 gives max(8, min(797, 577)) = 577.
    QCOMPARE(qRound(box["left"].toDouble()), std::max(8, std::min(point.x(), viewWidth - width - 8)));
    QCOMPARE(qRound(box["top"].toDouble()), std::max(8, std::min(point.y(), viewHeight - height - 8)));
    // The right and bottom margin checks apply only when the menu plus two 8 px margins fits;
    // otherwise only the top-left margin is kept.
    if (viewWidth >= width + 16 && viewHeight >= height + 16) {
        QVERIFY(box["left"].toDouble() + width <= viewWidth - 8);
        QVERIFY(box["top"].toDouble() + height <= viewHeight - 8);
    }
    // The menu follows the page's right-to-left direction and is attached directly to the html
    // element.
    QCOMPARE(box["dir"].toString(), QString("rtl"));
    QVERIFY(box["parent"].toBool());
    // All four items in order, each with its action and text; the only separator comes right
    // before about.
    QCOMPARE(box["items"].toVariant().toStringList(),
             QStringList({"reload:بارگذاری مجدد", "back:بازگشت", "home:خانه", "about:درباره"}));
    QCOMPARE(box["separatorBefore"].toString(), QString("about"));
    QVERIFY(!engineMenuShown());
    // Screenshots are kept only for the bottom-right rows, one light and one dark.
    if (at.x() < 0 && at.y() < 0)
        keepScreenshot(dark ? QStringLiteral("context-menu-dark") : QStringLiteral("context-menu-light"));

    // Escape hides it; so does a pointer-down elsewhere once it is open again.
    QTest::keyClick(input(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!jsonOf(page, menuBox)["shown"].toBool(), 5000);
    rightClick(point);
    QTRY_VERIFY_WITH_TIMEOUT(jsonOf(page, menuBox)["shown"].toBool(), 5000);
    // y = 4 lies above the 8 px top margin, so this click misses the menu in every row.
    QTest::mouseClick(input(), Qt::LeftButton, {}, QPoint(view.width() / 2, 4));
    QTRY_VERIFY_WITH_TIMEOUT(!jsonOf(page, menuBox)["shown"].toBool(), 5000);
}

// Over plain content, a text field and an image: the application's menu
// opens, the page's own context-menu listeners and the engine's menu never.
void ContextMenuPageTest::pageListenersAndEngineMenuNeverReached() {
    QWebEnginePage *page = open();
    QVERIFY(page);
    // The field's and image's rectangles give points just inside each, along with one point on
    // plain content.
    const QJsonObject field = jsonOf(page, "document.getElementById('field').getBoundingClientRect()");
    const QJsonObject pic = jsonOf(page, "document.getElementById('pic').getBoundingClientRect()");
    const QList<QPoint> points{QPoint(400, 400),
                               QPoint(qRound(field["x"].toDouble()) + 10, qRound(field["y"].toDouble()) + 5),
                               QPoint(qRound(pic["x"].toDouble()) + 20, qRound(pic["y"].toDouble()) + 20)};
    for (const QPoint &point : points) {
        // The menu is hidden before each click, so seeing it shown proves that this click opened
        // it.
        evaluateNow(page, "document.getElementById('pexal-app-context-menu').style.display = 'none'");
        rightClick(point);
        QTRY_VERIFY_WITH_TIMEOUT(jsonOf(page, menuBox)["shown"].toBool(), 5000);
        QVERIFY(!engineMenuShown());
    }
    // A short pause, so that a listener reached late would still be counted.
    QTest::qWait(200);
    // Zero means none of the five listeners saw the event, including the capture-phase listener on
    // body.
    QCOMPARE(evaluateNow(page, "window.__pageMenuEvents").toInt(), 0);
    QVERIFY(!engineMenuShown());
    // Installing again in the same document keeps the one menu.
    QCOMPARE(evaluateNow(page, appContextMenuScript()).toString(), QString("ok"));
    QCOMPARE(evaluateNow(page, "document.querySelectorAll('#pexal-app-context-menu').length").toInt(), 1);
}

// The "reload" item by mouse and by Enter on the focused item: each ends in
// exactly one more request for the page at the server.
void ContextMenuPageTest::oneActionPerClickOrEnter() {
    QWebEnginePage *page = open();
    QVERIFY(page);
    // The first load is the only request so far.
    QCOMPARE(appRequests(), 1);

    rightClick(QPoint(200, 200));
    QTRY_VERIFY_WITH_TIMEOUT(jsonOf(page, menuBox)["shown"].toBool(), 5000);
    QTest::mouseClick(input(), Qt::LeftButton, {}, itemCentre(page, "reload"));
    // The reload shows up as a second request, within 10 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(appRequests(), 2, 10000);
    // The reloaded document must install the menu again; after half a second the count must still
    // be 2, which proves the one click caused exactly one reload.
    QVERIFY(waitForMenu());
    QTest::qWait(500);
    QCOMPARE(appRequests(), 2);

    rightClick(QPoint(200, 200));
    QTRY_VERIFY_WITH_TIMEOUT(jsonOf(page, menuBox)["shown"].toBool(), 5000);
    // The item gets focus from script, so Enter acts on it without any mouse movement.
    evaluateNow(page, "document.querySelector('[data-pexal-action=reload]').focus()");
    QTest::keyClick(input(), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(appRequests(), 3, 10000);
    QVERIFY(waitForMenu());
    QTest::qWait(500);
    QCOMPARE(appRequests(), 3);
}

void ContextMenuPageTest::backOnTheFirstPageAndUnknownActions() {
    QWebEnginePage *page = open();
    QVERIFY(page);
    const QUrl before = page->url();
    // Resets __answer, calls the bridge handler with the given extra arguments, and stores the
    // JSON text of its result or 'rejected'. It then polls every 20 ms until a string appears, and
    // gives "<timeout>" after 10 seconds.
    const auto call = [&](const QString &arguments) {
        evaluateNow(page, QStringLiteral("window.__answer = undefined; window.pexalBridge.callHandler("
                                         "'onAppContextMenuAction'%1).then(v => window.__answer = JSON.stringify(v),"
                                         " e => window.__answer = 'rejected')")
                              .arg(arguments));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            const QVariant answer = evaluateNow(page, "window.__answer");
            // While the promise is pending, __answer is undefined and does not come back as a
            // string, so polling goes on.
            if (answer.typeId() == QMetaType::QString)
                return answer.toString();
            QTest::qWait(20);
        }
        return QStringLiteral("<timeout>");
    };
    // Back on the first page answers true; an unknown action and a call with no action both answer
    // false.
    QCOMPARE(call(", 'back'"), QString("true"));
    QCOMPARE(call(", 'print'"), QString("false"));
    QCOMPARE(call(""), QString("false"));
    QTest::qWait(500);
    // None of the three calls may navigate or reload: same URL, still one request.
    QCOMPARE(page->url(), before);
    QCOMPARE(appRequests(), 1);
}

void ContextMenuPageTest::keysReachThePageOnce_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("keyText");
    QTest::addColumn<QString>("focus");  // element id, or empty for the page itself
    QTest::addColumn<bool>("cancelSpace");
    // -1 stands for the page step, computed in the test from innerHeight.
    QTest::addColumn<int>("scrolled"); // -1: the page step
    QTest::addColumn<QString>("fieldText");
    QTest::newRow("Space on the page") << int(Qt::Key_Space) << " " << "" << false << -1 << "";
    QTest::newRow("Space cancelled by the page") << int(Qt::Key_Space) << " " << "" << true << 0 << "";
    QTest::newRow("Space in a field") << int(Qt::Key_Space) << " " << "field" << false << 0 << " ";
    // Arrow down outside a field expects an 80 px scroll.
    QTest::newRow("Arrow down") << int(Qt::Key_Down) << "ArrowDown" << "" << false << 80 << "";
    QTest::newRow("Arrow down in a field") << int(Qt::Key_Down) << "ArrowDown" << "field" << false << 0 << "";
    // On the fullscreen button, Space presses it and must not scroll.
    QTest::newRow("Space on a button presses it") << int(Qt::Key_Space) << " " << "full" << false << 0 << "";
    QTest::newRow("Enter") << int(Qt::Key_Return) << "Enter" << "" << false << 0 << "";
    QTest::newRow("f outside fullscreen") << int(Qt::Key_F) << "f" << "" << false << 0 << "";
}

// Every key arrives as one real event; the application adds its scroll steps
// only where the browser would scroll and the page did not cancel.
void ContextMenuPageTest::keysReachThePageOnce() {
    QFETCH(int, key);
    QFETCH(QString, keyText);
    QFETCH(QString, focus);
    QFETCH(bool, cancelSpace);
    QFETCH(int, scrolled);
    QFETCH(QString, fieldText);
    QWebEnginePage *page = open();
    QVERIFY(page);
    // Adds a click handler that records the press alongside the button's existing listener.
    if (focus == QLatin1String("full"))
        evaluateNow(page, "document.getElementById('full').onclick = () => window.__pressed = true");
    // Each row starts at the top with nothing focused, its own cancelSpace setting, and then focus
    // on the row's element, if it has one.
    evaluateNow(page, QStringLiteral("scrollTo(0, 0); document.activeElement && document.activeElement.blur();"
                                     "window.__cancelSpace = %1; %2")
                          .arg(cancelSpace ? "true" : "false",
                               focus.isEmpty() ? QString() : QStringLiteral("document.getElementById('%1').focus()").arg(focus)));
    // The page step is 85% of innerHeight but never below 120 px: with innerHeight 600, round(510)
    // gives 510.
    const int step = std::max(120, qRound(evaluateNow(page, "innerHeight").toInt() * 0.85));
    const int expected = scrolled < 0 ? step : scrolled;

    QTest::keyClick(input(), Qt::Key(key));
    // Exactly one keydown must reach the window listener.
    QTRY_COMPARE_WITH_TIMEOUT(evaluateNow(page, "window.__keys.length").toInt(), 1, 5000);
    // Only the scrolling rows wait for the target; the others check straight after the pause.
    if (expected > 0)
        QTRY_COMPARE_WITH_TIMEOUT(evaluateNow(page, "Math.round(scrollY)").toInt(), expected, 5000);
    // Smooth scrolling has had time to move, if it were going to.
    QTest::qWait(600);
    // After the pause the scroll must equal the target exactly, so no second scroll has been
    // added.
    QCOMPARE(evaluateNow(page, "Math.round(scrollY)").toInt(), expected);
    QCOMPARE(evaluateNow(page, "JSON.stringify(window.__keys)").toString(),
             QString::fromUtf8(QJsonDocument(QJsonArray{keyText}).toJson(QJsonDocument::Compact)));
    // Only the Space-in-a-field row types anything: one space.
    QCOMPARE(evaluateNow(page, "document.getElementById('field').value").toString(), fieldText);
    if (focus == QLatin1String("full"))
        QCOMPARE(evaluateNow(page, "window.__pressed === true").toBool(), true);
}

void ContextMenuPageTest::escapeLeavesPlayerFullscreen() {
    QWebEnginePage *page = open();
    QVERIFY(page);
    // A video.js-style player in its own (window-filling) fullscreen: the
    // document itself has no fullscreen element.
    evaluateNow(page, "window.__exits = 0; window.__inFullscreen = true;"
                      "window.videojs = { getPlayers: () => ({ idle: { isFullscreen: () => false,"
                      "  exitFullscreen: () => { window.__exits += 100; } },"
                      " lesson: { isFullscreen: () => window.__inFullscreen,"
                      "  exitFullscreen: () => { window.__exits++; window.__inFullscreen = false; } } }) };"
                      "document.activeElement && document.activeElement.blur();");
    QTest::keyClick(input(), Qt::Key_Escape);
    QTRY_COMPARE_WITH_TIMEOUT(evaluateNow(page, "window.__exits").toInt(), 1, 5000);
    // With no player in fullscreen, a second Escape exits nothing, yet both Escapes still reach
    // the page.
    QTest::keyClick(input(), Qt::Key_Escape);
    QTest::qWait(300);
    QCOMPARE(evaluateNow(page, "window.__exits").toInt(), 1);
    QCOMPARE(evaluateNow(page, "JSON.stringify(window.__keys)").toString(), QString("[\"Escape\",\"Escape\"]"));
}

// Element fullscreen entered by a real click: "f" reaches the fullscreen
// element once, and Escape leaves the fullscreen.
void ContextMenuPageTest::fAndMInVideoFullscreen() {
    QWebEnginePage *page = open();
    QVERIFY(page);
    evaluateNow(page, "window.__playerKeys = [];"
                      "document.getElementById('player').addEventListener('keydown', e => window.__playerKeys.push(e.key))");
    const QJsonObject button = jsonOf(page, "document.getElementById('full').getBoundingClientRect()");
    // A real click just inside the button, because the browser lets requestFullscreen work only
    // from a user gesture.
    QTest::mouseClick(input(), Qt::LeftButton, {},
                      QPoint(qRound(button["x"].toDouble() + 5), qRound(button["y"].toDouble() + 5)));
    // Both views must agree: the HomePage state reports video fullscreen, and the document's
    // fullscreen element is the player.
    QTRY_VERIFY_WITH_TIMEOUT(m_home->state()->isVideoFullscreen(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(evaluateNow(page, "document.fullscreenElement && document.fullscreenElement.id").toString() == "player", 5000);
    // A tabIndex makes the div focusable, so the keys are sent to it.
    evaluateNow(page, "document.getElementById('player').tabIndex = 0; document.getElementById('player').focus()");
    QTest::keyClick(input(), Qt::Key_F);
    QTest::keyClick(input(), Qt::Key_M);
    QTRY_COMPARE_WITH_TIMEOUT(evaluateNow(page, "JSON.stringify(window.__playerKeys)").toString(),
                              QString("[\"f\",\"m\"]"), 5000);
    QTest::keyClick(input(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!m_home->state()->isVideoFullscreen(), 5000);
    QVERIFY(evaluateNow(page, "document.fullscreenElement === null").toBool());
    // The player also receives the Escape that ended the fullscreen.
    QCOMPARE(evaluateNow(page, "JSON.stringify(window.__playerKeys)").toString(), QString("[\"f\",\"m\",\"Escape\"]"));
}

// A click on "about" opens the home page's about dialog, once; the page's
// call is answered when it closes.
void ContextMenuPageTest::aboutOpensTheDialogOnce() {
    QWebEnginePage *page = open();
    QVERIFY(page);
    rightClick(QPoint(200, 200));
    QTRY_VERIFY_WITH_TIMEOUT(jsonOf(page, menuBox)["shown"].toBool(), 5000);
    QTest::mouseClick(input(), Qt::LeftButton, {}, itemCentre(page, "about"));
    // Visible QDialog children of the home page, gathered again on each call.
    const auto dialogs = [this] {
        QList<QDialog *> shown;
        for (QDialog *d : m_home->findChildren<QDialog *>())
            if (d->isVisible())
                shown.append(d);
        return shown;
    };
    QTRY_COMPARE_WITH_TIMEOUT(dialogs().size(), 1, 5000);
    // Asked again while it is open: answered, and still one dialog.
    evaluateNow(page, "window.__about = undefined; window.pexalBridge.callHandler('onAppContextMenuAction', 'about')"
                      ".then(v => window.__about = JSON.stringify(v), e => window.__about = 'rejected')");
    QTRY_COMPARE_WITH_TIMEOUT(evaluateNow(page, "String(window.__about)").toString(), QString("true"), 5000);
    QCOMPARE(dialogs().size(), 1);
    // Rejecting the dialog closes it; the count then falls to 0.
    dialogs().first()->reject();
    QTRY_COMPARE_WITH_TIMEOUT(dialogs().size(), 0, 5000);
}

int main(int argc, char **argv) {
    // Created before the QApplication and outlives it, so it is in place before the application
    // and its engine start.
    pexal::test::FreshEngineHome home;
    QApplication app(argc, argv);
    ContextMenuPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "context_menu_page_test.moc"
