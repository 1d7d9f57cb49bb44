#include "runtime/pexal_application.h"

#include "runtime/async.h"
#include "runtime/log_categories.h"

#include <QDir>
#include <QFileInfo>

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
        qCWarning(lcRuntime).noquote() << "Exception in event handler:" << text;
        if (const auto &hook = frameworkHook())
            hook(text, QString());
        return false;
    }
}

namespace {

bool hasGraphicsHardware() {
    if (qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") != 0)
        return false;
    // A GPU the user's session can reach shows as a DRM render node, or as
    // the device of NVIDIA's own driver.
    if (!QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty())
        return true;
    return QFileInfo::exists(QStringLiteral("/dev/nvidia0"));
}

} // namespace

void prepareWebEngineProcess() {
    // Without a GPU, OpenGL is Mesa's software rasteriser, which compiles
    // every shader with LLVM on the UI thread: the web view's first frames
    // then cost hundreds of milliseconds. Qt Quick's software renderer draws
    // the engine's (then software-composited) frames directly. A renderer the
    // user chose is kept.
    const bool chosen = qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
    if (!chosen && !hasGraphicsHardware()) {
        qputenv("QT_QUICK_BACKEND", "software");
        // Nothing of ours draws with OpenGL then, yet the X11 platform plugin
        // would still load Mesa's GLX and, through it, LLVM for the software
        // rasteriser: some 30 MiB of one idle process. An integration the
        // user chose is kept.
        if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
            qputenv("QT_XCB_GL_INTEGRATION", "none");
    }
    // With OpenGL, Qt WebEngine needs shared contexts set before QApplication
    // exists; the software renderer has no contexts to share.
    if (qgetenv("QT_QUICK_BACKEND") != "software")
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine would put a second MPRIS player of its own on the session
    // bus for the page's <audio>/<video>; the media session service is the
    // one player of this window. Qt adds its own disabled features to ours.
    // A second --disable-features would replace the first: extend the one
    // that is there.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const QByteArray feature = "HardwareMediaKeyHandling";
    const QByteArray disable = "--disable-features=";
    if (!flags.contains(feature)) {
        const qsizetype at = flags.indexOf(disable);
        if (at >= 0) {
            flags.insert(at + disable.size(), feature + ',');
        } else {
            if (!flags.isEmpty())
                flags += ' ';
            flags += disable + feature;
        }
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
}

} // namespace pexal
