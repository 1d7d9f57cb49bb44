/*
 * Checks the application logger and the routing of Qt's own messages into the console sink. Each
 * level gets a bracketed prefix, and a logger built with developmentOnly(false) prints nothing. An
 * error's extra parts are joined onto a single line. The shared appLogger() follows
 * build::developmentBuild. Each case collects console lines through test::LogCapture for as long
 * as the capture lives. Cases that install the Qt routing put the previous handler back before
 * comparing, so later cases get Qt's usual handling.
 */
#include "app/common/app_log.h"
#include "app/common/debug_console.h"
#include "pexal/build_config.h"
#include "runtime/async.h"
#include "tests/support/log_capture.h"

#include <QLoggingCategory>
#include <QTest>
#include <QThread>

#include <memory>

using namespace pexal;

namespace {
// A category with a dotted name, so the routed line can be checked to carry that name in square
// brackets after the level.
Q_LOGGING_CATEGORY(engineCategory, "qt.webenginecontext")
}

class TestAppLog final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The level is stored as an int column and cast back to LogLevel in the test, because QTest
    // columns need a registered type; each row expects exactly one line.
    void levelsMapToPrefixes_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("line");
        QTest::newRow("debug") << int(LogLevel::Debug) << "[DEBUG] msg";
        QTest::newRow("info") << int(LogLevel::Info) << "[INFO] msg";
        QTest::newRow("warning") << int(LogLevel::Warning) << "[WARNING] msg";
        QTest::newRow("error") << int(LogLevel::Error) << "[ERROR] msg";
    }

    void levelsMapToPrefixes() {
        QFETCH(int, level);
        QFETCH(QString, line);
        test::LogCapture capture;
        const AppLogger development(AppLogger::developmentOnly(true), writeConsoleLine);
        development.log(static_cast<LogLevel>(level), QStringLiteral("msg"));
        QCOMPARE(capture.lines(), QStringList{line});
    }

    // Every entry point, including error with its two extra parts, stays silent when the
    // development flag is false.
    void releaseConfigurationPrintsNothing() {
        test::LogCapture capture;
        const AppLogger release(AppLogger::developmentOnly(false), writeConsoleLine);
        release.debug(QStringLiteral("d"));
        release.info(QStringLiteral("i"));
        release.warning(QStringLiteral("w"));
        release.error(QStringLiteral("e"), QStringLiteral("boom"), QStringLiteral("stack"));
        QVERIFY(capture.lines().isEmpty());
    }

    void errorAndStackFollowTheMessage() {
        test::LogCapture capture;
        const AppLogger development(AppLogger::developmentOnly(true), writeConsoleLine);
        // Message, error and stack are joined in that order with " | " into one console line
        // rather than three.
        development.error(QStringLiteral("failed"), QStringLiteral("boom"), QStringLiteral("at f()"));
        QCOMPARE(capture.lines(), QStringList{QStringLiteral("[ERROR] failed | boom | at f()")});
    }

    // The shared instance follows this build's configuration.
    // Qt's own messages, from any thread, arrive as one console line each in
    // the sink the application's lines go to.
    void qtMessagesReachTheConsoleSink() {
        test::LogCapture log;
        // The returned handler is reinstalled before the comparisons, so the routing does not leak
        // into later cases.
        const QtMessageHandler previous = installQtMessageRouting();
        qWarning("engine says %s", "hello");
        // The newline is expected as the two characters backslash and n, which keeps one Qt
        // message on one console line.
        qCWarning(engineCategory, "two\nlines");
        const std::unique_ptr<QThread> worker(QThread::create([] { qWarning("from a worker"); }));
        worker->start();
        worker->wait();
        qInstallMessageHandler(previous);
        // Only the two main-thread messages are present here; the worker's message has not yet
        // been delivered to this thread's sink.
        QCOMPARE(log.lines(), QStringList({QStringLiteral("Qt warning: engine says hello"),
                                           QStringLiteral("Qt warning [qt.webenginecontext]: two\\nlines")}));
        // QTRY_COMPARE spins the event loop until the worker's queued line arrives.
        QTRY_COMPARE(log.lines().size(), 3); // handed to this thread
        QCOMPARE(log.lines().last(), QStringLiteral("Qt warning: from a worker"));
    }

    // The runtime's and the platform services' lines carry their category,
    // so a logging rule silences them and nothing else.
    void categoryLinesFollowLoggingRules() {
        test::LogCapture log;
        const QtMessageHandler previous = installQtMessageRouting();
        reportAsyncFailure(QStringLiteral("late reply"));
        // This rule disables warnings of the pexal.runtime category only; the uncategorised
        // qWarning below must still come through.
        QLoggingCategory::setFilterRules(QStringLiteral("pexal.runtime.warning=false"));
        reportAsyncFailure(QStringLiteral("silenced"));
        qWarning("still shown");
        // An empty rule set restores default filtering so the silencing does not carry into other
        // cases.
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous);
        QCOMPARE(log.lines(), QStringList({QStringLiteral("Qt warning [pexal.runtime]: Unhandled asynchronous error: late reply"),
                                           QStringLiteral("Qt warning: still shown")}));
    }

    void processLoggerFollowsTheBuild() {
        test::LogCapture capture;
        appLogger().info(QStringLiteral("probe"));
        if (build::developmentBuild)
            QCOMPARE(capture.lines(), QStringList{QStringLiteral("[INFO] probe")});
        else
            QVERIFY(capture.lines().isEmpty());
        // Both calls return the same address, so appLogger() hands out one instance for the whole
        // process.
        QCOMPARE(&appLogger(), &appLogger());
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "app_log_test.moc"
