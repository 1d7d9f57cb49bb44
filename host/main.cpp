// Pexal: the desktop host. Owns the process and the main window, registers the
// platform services and starts App inside the window.

#include "app/main/app_main.h"
#include "host/main_window.h"
#include "plugins/register_plugins.h"
#include "runtime/async.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"

int main(int argc, char **argv) {
    pexal::prepareWebEngineProcess();
    QCoreApplication::setOrganizationName(QStringLiteral("Pexal"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("pexal.ir"));
    QCoreApplication::setApplicationName(QStringLiteral("Pexal"));
    pexal::PexalApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("pexal"));

    auto window = std::make_shared<pexal::MainWindow>();
    auto &registry = pexal::services();
    registry.rootView = window;
    pexal::registerPlatformServices(registry);

    window->show();
    pexal::runDetached(pexal::appMain());
    const int code = app.exec();
    registry.clear();
    return code;
}
