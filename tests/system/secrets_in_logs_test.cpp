// Secrets never reach the logs. A real Pexal session against a loopback page
// that navigates with a query and a fragment, and drives every downloads
// handler with a token and download URLs whose queries carry signatures,
// including ones that fail. Everything the client wrote (console and
// diagnostics, both on its standard streams, and any log file under its home)
// is then scanned for each recognisable value, and for the device identifier
// and the machine id it is derived from.

#include "demo/server/loopback_http_server.h"
#include "tests/system/pexal_run.h"

#include <QDirIterator>
#include <QFile>
#include <QUrlQuery>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;

namespace {

const QStringList plantedSecrets = {
    QStringLiteral("S3cr3tQueryValue71"),  QStringLiteral("S3cr3tFragment72"), QStringLiteral("S3cr3tToken73"),
    QStringLiteral("S3cr3tSignature74"),   QStringLiteral("S3cr3tSignature75"), QStringLiteral("S3cr3tSignature76"),
};

const QByteArray page = R"(<!doctype html><html><meta charset=utf-8><body><div id=root>lessons</div><script>
async function session() {
  for (let i = 0; i < 400 && !window.pexalBridge; ++i) await new Promise(r => setTimeout(r, 25));
  const bridge = window.pexalBridge;
  const call = (...args) => bridge.callHandler(...args).catch(e => String(e));
  const lesson = location.origin + '/lesson.mp3?sig=S3cr3tSignature74';
  await call('onDownloadEvent', {url: lesson, token: 'S3cr3tToken73'});
  await call('checkFileExists', lesson);
  await call('getFileContent', {url: lesson});
  await call('onDownloadEvent', {url: location.origin + '/missing.mp3?sig=S3cr3tSignature75', token: 'S3cr3tToken73'});
  await call('onDownloadEvent', {url: 'ftp://files.example/x.mp3?sig=S3cr3tSignature76', token: 'S3cr3tToken73'});
  await call('checkFileExists', 'not a url ?sig=S3cr3tSignature76');
  await call('removeDownloadedFile', lesson);
  await call('getFileContent', 'S3cr3tToken73');
  location.href = '/next?session=S3cr3tQueryValue71#S3cr3tFragment72';
}
if (location.pathname === '/') session();
</script></body></html>)";

QString machineId() {
    QFile file(QStringLiteral("/etc/machine-id"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed()) : QString();
}

// Log files the client may have written under its home (not the web
// engine's caches, which hold pages and their addresses by design).
QString logFiles(const QString &home) {
    QString text;
    QDirIterator files(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (!path.endsWith(QLatin1String(".log")) && !path.endsWith(QLatin1String(".txt")))
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

} // namespace

class SecretsInLogsTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void noSecretReachesTheLogs() {
        LoopbackHttpServer server;
        QVERIFY2(server.listen(PEXAL_TEST_PORT), qPrintable(server.errorString()));
        server.route("/", LoopbackResponse::ok(page));
        server.route("/next", LoopbackResponse::ok("<!doctype html><body><div id=root>next</div></body>"));
        server.route("/lesson.mp3", LoopbackResponse::ok(QByteArray(4096, 'a'), "audio/mpeg"));
        server.route("/missing.mp3", LoopbackResponse::status(404, "Not Found"));

        PexalRun run(QStringLiteral(LOOPBACK_ENV_LIB_DIR));
        const auto requested = [&server](const QByteArray &path) {
            for (const LoopbackRequest &request : server.requests())
                if (request.path() == path)
                    return true;
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(requested("/next"), qPrintable(run.log()), 90000);
        // The scenario ran as meant: the lesson was fetched, the failing download tried.
        QVERIFY(requested("/lesson.mp3"));
        QVERIFY(requested("/missing.mp3"));
        QTest::qWait(1500); // what the client logs about the last navigation

        QString deviceId;
        for (const LoopbackRequest &request : server.requests())
            if (deviceId.isEmpty())
                deviceId = QUrlQuery(QString::fromUtf8(request.query())).queryItemValue(QStringLiteral("device_id"));
        QVERIFY(!deviceId.isEmpty());

        QStringList secrets = plantedSecrets;
        secrets << deviceId;
        if (const QString id = machineId(); !id.isEmpty())
            secrets << id;
        const QString written = run.log() + logFiles(run.home());
        QVERIFY(!written.isEmpty());
        for (const QString &secret : std::as_const(secrets)) {
            const qsizetype at = written.indexOf(secret);
            QVERIFY2(at < 0, qPrintable(QStringLiteral("found a secret in: ") +
                                        written.mid(written.lastIndexOf(u'\n', at) + 1, 300)));
        }
    }
};

QTEST_GUILESS_MAIN(SecretsInLogsTest)
#include "secrets_in_logs_test.moc"
