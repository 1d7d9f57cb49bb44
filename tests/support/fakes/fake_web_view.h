#pragma once

// The one fake of WebViewController: records what the page state asks of the
// web view, answers scripts as the test sets, and calls the registered bridge
// handlers the way the page bridge does.

#include "app/ui/pages/home/web_view_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonArray>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace pexal::test {

class FakeWebView final : public WebViewController {
public:
    // What the view shows and can do.
    QUrl current;
    bool canBack = false;
    // What it was asked.
    QList<QUrl> loads;
    int reloads = 0;
    int backs = 0;
    int focuses = 0;
    int clears = 0;
    QStringList scripts; // evaluated, with or without waiting, in order
    QStringList handlerNames;
    QHash<QString, BridgeHandler> handlers;
    // How it answers: every evaluation gives `evaluationResult` unless
    // `answer` is set, which then decides per script.
    QVariant evaluationResult = QStringLiteral("ok");
    std::function<QVariant(const QString &script)> answer;
    bool throwOnEvaluate = false; // "the page is gone"
    bool failLoads = false;       // loads and reloads throw
    bool failClearing = false;    // clearCachesAndWait throws
    bool loadsNavigate = false;   // a load makes its URL the current one at once

    void loadUrl(const QUrl &url) override {
        if (failLoads)
            throw std::runtime_error("the view refused the URL");
        loads.append(url);
        if (loadsNavigate)
            current = url;
    }
    void reload() override {
        if (failLoads)
            throw std::runtime_error("the view refused the reload");
        ++reloads;
    }
    void goBack() override { ++backs; }
    bool canGoBack() const override { return canBack; }
    QUrl currentUrl() const override { return current; }
    QCoro::Task<QVariant> evaluate(QString script) override {
        scripts.append(script);
        if (throwOnEvaluate)
            throw std::runtime_error("the page is gone");
        QVariant result = answer ? answer(script) : evaluationResult;
        co_return result;
    }
    void evaluateWithoutWaiting(const QString &script) override { scripts.append(script); }
    void clearCaches() override { ++clears; }
    QCoro::Task<> clearCachesAndWait(std::chrono::milliseconds) override {
        if (failClearing)
            throw std::runtime_error("the cache directory is read-only");
        ++clears;
        co_return;
    }
    void focus() override { ++focuses; }
    void registerBridgeHandler(const QString &name, BridgeHandler handler) override {
        handlerNames.append(name);
        handlers.insert(name, std::move(handler));
    }

    // Calls the handler registered under `name` as the page bridge does, and
    // runs the event loop until it has answered (bounded). Gives the answer;
    // nothing when the call was rejected (its text in `failure`) or did not
    // answer in time. A name without a handler answers null.
    std::optional<QJsonValue> call(const QString &name, QJsonArray arguments, QString *failure = nullptr,
                                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto found = handlers.constFind(name);
        if (found == handlers.constEnd())
            return QJsonValue();
        bool done = false;
        std::optional<QJsonValue> answer;
        auto calling = [](BridgeHandler handler, QJsonArray args, bool *finished, std::optional<QJsonValue> *out,
                          QString *error) -> QCoro::Task<> {
            try {
                auto task = handler(std::move(args));
                Expected<QJsonValue> answer = co_await std::move(task);
                if (answer)
                    out->emplace(std::move(answer).value());
                else if (error)
                    *error = answer.error();
            } catch (const std::exception &e) {
                if (error)
                    *error = QString::fromUtf8(e.what());
            }
            *finished = true;
        }(found.value(), std::move(arguments), &done, &answer, failure);
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < bound.count())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        if (!done && failure)
            *failure = QStringLiteral("no answer within %1 ms").arg(bound.count());
        return answer;
    }
};

} // namespace pexal::test
