#pragma once

#include <QApplication>

#include <functional>

namespace pexal {

// The process's QApplication. Exceptions thrown by event handlers would
// otherwise end the process; here they go to the framework error hook.
class PexalApplication final : public QApplication {
    Q_OBJECT
public:
    using FrameworkErrorHook = std::function<void(const QString &error, const QString &stackTrace)>;

    PexalApplication(int &argc, char **argv);

    static void setFrameworkErrorHook(FrameworkErrorHook hook);
    bool notify(QObject *receiver, QEvent *event) override;
};

// Applies the process-wide settings every Qt WebEngine process of ours needs;
// call before the QApplication is created.
void prepareWebEngineProcess();

} // namespace pexal
