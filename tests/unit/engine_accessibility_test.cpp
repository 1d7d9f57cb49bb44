// The web engine's accessibility switch follows the desktop's accessibility
// status: set before the engine starts, only when the status is on, and a
// status that turns on later is reported once.

#include "app/common/engine_accessibility.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QCoreApplication>
#include <QTest>

using namespace pexal;
using namespace std::chrono_literals;

namespace {
const QString restartLine = QStringLiteral("Desktop accessibility turned on after the web engine started");
const QString onLine = QStringLiteral("Desktop accessibility is on");
} // namespace

class EngineAccessibilityTest final : public QObject {
    Q_OBJECT

    std::shared_ptr<test::FakeAccessibilityStatus> m_status;

private Q_SLOTS:
    void init() {
        qunsetenv(engineAccessibilityVariable);
        m_status = std::make_shared<test::FakeAccessibilityStatus>();
    }
    void cleanup() { qunsetenv(engineAccessibilityVariable); }

    // Engines before Qt 6.6 turn the tree on for any value of the variable,
    // later ones for "1" only and by default: off must be unset before and
    // "0" after. A value the user chose is never replaced.
    void switchValue_data() {
        QTest::addColumn<bool>("desktopOn");
        QTest::addColumn<bool>("userSetIt");
        QTest::addColumn<bool>("engineDefaultsOn");
        QTest::addColumn<QByteArray>("expected"); // null: leave the variable alone
        QTest::newRow("on, older engine") << true << false << false << QByteArray("1");
        QTest::newRow("on, newer engine") << true << false << true << QByteArray("1");
        QTest::newRow("off, older engine") << false << false << false << QByteArray();
        QTest::newRow("off, newer engine") << false << false << true << QByteArray("0");
        QTest::newRow("on, the user's value") << true << true << false << QByteArray();
        QTest::newRow("off, the user's value") << false << true << true << QByteArray();
    }
    void switchValue() {
        QFETCH(bool, desktopOn);
        QFETCH(bool, userSetIt);
        QFETCH(bool, engineDefaultsOn);
        QFETCH(QByteArray, expected);
        const std::optional<QByteArray> value = engineAccessibilityValue(desktopOn, userSetIt, engineDefaultsOn);
        QCOMPARE(value.has_value(), !expected.isNull());
        if (value)
            QCOMPARE(*value, expected);
    }

    // This build's engine: on sets the variable, off leaves the engine off.
    void setBeforeTheEngineStartsOnlyWhenOn_data() {
        QTest::addColumn<std::optional<bool>>("status");
        QTest::addColumn<bool>("engineAccessible");
        QTest::newRow("on") << std::optional<bool>(true) << true;
        QTest::newRow("off") << std::optional<bool>(false) << false;
        QTest::newRow("no answer yet") << std::optional<bool>() << false;
    }
    void setBeforeTheEngineStartsOnlyWhenOn() {
        QFETCH(std::optional<bool>, status);
        QFETCH(bool, engineAccessible);
        m_status->on = status;
        test::LogCapture log;
        EngineAccessibility engine;
        engine.follow(m_status);
        engine.applyBeforeEngineStart();
        QCOMPARE(engine.engineAccessible(), engineAccessible);
        const QByteArray value = qgetenv(engineAccessibilityVariable);
        if (engineAccessible)
            QCOMPARE(value, QByteArray("1"));
        else
            QVERIFY(engineAccessibilityDefaultsOn() ? value == "0" : !qEnvironmentVariableIsSet(engineAccessibilityVariable));
        QCOMPARE(log.contains(onLine), engineAccessible);
    }

    // The engine reads its switch once: the status turning on later is
    // logged once with what the user must do, and a later call changes nothing.
    void turningOnAfterTheStartIsReportedOnce() {
        m_status->on = false;
        test::LogCapture log;
        EngineAccessibility engine;
        engine.follow(m_status);
        m_status->answer(false);
        engine.applyBeforeEngineStart();
        m_status->answer(true);
        m_status->answer(false);
        m_status->answer(true);
        QCOMPARE(log.messages().filter(restartLine).size(), 1);
        QVERIFY(log.contains(QStringLiteral("restart Pexal")));
        engine.applyBeforeEngineStart();
        QVERIFY(!engine.engineAccessible());
        QVERIFY(!log.contains(onLine));
    }

    // Turning on before the engine starts needs no restart; neither does a
    // status that was on from the start.
    void turningOnBeforeTheStartNeedsNoRestart() {
        test::LogCapture log;
        EngineAccessibility engine;
        engine.follow(m_status);
        m_status->answer(true);
        engine.applyBeforeEngineStart();
        m_status->answer(false);
        m_status->answer(true);
        QVERIFY(engine.engineAccessible());
        QVERIFY(!log.contains(restartLine));
    }

    // The engine's start waits for the desktop's answer, at most its limit.
    void waitsForTheAnswerAtMostItsLimit_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("the desktop answers") << true;
        QTest::newRow("no answer") << false;
    }
    void waitsForTheAnswerAtMostItsLimit() {
        QFETCH(bool, answers);
        test::ManualScheduler clock;
        EngineAccessibility engine;
        engine.follow(m_status);
        bool done = false;
        auto waiting = [](EngineAccessibility *e, test::ManualScheduler *c, bool *d) -> QCoro::Task<> {
            co_await e->waitForAnswer(500ms, *c);
            *d = true;
        }(&engine, &clock, &done);
        clock.advance(499ms);
        QCoreApplication::processEvents();
        QVERIFY(!done);
        if (answers)
            m_status->answer(true);
        else
            clock.advance(1ms);
        // The waiting frame resumes from the event loop.
        QTRY_VERIFY(done);
    }

    void answeredStatusIsNotWaitedFor() {
        m_status->on = false;
        test::ManualScheduler clock;
        EngineAccessibility engine;
        engine.follow(m_status);
        bool done = false;
        auto waiting = [](EngineAccessibility *e, test::ManualScheduler *c, bool *d) -> QCoro::Task<> {
            co_await e->waitForAnswer(500ms, *c);
            *d = true;
        }(&engine, &clock, &done);
        QVERIFY(done);
        QCOMPARE(clock.pending(), 0);
    }
};

QTEST_GUILESS_MAIN(EngineAccessibilityTest)
#include "engine_accessibility_test.moc"
