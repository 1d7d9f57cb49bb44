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

// Runs a promise-returning expression in the page and gives how it settled
// as JSON text: {"value": ...} or {"rejected": "..."}; "<timeout>" when it
// does not settle in time. An undefined value is written as the JavaScript
// expression `undefinedAs`.
inline QString awaitInPage(QWebEnginePage *page, const QString &expression, int timeoutMs = 30000,
                           const QString &undefinedAs = QStringLiteral("null")) {
    evaluateNow(page, QStringLiteral("window.__result = undefined; Promise.resolve(%1).then("
                                     "v => { window.__result = JSON.stringify({value: v === undefined ? %2 : v}); },"
                                     "e => { window.__result = JSON.stringify({rejected: String(e)}); });")
                          .arg(expression, undefinedAs));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const QVariant value = evaluateNow(page, QStringLiteral("window.__result"));
        if (value.typeId() == QMetaType::QString)
            return value.toString();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return QStringLiteral("<timeout>");
}

} // namespace pexal::test
