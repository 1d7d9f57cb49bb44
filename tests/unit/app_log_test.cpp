#include "app/common/app_log.h"
#include "app/common/debug_console.h"
#include "app/common/startup_diagnostics.h"
#include "pexal/build_config.h"
#include "runtime/async.h"
#include "tests/support/log_capture.h"

#include <QLoggingCategory>
#include <QTest>
#include <QThread>

#include <memory>

using namespace pexal;

namespace {
Q_LOGGING_CATEGORY(engineCategory, "qt.webenginecontext")
}

class TestAppLog final : public QObject {
    Q_OBJECT

private Q_SLOTS:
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
        development.error(QStringLiteral("failed"), QStringLiteral("boom"), QStringLiteral("at f()"));
        QCOMPARE(capture.lines(), QStringList{QStringLiteral("[ERROR] failed | boom | at f()")});
    }

    // The shared instance follows this build's configuration.
    // Qt's own messages, from any thread, arrive as one console line each in
    // the sink the application's lines go to.
    void qtMessagesReachTheConsoleSink() {
        test::LogCapture log;
        const QtMessageHandler previous = installQtMessageRouting();
        qWarning("engine says %s", "hello");
        qCWarning(engineCategory, "two\nlines");
        const std::unique_ptr<QThread> worker(QThread::create([] { qWarning("from a worker"); }));
        worker->start();
        worker->wait();
        qInstallMessageHandler(previous);
        QCOMPARE(log.lines(), QStringList({QStringLiteral("Qt warning: engine says hello"),
                                           QStringLiteral("Qt warning [qt.webenginecontext]: two\\nlines")}));
        QTRY_COMPARE(log.lines().size(), 3); // handed to this thread
        QCOMPARE(log.lines().last(), QStringLiteral("Qt warning: from a worker"));
    }

    // Texts from outside (a request, a page, a message) reach log lines; the
    // writer escapes their control characters, whatever channel wrote them,
    // and leaves every other character (Persian joiners included) alone.
    void controlCharactersAreEscaped_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("written");
        const auto units = [](std::initializer_list<char16_t> list) {
            QString text;
            for (char16_t unit : list)
                text += QChar(unit);
            return text;
        };
        QTest::newRow("NUL") << QStringLiteral("GET") + units({0}) + QStringLiteral("x") << "GET\\u0000x";
        QTest::newRow("terminal escape") << units({0x1b}) + QStringLiteral("[2Jgone") << "\\u001b[2Jgone";
        QTest::newRow("bell, backspace, tab") << units({7, 8, 9}) << "\\u0007\\u0008\\u0009";
        QTest::newRow("line break") << QStringLiteral("one\ntwo") << "one\\u000atwo";
        QTest::newRow("DEL and C1 controls") << units({0x7f, 0x85, 0x9b}) << "\\u007f\\u0085\\u009b";
        QTest::newRow("line and paragraph separators") << units({0x2028, 0x2029}) << "\\u2028\\u2029";
        const QString persian = QStringLiteral("می") + units({0x200c}) + QStringLiteral("خواهم ") + units({0x200f}) +
                                QStringLiteral("پکسال 😀");
        QTest::newRow("Persian with a joiner and a mark") << persian << persian;
    }
    void controlCharactersAreEscaped() {
        QFETCH(QString, text);
        QFETCH(QString, written);
        test::LogCapture log;
        writeConsoleLine(QStringLiteral("Google Auth: ") + text);
        StartupDiagnostics::log(QStringLiteral("Listener: ") + text, text);
        QCOMPARE(log.lines().size(), 2);
        QCOMPARE(log.lines().at(0), QStringLiteral("Google Auth: ") + written);
        // The diagnostics line keeps its own rule for CR and LF (one space).
        const QString diagnosticsText = QString(written).replace(QLatin1String("\\u000a"), QLatin1String(" "));
        QCOMPARE(log.messages().at(1), QStringLiteral("Listener: ") + diagnosticsText + QStringLiteral(" | ") +
                                           diagnosticsText);
    }

    // The runtime's and the platform services' lines carry their category,
    // so a logging rule silences them and nothing else.
    void categoryLinesFollowLoggingRules() {
        test::LogCapture log;
        const QtMessageHandler previous = installQtMessageRouting();
        reportAsyncFailure(QStringLiteral("late reply"));
        QLoggingCategory::setFilterRules(QStringLiteral("pexal.runtime.warning=false"));
        reportAsyncFailure(QStringLiteral("silenced"));
        qWarning("still shown");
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
        QCOMPARE(&appLogger(), &appLogger());
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "app_log_test.moc"
