// The page's requests for the location and the camera in the real engine:
// the home page asks the user in its own dialog, which names the resource and
// the site; a refusal reaches the page at once, an allowance grants it, and
// the answer holds for the next request without asking again.

#include "app/ui/components/permission_dialog.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/platform_services.h"
#include "tests/support/engine_test_home.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/home_page_fixture.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;

namespace {

HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

// Each ask settles as "granted" or "denied". A location request that is
// refused fails with PERMISSION_DENIED at once; one that is allowed looks for
// a position this machine does not have and gives up after its own timeout.
const QString askLocation = QStringLiteral(
    "new Promise(done => navigator.geolocation.getCurrentPosition(() => done('granted'),"
    " e => done(e.code === e.PERMISSION_DENIED ? 'denied' : 'granted'), {timeout: %1}))");
const QString askCamera = QStringLiteral(
    "navigator.mediaDevices.getUserMedia({video: true}).then(s => { s.getTracks().forEach(t => t.stop());"
    " return 'granted'; }, e => e.name === 'NotAllowedError' ? 'denied' : e.name)");

// Starts `ask` in the page without waiting; its answer lands in window.__asked.
void startAsking(QWebEnginePage *page, const QString &ask) {
    evaluateNow(page, QStringLiteral("window.__asked = undefined; (%1).then(v => { window.__asked = v; });").arg(ask));
}

QString askedAnswer(QWebEnginePage *page) { return evaluateNow(page, QStringLiteral("window.__asked")).toString(); }

} // namespace

class PermissionPromptTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        services().clear();
        QVERIFY(m_support.emplace().isValid());
        services().paths = std::make_shared<FakePaths>(m_support->path());
    }
    void cleanup() {
        services().clear();
        m_support.reset();
    }

    void userDecides_data() {
        QTest::addColumn<QString>("ask");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("allow");
        // A refused location must not wait for the timeout: a minute here.
        QTest::newRow("location refused") << askLocation.arg(60000) << "اجازهٔ دسترسی به موقعیت مکانی" << false;
        QTest::newRow("location allowed") << askLocation.arg(500) << "اجازهٔ دسترسی به موقعیت مکانی" << true;
        QTest::newRow("camera refused") << askCamera << "اجازهٔ دسترسی به دوربین" << false;
        QTest::newRow("camera allowed") << askCamera << "اجازهٔ دسترسی به دوربین" << true;
    }
    void userDecides() {
        QFETCH(QString, ask);
        QFETCH(QString, title);
        QFETCH(bool, allow);
        // A server of its own per row: a new site, which nobody has answered for.
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("/app", LoopbackResponse::ok("<!doctype html><html dir=rtl><meta charset=utf-8><body>"
                                                  "<h1>درس‌ها</h1></body></html>"));
        OpenedHomePage opened = openHomePage(inputs(), server.url("/app").toString(), showsAppPage);
        QVERIFY(opened.page);
        LogCapture log;

        startAsking(opened.page, ask);
        QTRY_VERIFY_WITH_TIMEOUT(opened.home->findChild<PermissionDialog *>(), 10000);
        auto *dialog = opened.home->findChild<PermissionDialog *>();
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), title);
        const QString site = QStringLiteral("127.0.0.1:%1").arg(server.url("/").port());
        QVERIFY2(dialog->question().contains(site), qPrintable(dialog->question()));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("permissionQuestion"))->text(), dialog->question());
        QCOMPARE(dialog->layoutDirection(), Qt::RightToLeft);
        // The page is still waiting: nothing was granted behind the user's back.
        QVERIFY(evaluateNow(opened.page, QStringLiteral("window.__asked === undefined")).toBool());

        if (const QByteArray dir = qgetenv("PEXAL_SCREENSHOT_DIR"); !dir.isEmpty() && allow) {
            QTest::qWait(500);
            QProcess::execute(QStringLiteral("import"),
                              {QStringLiteral("-window"), QStringLiteral("root"),
                               QString::fromLocal8Bit(dir) + "/permission-" + QTest::currentDataTag() + ".png"});
        }
        QTest::mouseClick(dialog->findChild<QPushButton *>(allow ? QStringLiteral("permissionAllow")
                                                                 : QStringLiteral("permissionDeny")),
                          Qt::LeftButton);
        const QString answer = allow ? QStringLiteral("granted") : QStringLiteral("denied");
        QTRY_COMPARE_WITH_TIMEOUT(askedAnswer(opened.page), answer, 10000);
        QCOMPARE(log.messages().filter(QStringLiteral("Permission for")).size(), allow ? 0 : 1);

        // Asked again: the same answer, without another question.
        startAsking(opened.page, ask);
        QTRY_COMPARE_WITH_TIMEOUT(askedAnswer(opened.page), answer, 10000);
        QVERIFY(!opened.home->findChild<PermissionDialog *>());
    }

private:
    std::optional<QTemporaryDir> m_support;
};

int main(int argc, char **argv) {
    pexal::test::FreshEngineHome home;
    // A test machine has no camera; the engine's stand-in device lets it ask.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --use-fake-device-for-media-stream");
    QApplication app(argc, argv);
    PermissionPromptTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "permission_prompt_test.moc"
