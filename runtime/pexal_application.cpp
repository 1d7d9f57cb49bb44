#include "runtime/pexal_application.h"

#include "runtime/async.h"

#include <QDebug>

#include <exception>

namespace pexal {

namespace {
PexalApplication::FrameworkErrorHook &frameworkHook() {
    static PexalApplication::FrameworkErrorHook hook;
    return hook;
}
} // namespace

PexalApplication::PexalApplication(int &argc, char **argv) : QApplication(argc, argv) {}

void PexalApplication::setFrameworkErrorHook(FrameworkErrorHook hook) { frameworkHook() = std::move(hook); }

bool PexalApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const QString text = describeException(std::current_exception());
        // The framework's own way of presenting an error it caught.
        qWarning().noquote() << "Exception in event handler:" << text;
        if (const auto &hook = frameworkHook())
            hook(text, QString());
        return false;
    }
}

void prepareWebEngineProcess() {
    // Qt WebEngine needs shared OpenGL contexts set before QApplication exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace pexal
