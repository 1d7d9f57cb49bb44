#pragma once

#include <QWebEnginePage>

#include <functional>

namespace pexal {

// The home page's engine page: forwards the engine's navigation decisions and
// console messages, which Qt only offers as virtual functions.
class HomeWebPage final : public QWebEnginePage {
    Q_OBJECT
public:
    using NavigationHook = std::function<bool(const QUrl &url, NavigationType type, bool isMainFrame)>;
    using ConsoleHook = std::function<void(JavaScriptConsoleMessageLevel level, const QString &message)>;

    explicit HomeWebPage(QWebEngineProfile *profile, QObject *parent = nullptr);

    void setNavigationHook(NavigationHook hook) { m_navigationHook = std::move(hook); }
    void setConsoleHook(ConsoleHook hook) { m_consoleHook = std::move(hook); }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber,
                                  const QString &sourceId) override;

private:
    NavigationHook m_navigationHook;
    ConsoleHook m_consoleHook;
};

} // namespace pexal
