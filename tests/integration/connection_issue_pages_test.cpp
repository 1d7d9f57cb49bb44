/*
 * Tests the connection-issue overlay: which error page each set of inputs selects, and its title,
 * message, details, action button and lessons link. Also covered are the disabled busy retry, the
 * panel's shadow while sliding, and the slide-in on each showing. The `Issue` fixture builds the
 * overlay with counting actions, and `inputsFor` maps each page to the smallest inputs that
 * produce it.
 */
#include "app/ui/components/home_connection_issue.h"
#include "app/ui/components/webview_error_page.h"
#include "app/ui/theme/app_theme.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

using namespace pexal;
using namespace std::chrono_literals;

namespace {

// Compared against the label's plain text, so the blank line and the two leading spaces must match
// what the widget shows exactly.
const QString offlineMessage =
    QStringLiteral("ارتباط شما با اینترنت قطع است و دسترسی به برخی امکانات پکسال محدود شده. لطفاً اتصال خود را بررسی کنید."
                   "\n\n  همچنین یادآور میشویم که پخش درسهای دانلودشده، همواره بدون مصرف اینترنت انجام میشود.");

// The text a label shows, as plain text (the message is rich text).
QString shownText(const QLabel *label) {
    // Non-rich formats are compared as they are; only rich text needs converting.
    if (label->textFormat() != Qt::RichText)
        return label->text();
    QTextDocument document;
    // Parsing the HTML drops markup and entities, so the comparison sees only the visible text.
    document.setHtml(label->text());
    return document.toPlainText();
}

// The actions capture `this`, so an Issue must stay where it was built: a copy or move would leave
// the lambdas counting into the old object.
struct Issue {
    // With the default 0ms slide, the page is already in place when shown, so geometry checks need
    // not wait for an animation.
    explicit Issue(const ConnectionIssueInputs &inputs, std::chrono::milliseconds slide = 0ms)
        : widget(lightTheme(), slide) {
        // Positional: continue offline, continue with the VPN, retry, then open the lessons; each
        // counter records how often its action ran.
        widget.setActions({[this] { ++continuedOffline; }, [this] { ++continuedVpn; }, [this] { ++retried; },
                           [this] { ++lessonsOpened; }});
        widget.resize(800, 600);
        // Inputs are set before show, so the first page shown is already the chosen one.
        widget.setInputs(inputs);
        widget.show();
    }
    WebViewErrorPage *page() const { return widget.issuePage(); }
    template<typename T>
    T *child(const char *name) const {
        return widget.findChild<T *>(QLatin1String(name));
    }
    // Every page names its single action button the same way, so one lookup serves all pages.
    QPushButton *button() const { return child<QPushButton>("webview-error-action"); }

    HomeConnectionIssue widget;
    int continuedOffline = 0;
    int continuedVpn = 0;
    int retried = 0;
    int lessonsOpened = 0;
};

// Sets only what selects the wanted page; everything else keeps its default.
ConnectionIssueInputs inputsFor(ConnectionIssuePage page) {
    ConnectionIssueInputs in;
    switch (page) {
    case ConnectionIssuePage::Offline: in.isOffline = true; break;
    case ConnectionIssuePage::GraphicsUnsupported:
        in.errorDescription = QStringLiteral("Windows WebView graphics context is not supported.");
        in.graphicsUnsupported = true;
        break;
    case ConnectionIssuePage::PageNotLoaded:
        in.errorDescription = QStringLiteral("net::ERR_CONNECTION_REFUSED");
        in.isVpnActive = true; // the error wins over the VPN notice
        break;
    case ConnectionIssuePage::Vpn: in.isVpnActive = true; break;
    // Default inputs report no issue.
    case ConnectionIssuePage::None: break;
    }
    return in;
}

} // namespace

// Lets the enum travel through QTest data columns and QFETCH.
Q_DECLARE_METATYPE(ConnectionIssuePage)

class TestConnectionIssuePages final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Right-to-left layout, to match the right-to-left text on the pages.
    void initTestCase() { QApplication::setLayoutDirection(Qt::RightToLeft); }

    void pages_data() {
        QTest::addColumn<ConnectionIssuePage>("page");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("button"); // empty: no button
        QTest::addColumn<QString>("details"); // empty: no details box
        QTest::addColumn<bool>("fillsPage");
        using P = ConnectionIssuePage;
        // Offline is the only row here that does not fill the page; it shows as a panel instead,
        // which the shadow test relies on.
        QTest::newRow("offline") << P::Offline << "اتصال اینترنت برقرار نیست" << offlineMessage << "ادامه" << ""
                                 << false;
        QTest::newRow("graphics unsupported")
            << P::GraphicsUnsupported << "این دستگاه از اجرای پکسال پشتیبانی نمیکند"
            << "محیط گرافیکی موردنیاز WebView2 در این دستگاه یا محیط فعلی ویندوز قابل ایجاد نیست؛ بنابراین امکان "
               "استفاده از پکسال وجود ندارد. لطفاً ویندوز و درایور کارت گرافیک را بهروزرسانی کنید یا از دستگاه "
               "دیگری استفاده کنید."
            << "" << "" << true;
        QTest::newRow("page not loaded")
            << P::PageNotLoaded << "صفحه بارگذاری نشد"
            << "در ارتباط با سرور مشکلی پیش آمده است. اتصال اینترنت یا VPN خود را بررسی کنید و دوباره تلاش کنید."
            << "تلاش دوباره" << "net::ERR_CONNECTION_REFUSED" << true;
        QTest::newRow("VPN on")
            << P::Vpn << "VPN روشن است"
            << "ممکن است به دلیل استفاده از VPN، سرعت کاهش یابد یا بعضی بخشها درست کار نکنند. برای تجربه بهتر "
               "میتوانید آن را خاموش کنید، یا در صورت تمایل همینطور ادامه دهید."
            << "ادامه" << "" << true;
    }
    void pages() {
        QFETCH(ConnectionIssuePage, page);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, button);
        QFETCH(QString, details);
        QFETCH(bool, fillsPage);
        Issue issue(inputsFor(page));
        QVERIFY(QTest::qWaitForWindowExposed(&issue.widget));

        QCOMPARE(issue.widget.currentPage(), page);
        QVERIFY(issue.page() && issue.page()->isVisible());
        QCOMPARE(issue.page()->objectName(), QStringLiteral("webview-error-page"));
        // The page covers the whole overlay even when its content does not fill the page.
        QCOMPARE(issue.page()->geometry(), issue.widget.rect()); // covers the whole overlay
        QCOMPARE(issue.child<QLabel>("webview-error-title")->text(), title);
        QCOMPARE(shownText(issue.child<QLabel>("webview-error-body")), message);
        // The icon's badge is drawn above the title (it is no widget: only
        // decoration, hidden from assistive technologies).
        const QLabel *titleLabel = issue.child<QLabel>("webview-error-title");
        // Reaches 24 + 44 = 68 pixels above the title's top centre, mapped into page coordinates:
        // for a 400-pixel-wide title, that is (200, -68) relative to the title.
        const QPoint badgeCentre = titleLabel->mapTo(issue.page(), QPoint(titleLabel->width() / 2, -24 - 44));
        const QImage picture = issue.page()->grab().toImage();
        // The grabbed image is in device pixels, so the point is scaled: at ratio 2, (200, 100)
        // becomes (400, 200). Any colour other than the surface means the badge was drawn there.
        QVERIFY(picture.pixelColor(badgeCentre * picture.devicePixelRatio()) != lightTheme().surface);
        QCOMPARE(issue.page()->content().fillsPage, fillsPage);
        // Content is capped at 420 pixels wide even in the 800-pixel overlay.
        QVERIFY(issue.child<QWidget>("webview-error-content")->width() <= 420);

        auto *detailsText = issue.child<QLabel>("webview-error-message");
        // An empty expected value means the details label must be hidden.
        QCOMPARE(detailsText->isVisible(), !details.isEmpty());
        if (!details.isEmpty())
            QCOMPARE(detailsText->text(), details);

        QCOMPARE(issue.button()->isVisible(), !button.isEmpty());
        if (!button.isEmpty()) {
            QCOMPARE(issue.button()->text(), button);
            QVERIFY(issue.button()->isEnabled());
            // The 48-pixel pill with room around it for its focus ring.
            QCOMPARE(issue.button()->height(), 48 + 2 * 4);
        }
    }

    void buttonsRunTheirActions_data() {
        QTest::addColumn<ConnectionIssuePage>("page");
        QTest::addColumn<int>("continuedOffline");
        QTest::addColumn<int>("continuedVpn");
        QTest::addColumn<int>("retried");
        QTest::newRow("offline: continue") << ConnectionIssuePage::Offline << 1 << 0 << 0;
        QTest::newRow("VPN: continue") << ConnectionIssuePage::Vpn << 0 << 1 << 0;
        QTest::newRow("not loaded: retry") << ConnectionIssuePage::PageNotLoaded << 0 << 0 << 1;
    }
    void buttonsRunTheirActions() {
        QFETCH(ConnectionIssuePage, page);
        QFETCH(int, continuedOffline);
        QFETCH(int, continuedVpn);
        QFETCH(int, retried);
        Issue issue(inputsFor(page));
        QVERIFY(QTest::qWaitForWindowExposed(&issue.widget));
        // One click must fire only the action that belongs to this page, leaving the other
        // counters at zero.
        QTest::mouseClick(issue.button(), Qt::LeftButton);
        QCOMPARE(issue.continuedOffline, continuedOffline);
        QCOMPARE(issue.continuedVpn, continuedVpn);
        QCOMPARE(issue.retried, retried);
    }

    // The link to the downloaded lessons: under the offline and
    // page-not-loaded pages' button, and only while a lesson is stored.
    void lessonsLinkUnderTheButton_data() {
        QTest::addColumn<ConnectionIssuePage>("page");
        QTest::addColumn<bool>("offered");
        QTest::newRow("offline") << ConnectionIssuePage::Offline << true;
        QTest::newRow("page not loaded") << ConnectionIssuePage::PageNotLoaded << true;
        QTest::newRow("VPN on") << ConnectionIssuePage::Vpn << false;
        QTest::newRow("graphics unsupported") << ConnectionIssuePage::GraphicsUnsupported << false;
    }
    void lessonsLinkUnderTheButton() {
        QFETCH(ConnectionIssuePage, page);
        QFETCH(bool, offered);
        Issue issue(inputsFor(page));
        QVERIFY(QTest::qWaitForWindowExposed(&issue.widget));
        auto *link = issue.child<QPushButton>("webview-lessons-link");
        QVERIFY(link);
        // Hidden until lessons are known to be stored.
        QVERIFY(!link->isVisible());
        // Changing availability after showing takes effect immediately, without new inputs.
        issue.widget.setLessonsAvailable(true);
        QCOMPARE(link->isVisible(), offered);
        if (!offered)
            return;
        QCOMPARE(link->text(), QStringLiteral("درس‌های دانلودشده"));
        QVERIFY(link->isFlat());
        // Both offered pages show a button, and the link must lie wholly below it.
        if (issue.button()->isVisible())
            QVERIFY(link->geometry().top() > issue.button()->geometry().bottom());
        QTest::mouseClick(link, Qt::LeftButton);
        QCOMPARE(issue.lessonsOpened, 1);
        // Clicking the link must not also fire the button's action.
        QCOMPARE(issue.continuedOffline + issue.retried, 0);
        // The last lesson removed: the link goes.
        issue.widget.setLessonsAvailable(false);
        QVERIFY(!link->isVisible());
    }

    void busyRetryShowsProgressAndCannotBePressed() {
        ConnectionIssueInputs in = inputsFor(ConnectionIssuePage::PageNotLoaded);
        // The retrying flag turns the action button into a busy indicator.
        in.isRetrying = true;
        Issue issue(in);
        QVERIFY(QTest::qWaitForWindowExposed(&issue.widget));
        QCOMPARE(issue.button()->text(), QStringLiteral("در حال بررسی..."));
        QVERIFY(!issue.button()->isEnabled());
        QVERIFY(!issue.button()->icon().isNull());
        // The click lands on a disabled button, so the retry action does not run.
        QTest::mouseClick(issue.button(), Qt::LeftButton);
        QCOMPARE(issue.retried, 0);
        // The details stay while the retry runs.
        QCOMPARE(issue.child<QLabel>("webview-error-message")->text(), *in.errorDescription);

        in.isRetrying = false;
        // New inputs on the same widget refresh the page in place.
        issue.widget.setInputs(in);
        QCOMPARE(issue.button()->text(), QStringLiteral("تلاش دوباره"));
        QVERIFY(issue.button()->isEnabled());
        QTest::mouseClick(issue.button(), Qt::LeftButton);
        QCOMPARE(issue.retried, 1);
    }

    void nothingToShow() {
        ConnectionIssueInputs in = inputsFor(ConnectionIssuePage::PageNotLoaded);
        in.isOffline = true;
        // With both set, the overlay shows no page, even though an error description is present.
        in.continuedAfterInternetError = true; // continued offline: not even the error
        Issue issue(in);
        QCOMPARE(issue.widget.currentPage(), ConnectionIssuePage::None);
        // issuePage is null when no page is shown.
        QVERIFY(!issue.page());
        // The page widget still exists under its name but stays hidden.
        QVERIFY(!issue.child<QWidget>("webview-error-page")->isVisible());
    }

    // While it slides, the offline panel casts its shadow on what lies above
    // it; a page that fills the overlay casts none.
    void panelShadowWhileSliding_data() {
        QTest::addColumn<ConnectionIssuePage>("page");
        QTest::addColumn<bool>("shadow");
        QTest::newRow("offline panel") << ConnectionIssuePage::Offline << true;
        QTest::newRow("vpn page") << ConnectionIssuePage::Vpn << false;
    }
    void panelShadowWhileSliding() {
        QFETCH(ConnectionIssuePage, page);
        QFETCH(bool, shadow);
        // A plain white backdrop makes any shadow measurable as darker pixels.
        QWidget backdrop;
        backdrop.setAutoFillBackground(true);
        QPalette white = backdrop.palette();
        white.setColor(QPalette::Window, Qt::white);
        backdrop.setPalette(white);
        backdrop.resize(800, 600);
        // A child of the backdrop, so grabbing the backdrop captures the overlay drawn over it.
        HomeConnectionIssue overlay(lightTheme(), 0ms, &backdrop);
        overlay.resize(backdrop.size());
        overlay.setInputs(inputsFor(page));
        backdrop.show();
        QVERIFY(QTest::qWaitForWindowExposed(&backdrop));
        // Part way up, as a frame of the slide leaves it.
        overlay.issuePage()->move(0, 300);
        const QImage frame = backdrop.grab().toImage();
        if (const QString dir = qEnvironmentVariable("PEXAL_SCREENSHOT_DIR"); !dir.isEmpty())
            frame.save(dir + QStringLiteral("/panel-sliding-") + QString::number(int(page)) + QStringLiteral(".png"));
        // Samples 4 pixels above the panel's top edge at y=300, and 100 pixels above it; a
        // lightness below 250 is read as shadow on white.
        const QColor nearEdge = frame.pixelColor(400, 296);
        const QColor farAbove = frame.pixelColor(400, 200);
        QCOMPARE(farAbove, QColor(Qt::white));
        QCOMPARE(nearEdge.lightness() < 250, shadow);
    }

    void pageSlidesInFromTheBottomEachTimeItIsShown() {
        // A 250ms slide, so the page starts below its place and can be seen moving.
        Issue issue(inputsFor(ConnectionIssuePage::Vpn), 250ms);
        QVERIFY(QTest::qWaitForWindowExposed(&issue.widget));
        WebViewErrorPage *page = issue.page();
        QVERIFY(page->y() > 0);
        // The 3-second limit leaves ample room for a 250ms animation on a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(page->y(), 0, 3000);

        // Hiding and showing again must restart the slide from below.
        issue.widget.hide();
        issue.widget.show();
        QVERIFY(page->y() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(page->y(), 0, 3000);

        // Switching pages while shown updates in place, without sliding again.
        issue.widget.setInputs(inputsFor(ConnectionIssuePage::PageNotLoaded));
        QCOMPARE(page->y(), 0);
        QCOMPARE(issue.child<QLabel>("webview-error-title")->text(), QStringLiteral("صفحه بارگذاری نشد"));
    }
};

QTEST_MAIN(TestConnectionIssuePages)
#include "connection_issue_pages_test.moc"
