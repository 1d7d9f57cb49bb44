// Pexal: the desktop host. Owns the process and the main window, registers the
// platform services and starts App inside the window.

#include "app/common/startup_diagnostics.h"
#include "app/common/timing.h"
#include "app/main/app_main.h"
#include "app/ui/components/lesson_scheme_handler.h"
#include "host/main_window.h"
#include "host/single_instance.h"
#include "plugins/register_plugins.h"
#include "runtime/async.h"
#include "runtime/binary_messenger.h"
#include "runtime/pexal_application.h"
#include "runtime/platform_services.h"
#include "runtime/startup_trace.h"

#include <optional>

namespace {

// The link the program was started with (the desktop entry passes it as the
// one argument); options are left to Qt and the web engine, but for
// --downloads, the desktop entry's action that opens the downloads window.
std::optional<QString> linkFromArguments(const QStringList &arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (!arguments.at(i).startsWith(u'-'))
            return arguments.at(i);
    return std::nullopt;
}

bool downloadsFromArguments(const QStringList &arguments) {
    return arguments.contains(QString(pexal::SingleInstance::downloadsMessage));
}

} // namespace

int main(int argc, char **argv) {
    pexal::startupTraceMark("main");
    pexal::prepareWebEngineProcess();
    pexal::registerLessonUrlScheme();
    QCoreApplication::setOrganizationName(QStringLiteral("Pexal"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("pexal.ir"));
    QCoreApplication::setApplicationName(QStringLiteral("Pexal"));
    pexal::PexalApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("pexal"));
    pexal::startupTraceMark("application");

    const pexal::Timing &timing = pexal::Timing::product();
    const std::optional<QString> link = linkFromArguments(QCoreApplication::arguments());
    const bool wantsDownloads = downloadsFromArguments(QCoreApplication::arguments());
    const QString socketPath = pexal::SingleInstance::defaultSocketPath();
    const std::optional<QString> message =
        wantsDownloads ? std::optional<QString>(QString(pexal::SingleInstance::downloadsMessage)) : link;
    switch (pexal::SingleInstance::handOver(socketPath, message, timing)) {
    case pexal::SingleInstance::HandOver::Delivered:
        return 0;
    case pexal::SingleInstance::HandOver::Refused:
        pexal::StartupDiagnostics::log(QStringLiteral("The running instance refused the link."));
        return 2;
    case pexal::SingleInstance::HandOver::Unreachable:
        pexal::StartupDiagnostics::log(QStringLiteral("The running instance did not answer; starting another."));
        break;
    case pexal::SingleInstance::HandOver::OtherUser:
        pexal::StartupDiagnostics::log(QStringLiteral("The instance socket belongs to another user; starting anew."));
        break;
    case pexal::SingleInstance::HandOver::NoInstance:
        break;
    }

    const pexal::BinaryMessenger::Pair ends = pexal::BinaryMessenger::createPair();
    auto &registry = pexal::services();
    registry.hostMessenger = ends.host;
    registry.appMessenger = ends.app;

    auto window = std::make_shared<pexal::MainWindow>(ends.host);
    window->setInitialLink(link);
    registry.rootView = window;
    pexal::registerPlatformServices(registry);
    pexal::startupTraceMark("services-registered");

    pexal::SingleInstance instance(timing.instanceHandOverLimit);
    if (instance.listen(socketPath)) {
        QObject::connect(&instance, &pexal::SingleInstance::activated, window.get(),
                         &pexal::MainWindow::openHandedOverLink);
        QObject::connect(&instance, &pexal::SingleInstance::downloadsRequested, window.get(),
                         &pexal::MainWindow::openDownloads);
    } else
        pexal::StartupDiagnostics::log(QStringLiteral("Links from later launches will not reach this window."),
                                       instance.errorString());

    // Closing the window ends the program, after App has stopped its media
    // session and finished its downloads' database writes.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(window.get(), &pexal::MainWindow::closed, &app, [timing] {
        pexal::runDetached([](pexal::Timing limits) -> QCoro::Task<> {
            co_await pexal::appShutdown(limits);
            QCoreApplication::quit();
        }(timing));
    });

    window->show();
    if (wantsDownloads)
        window->openDownloads();
    pexal::startupTraceMark("window-shown");
    pexal::runDetached(pexal::appMain());
    const int code = app.exec();
    // App's screens go first, while the services they stop and flush exist.
    window->dropRootWidget();
    registry.clear();
    return code;
}
