// The process-wide renderer and engine settings made before the application
// exists: what is chosen on a machine without a GPU, and that whatever the
// user set in the environment is kept. LIBGL_ALWAYS_SOFTWARE stands for the
// missing GPU, as it does for Mesa.

#include "runtime/pexal_application.h"

#include <QTest>

namespace {

const char *const kVariables[] = {"LIBGL_ALWAYS_SOFTWARE", "QT_QUICK_BACKEND", "QSG_RHI_BACKEND",
                                  "QT_XCB_GL_INTEGRATION", "QTWEBENGINE_CHROMIUM_FLAGS"};

// "NAME=value" pairs; a variable not named is unset.
using Environment = QList<QByteArray>;

void applyEnvironment(const Environment &environment) {
    for (const char *name : kVariables)
        qunsetenv(name);
    for (const QByteArray &pair : environment) {
        const qsizetype equals = pair.indexOf('=');
        qputenv(pair.left(equals).constData(), pair.mid(equals + 1));
    }
}

Environment currentEnvironment() {
    Environment result;
    for (const char *name : kVariables)
        if (qEnvironmentVariableIsSet(name))
            result.append(QByteArray(name) + '=' + qgetenv(name));
    return result;
}

} // namespace

class RendererChoiceTest : public QObject {
    Q_OBJECT

private slots:
    void settingsForTheEnvironment_data() {
        QTest::addColumn<Environment>("before");
        QTest::addColumn<Environment>("after");
        const QByteArray noGpu = "LIBGL_ALWAYS_SOFTWARE=1";
        const QByteArray ownFlags = "QTWEBENGINE_CHROMIUM_FLAGS=--disable-features=HardwareMediaKeyHandling";
        // Neither Qt Quick nor the X11 plugin touch OpenGL without a GPU.
        QTest::newRow("no GPU") << Environment{noGpu}
                                << Environment{noGpu, "QT_QUICK_BACKEND=software", "QT_XCB_GL_INTEGRATION=none",
                                               ownFlags};
        QTest::newRow("Qt Quick renderer chosen")
            << Environment{noGpu, "QT_QUICK_BACKEND=opengl"} << Environment{noGpu, "QT_QUICK_BACKEND=opengl", ownFlags};
        QTest::newRow("graphics API chosen")
            << Environment{noGpu, "QSG_RHI_BACKEND=vulkan"} << Environment{noGpu, "QSG_RHI_BACKEND=vulkan", ownFlags};
        QTest::newRow("GL integration chosen")
            << Environment{noGpu, "QT_XCB_GL_INTEGRATION=xcb_egl"}
            << Environment{noGpu, "QT_QUICK_BACKEND=software", "QT_XCB_GL_INTEGRATION=xcb_egl", ownFlags};
        QTest::newRow("engine flags kept, features extended")
            << Environment{noGpu, "QT_QUICK_BACKEND=software",
                           "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --disable-features=WebUSB --lang=fa"}
            << Environment{noGpu, "QT_QUICK_BACKEND=software",
                           "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu "
                           "--disable-features=HardwareMediaKeyHandling,WebUSB --lang=fa"};
        QTest::newRow("feature already disabled")
            << Environment{noGpu, "QT_QUICK_BACKEND=software", ownFlags}
            << Environment{noGpu, "QT_QUICK_BACKEND=software", ownFlags};
    }
    void settingsForTheEnvironment() {
        QFETCH(Environment, before);
        QFETCH(Environment, after);
        applyEnvironment(before);
        pexal::prepareWebEngineProcess();
        QCOMPARE(currentEnvironment(), after);
        // Preparing twice (a test harness, a restarted engine) changes nothing more.
        pexal::prepareWebEngineProcess();
        QCOMPARE(currentEnvironment(), after);
    }
};

QTEST_APPLESS_MAIN(RendererChoiceTest)
#include "renderer_choice_test.moc"
