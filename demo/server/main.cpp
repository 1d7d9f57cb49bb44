// pexal-demo-server: serves the demo web application on 127.0.0.1.

#include "demo/server/demo_identity_provider.h"
#include "demo/server/demo_site.h"
#include "demo/server/loopback_http_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <cstdio>

namespace {

int fail(const QString &message) {
    std::fprintf(stderr, "pexal-demo-server: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pexal-demo-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves the Pexal demo web application on loopback."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port on 127.0.0.1 (0: any free port)."),
                                        QStringLiteral("N"), QString::number(PEXAL_DEMO_DEFAULT_PORT));
    const QCommandLineOption rootOption(QStringLiteral("root"),
                                        QStringLiteral("Directory of the web application."),
                                        QStringLiteral("DIR"), QStringLiteral(PEXAL_DEMO_WEB_ROOT));
    const QCommandLineOption buildOption(QStringLiteral("build-number"),
                                         QStringLiteral("Build number published in /version.json."),
                                         QStringLiteral("N"), QStringLiteral("1"));
    parser.addOptions({portOption, rootOption, buildOption});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535)
        return fail(QStringLiteral("invalid port: %1").arg(parser.value(portOption)));
    const int buildNumber = parser.value(buildOption).toInt(&ok);
    if (!ok)
        return fail(QStringLiteral("invalid build number: %1").arg(parser.value(buildOption)));
    const QString root = parser.value(rootOption);
    if (!QDir(root).exists())
        return fail(QStringLiteral("web application directory not found: %1").arg(root));

    pexal::LoopbackHttpServer server;
    pexal::installDemoSite(server, {root, QStringLiteral(PEXAL_DEMO_FONTS_DIR), buildNumber});
    // Plays Google's accounts for the native sign-in (builds made with PEXAL_DEMO_SIGN_IN).
    pexal::DemoIdentityProvider identityProvider(server);
    if (!server.listen(quint16(port)))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(server.errorString()));

    std::printf("pexal-demo-server listening on http://127.0.0.1:%u\n", unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
