#pragma once

// Helpers for tests of coroutines: QVERIFY cannot be used inside a coroutine,
// so these report a failure through co_return and the test body checks it.

#include <QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTest>

#include <chrono>
#include <optional>

namespace pexal::test {

// A coroutine test returns this: empty on success, the failure text otherwise.
using CoroResult = std::optional<QString>;

#define CO_VERIFY(cond)                                                                                    \
    do {                                                                                                   \
        if (!(cond))                                                                                       \
            co_return QStringLiteral("%1:%2: %3").arg(QString::fromUtf8(__FILE__)).arg(__LINE__).arg(#cond); \
    } while (false)

#define CO_COMPARE(actual, expected)                                                                      \
    do {                                                                                                   \
        const auto a_ = (actual);                                                                          \
        const auto e_ = (expected);                                                                        \
        if (!(a_ == e_))                                                                                   \
            co_return QStringLiteral("%1:%2: %3 != %4\n  actual:   %5\n  expected: %6")                    \
                .arg(QString::fromUtf8(__FILE__))                                                          \
                .arg(__LINE__)                                                                             \
                .arg(#actual, #expected, QTest::toString(a_), QTest::toString(e_));                        \
    } while (false)

// Runs a coroutine on the test's event loop until it finishes or the bound
// passes. Returns the coroutine's result, or a time-out failure.
template<typename Task>
CoroResult runCoroutine(Task task, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    bool finished = false;
    CoroResult result;
    auto wrapper = [](Task inner, bool *done, CoroResult *out) -> QCoro::Task<> {
        *out = co_await std::move(inner);
        *done = true;
    }(std::move(task), &finished, &result);
    QElapsedTimer timer;
    timer.start();
    while (!finished && timer.elapsed() < bound.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    if (!finished)
        return QStringLiteral("coroutine did not finish within %1 ms").arg(bound.count());
    return result;
}

#define RUN_CORO(...)                                                                                      \
    do {                                                                                                   \
        const auto failure_ = ::pexal::test::runCoroutine(__VA_ARGS__);                                     \
        if (failure_)                                                                                      \
            QFAIL(qPrintable(*failure_));                                                                  \
    } while (false)

} // namespace pexal::test
