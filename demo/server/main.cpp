// pexal-demo-server: serves the demo web application on 127.0.0.1.

#include "demo/server/demo_identity_provider.h"
#include "demo/server/demo_site.h"
#include "demo/server/loopback_authority.h"
#include "demo/server/loopback_http_server.h"
#include "demo/server/push_stand_in.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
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
    const QCommandLineOption pushPortOption(QStringLiteral("push-port"),
                                            QStringLiteral("Port of the push service stand-in (TLS)."),
                                            QStringLiteral("N"), QString::number(PEXAL_DEMO_PUSH_DEFAULT_PORT));
    const QCommandLineOption pushDirOption(QStringLiteral("push-dir"),
                                           QStringLiteral("Directory of the stand-in's certificate authority."),
                                           QStringLiteral("DIR"), QStringLiteral(PEXAL_DEMO_PUSH_DEFAULT_DIR));
    parser.addOptions({portOption, rootOption, buildOption, pushPortOption, pushDirOption});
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
    // Plays Google's accounts for the native sign-in (builds made with PEXAL_DEMO).
    pexal::DemoIdentityProvider identityProvider(server);
    // Stands in for the push service (builds made with PEXAL_DEMO), and
    // lets the page send a message with a link through it.
    pexal::PushStandIn push;
    const uint pushPort = parser.value(pushPortOption).toUInt(&ok);
    if (!ok || pushPort > 65535)
        return fail(QStringLiteral("invalid push port: %1").arg(parser.value(pushPortOption)));
    QDir().mkpath(parser.value(pushDirOption));
    const pexal::LoopbackAuthority authority =
        pexal::makeLoopbackAuthority(parser.value(pushDirOption), QStringLiteral("push"), true);
    if (!authority.isValid())
        return fail(QStringLiteral("push stand-in certificates: %1").arg(authority.error));
    if (!push.start(&server, authority.serverCertificate, authority.serverKey, quint16(pushPort)))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1 for push connections").arg(pushPort));
    int sent = 0;
    server.route("/push/send", [&push, &sent](const pexal::LoopbackRequest &request) {
        if (request.method != "POST")
            return pexal::LoopbackResponse::status(405, "Method Not Allowed");
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        pexal::push::DataMessage message;
        message.from = QStringLiteral("4242");
        message.category = QStringLiteral("ir.pexal.desktop");
        message.persistentId = QStringLiteral("0:demo%%1").arg(++sent);
        for (const char *key : {"url", "title", "body"}) {
            const QString value = body.value(QLatin1String(key)).toString();
            if (value.isEmpty())
                continue;
            const QString name = QLatin1String(key) == QLatin1String("url") ? QStringLiteral("url")
                                                                             : QStringLiteral("gcm.n.") + QLatin1String(key);
            message.appData.append({name, value});
        }
        const bool delivered = push.sendMessage(message);
        return pexal::LoopbackResponse::ok(delivered ? R"({"sent":true})" : R"({"sent":false})", "application/json");
    });
    if (!server.listen(quint16(port)))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(server.errorString()));

    std::printf("pexal-demo-server listening on http://127.0.0.1:%u\n", unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
