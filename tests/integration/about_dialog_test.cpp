// The about dialog opened over the real home page by the host's "showAbout":
// one dialog at a time, the version with its build number, the website link
// handed to the system browser, and the host's answer once it has closed.

#include "app/ui/components/app_about_dialog.h"
#include "app/ui/pages/home/host_channel.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "pexal/build_config.h"
#include "runtime/binary_messenger.h"
#include "runtime/method_channel.h"
#include "runtime/platform_services.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace pexal;
using pexal::test::CoroResult;
using pexal::test::FakeUrlOpener;

namespace {

} // namespace

// Each test sets its own services, and cleanup clears them, so the fakes never leak from one test
// into the next.
class AboutDialogTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_server.listen());
        // The home page loads this one right-to-left page from the loopback server, which listens
        // for the whole test case.
        m_server.route("/", LoopbackResponse::ok("<!doctype html><html dir=rtl><meta charset=utf-8><body>"
                                                 "<h1>درس‌ها</h1></body></html>"));
    }
    void cleanup() { services().clear(); }

    void hostOpensOneAboutDialog() {
        services().packageInfo = std::make_shared<test::FakePackageInfo>();
        auto browser = std::make_shared<FakeUrlOpener>();
        services().urlOpener = browser;
        // The host end drives the app through `host`, the way the native host would call
        // "showAbout".
        const auto ends = BinaryMessenger::createPair();
        services().hostMessenger = ends.host;
        services().appMessenger = ends.app;
        MethodChannel host(hostChannelName(), ends.host);

        HomePage home({QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
                       QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")},
                      m_server.url("/").toString(QUrl::StripTrailingSlash));
        home.resize(900, 640);
        home.show();
        QVERIFY(QTest::qWaitForWindowExposed(&home));

        std::optional<MethodResult> firstAnswer;
        // The first request is left running as a task: its answer only arrives once the dialog
        // closes, so `firstAnswer` stays empty until then.
        const auto askFirst = [&]() -> QCoro::Task<> { firstAnswer = co_await host.invokeMethod(QStringLiteral("showAbout")); };
        auto first = askFirst();
        // Polled, because the dialog opens asynchronously after the channel message reaches the
        // page.
        QTRY_VERIFY(home.findChild<AppAboutDialog *>() && home.findChild<AppAboutDialog *>()->isVisible());
        auto *dialog = home.findChild<AppAboutDialog *>();
        // The visible label must show exactly the text the dialog reports as its version.
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("aboutVersion"))->text(), dialog->versionText());
        QVERIFY(dialog->versionText().endsWith(QLatin1String("2.3.4 (56)")));

        // A second request while it is open answers at once and opens nothing.
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            const MethodResult second = co_await host.invokeMethod(QStringLiteral("showAbout"));
            CO_COMPARE(second.value(), QVariant(true));
            co_return std::nullopt;
        }());
        // The second request answered at once, and there is still only one dialog.
        QCOMPARE(home.findChildren<AppAboutDialog *>().size(), 1);
        // The first request is still waiting, which shows that its answer is tied to the dialog
        // closing and not to opening it.
        QVERIFY(!firstAnswer);

        // Screenshots are taken only when the variable names a directory; the external import
        // command captures the whole root window.
        if (const QByteArray dir = qgetenv("PEXAL_SCREENSHOT_DIR"); !dir.isEmpty()) {
            // The half-second wait gives the dialog time to paint before the capture.
            QTest::qWait(500);
            QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                         QString::fromLocal8Bit(dir) + "/about-dialog.png"});
        }

        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("aboutWebsite")), Qt::LeftButton);
        // Exactly one URL reached the fake browser: the build's website address.
        QCOMPARE(browser->opened, QList<QUrl>{QUrl(QString::fromUtf8(build::websiteUrl))});
        // Rejecting closes the dialog the way dismissing it would, which releases the first
        // request's answer.
        dialog->reject();
        QTRY_VERIFY(firstAnswer.has_value());
        QCOMPARE(firstAnswer->value(), QVariant(true));
        // Once closed, the page state no longer counts the dialog as open.
        QVERIFY(!home.state()->aboutDialogOpen());
    }

private:
    LoopbackHttpServer m_server;
};

QTEST_MAIN(AboutDialogTest)
#include "about_dialog_test.moc"
