#pragma once

// Runs a script in a real page and waits (bounded) for its result, for tests
// and benchmarks that drive Qt WebEngine from outside.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QVariant>
#include <QWebEnginePage>

#include <memory>
#include <optional>

namespace pexal::test {

inline QVariant evaluateNow(QWebEnginePage *page, const QString &script, int timeoutMs = 10000) {
    // Shared with the callback: the engine may still call it after we gave up
    // waiting, when the page goes away.
    auto out = std::make_shared<std::optional<QVariant>>();
    page->runJavaScript(script, [out](const QVariant &value) { *out = value; });
    QElapsedTimer timer;
    timer.start();
    while (!*out && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return out->value_or(QVariant());
}

} // namespace pexal::test
