// Runs the real Linux connectivity monitor, kernel backend only, and prints
// one line per report: "kinds: ethernet,vpn". The first line is the state at
// start. Ends when its standard input closes, so it never outlives the test
// that started it. Exit code 2: monitoring could not start.

#include "plugins/connectivity/connection_classification.h"
#include "plugins/connectivity/linux_connectivity_monitor.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {
void print(const QList<pexal::ConnectionKind> &kinds) {
    std::printf("kinds: %s\n", qPrintable(pexal::connectionKindNames(kinds).join(QLatin1Char(','))));
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    pexal::LinuxConnectivityMonitor monitor(std::nullopt);
    if (!monitor.start()) {
        std::printf("unavailable\n");
        return 2;
    }
    print(monitor.currentKinds());
    QObject::connect(&monitor, &pexal::ConnectivityMonitor::changed, &app, print);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}
