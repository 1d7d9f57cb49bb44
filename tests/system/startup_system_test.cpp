// The built Pexal end to end: start-up against a loopback server, and the
// failure screen when the packaged configuration lacks the address.

#include "demo/server/loopback_http_server.h"
#include "tests/system/pexal_run.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <optional>

using namespace pexal;
using namespace pexal::test;

namespace {

// Scans from `from` onward for the first line starting with `prefix` and returns its index or -1,
// so that a caller can chain calls and require each prefix to come after the previous match.
int indexOfPrefix(const QStringList &lines, const QString &prefix, int from) {
    for (int i = from; i < lines.size(); ++i)
        if (lines.at(i).startsWith(prefix))
            return i;
    return -1;
}

} // namespace

class StartupSystemTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Starts the binary against a loopback server on the test port, then checks the query
    // parameters of the first page request and the order of the start-up log lines.
    void startsAndOpensTheApplicationWithItsParameters() {
        LoopbackHttpServer server;
        QVERIFY2(server.listen(PEXAL_TEST_PORT), qPrintable(server.errorString()));
        server.route("/", LoopbackResponse::ok(
                              QByteArrayLiteral("<!doctype html><html dir=rtl><meta charset=utf-8><body>"
                                                "<div id=root><h1>درس‌ها</h1></div></body></html>")));
        PexalRun run(QStringLiteral(LOOPBACK_ENV_LIB_DIR));
        // The page's own request; the web build check asks for /version.json beside it.
        const auto pageRequest = [&server]() -> std::optional<LoopbackRequest> {
            // Returns the first request that is not /version.json, whatever its path, so the
            // comparison with / below catches a page loaded from the wrong address.
            for (const LoopbackRequest &r : server.requests())
                if (r.path() != "/version.json")
                    return r;
            return std::nullopt;
        };
        // Waits up to 60 s and prints the process log on failure, since the process must start and
        // its web engine must fetch the page first.
        QTRY_VERIFY2_WITH_TIMEOUT(pageRequest().has_value(), qPrintable(run.log()), 60000);
        const LoopbackRequest request = *pageRequest();
        QCOMPARE(request.path(), QByteArray("/"));

        // The seven parameters, in their order, with this machine's values.
        const QUrlQuery query(QString::fromUtf8(request.query()));
        // Keys are collected in query order, so the comparison below checks the order as well as
        // the set; a missing, extra or repeated key fails it.
        QStringList keys;
        for (const auto &item : query.queryItems())
            keys.append(item.first);
        QCOMPARE(keys, (QStringList{"app_version", "device_id", "device_name", "device_type", "platform", "os_name",
                                    "os_version"}));
        QCOMPARE(query.queryItemValue(QStringLiteral("device_type")), QStringLiteral("desktop"));
        QCOMPARE(query.queryItemValue(QStringLiteral("platform")), QStringLiteral("linux"));
        QCOMPARE(query.queryItemValue(QStringLiteral("os_name")), QStringLiteral("linux"));
        QVERIFY(query.queryItemValue(QStringLiteral("device_id")).startsWith(QStringLiteral("v2_")));
        QVERIFY(!query.queryItemValue(QStringLiteral("app_version")).isEmpty());

        // This is the last line in the expected order, so waiting for it first means every earlier
        // line is already in the log when messages() is read.
        QVERIFY2(run.waitForLine(QStringLiteral("WebView2 controller created."), 30000), qPrintable(run.log()));
        const QString appUrl = QStringLiteral("http://127.0.0.1:%1").arg(PEXAL_TEST_PORT);
        const QStringList order = {
            QStringLiteral("UI binding initialized."),
            QStringLiteral("Initializing audio service."),
            QStringLiteral("Audio service initiali"), // succeeded or failed; start-up goes on
            QStringLiteral("Initializing Firebase."),
            QStringLiteral("Firebase initiali"),
            QStringLiteral("Loading bundled environment configuration."),
            QStringLiteral("Environment configuration loaded for ") + appUrl + u'.',
            QStringLiteral("Starting root application."),
            QStringLiteral("Splash page rendered; loading startup metadata."),
            QStringLiteral("Loading device and package metadata."),
            QStringLiteral("Startup metadata ready for app version "),
            QStringLiteral("Home page initialized for ") + appUrl + u'.',
            QStringLiteral("WebView2 controller created."),
        };
        const QStringList lines = run.messages();
        // Each prefix is searched from just after the previous match; for example, with at at 5, a
        // prefix whose only match is at 3 is searched from 6, gets -1 and fails, and on the first
        // pass a missing prefix gives -1, which is not above -1.
        int at = -1;
        for (const QString &prefix : order) {
            const int next = indexOfPrefix(lines, prefix, at + 1);
            QVERIFY2(next > at, qPrintable(QStringLiteral("missing or out of order: ") + prefix + u'\n' + run.log()));
            at = next;
        }
        // No query value ever reaches the log.
        QVERIFY(!run.log().contains(query.queryItemValue(QStringLiteral("device_id"))));
    }

    // Runs the binary with a library directory whose packaged configuration lacks the address,
    // then checks that it keeps running but never starts the root application or sends a request.
    void missingAddressShowsTheFailureScreen() {
        LoopbackHttpServer server;
        QVERIFY2(server.listen(PEXAL_TEST_PORT), qPrintable(server.errorString()));
        PexalRun run(QStringLiteral(MISSING_KEY_ENV_LIB_DIR));
        QVERIFY2(run.waitForLine(QStringLiteral("Environment configuration failed."), 60000), qPrintable(run.log()));
        // The failure screen keeps the window open; the root application never starts.
        QTest::qWait(1500);
        QCOMPARE(run.process().state(), QProcess::Running);
        QVERIFY(!run.log().contains(QStringLiteral("Starting root application.")));
        QVERIFY(!run.log().contains(QStringLiteral("Environment configuration loaded for")));
        // Any request at all fails this, including the /version.json check.
        QVERIFY(server.requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(StartupSystemTest)
#include "startup_system_test.moc"
