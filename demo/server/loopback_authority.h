#pragma once

// Certificate authorities made on the spot with the openssl tool: a CA and a
// server certificate for 127.0.0.1 signed by it, so loopback TLS (tests, the
// demo's push stand-in) is verified for real against an authority only those
// builds trust.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

namespace pexal {

struct LoopbackAuthority {
    QSslCertificate authority;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    QString authorityFile;
    QString error;
    // Requires no recorded error and all three objects loaded; a certificate or key that failed to
    // parse leaves a null object, which makes the result invalid even with an empty error.
    bool isValid() const { return error.isEmpty() && !authority.isNull() && !serverCertificate.isNull() && !serverKey.isNull(); }
};

// Blocks for up to 30 seconds; a timeout, crash or non-zero exit writes the subcommand, such as
// "req", and the tool's stderr into error and returns false.
inline bool runOpenssl(const QStringList &arguments, QString *error) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.value(0), QString::fromLocal8Bit(openssl.readAllStandardError()));
        return false;
    }
    return true;
}

// Writes the files under `directory` with `name` as prefix; reuses the files
// already there when `reuse` is set.
inline LoopbackAuthority makeLoopbackAuthority(const QString &directory, const QString &name, bool reuse = false) {
    LoopbackAuthority out;
    const QDir dir(directory);
    const QString caKey = dir.filePath(name + QStringLiteral("-ca.key"));
    const QString caPem = dir.filePath(name + QStringLiteral("-ca.pem"));
    const QString serverKey = dir.filePath(name + QStringLiteral("-server.key"));
    const QString serverCsr = dir.filePath(name + QStringLiteral("-server.csr"));
    const QString serverPem = dir.filePath(name + QStringLiteral("-server.pem"));
    const QString extensions = dir.filePath(name + QStringLiteral("-server.ext"));
    // Takes the first certificate of each PEM file and parses the key file as an EC key; a missing
    // or unreadable file leaves a null object for isValid to catch.
    auto load = [&] {
        out.authority = QSslCertificate::fromPath(caPem).value(0);
        out.serverCertificate = QSslCertificate::fromPath(serverPem).value(0);
        QFile keyFile(serverKey);
        if (keyFile.open(QIODevice::ReadOnly))
            out.serverKey = QSslKey(keyFile.readAll(), QSsl::Ec);
        out.authorityFile = caPem;
    };
    // Any missing file or invalid load falls through to full regeneration, which overwrites every
    // file.
    if (reuse && QFile::exists(caPem) && QFile::exists(serverPem) && QFile::exists(serverKey)) {
        load();
        if (out.isValid())
            return out;
    }
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)) {
        out.error = QStringLiteral("cannot write ") + extensions;
        return out;
    }
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ext.close();
    // Shared by both key-making steps: a new EC key on the P-256 curve, written without a
    // passphrase so it can be read back without one.
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    if (!runOpenssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                        QStringList{QStringLiteral("-keyout"), caKey, QStringLiteral("-out"), caPem,
                                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                    QStringLiteral("/CN=") + name + QStringLiteral(" test authority"),
                                    QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                    QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                    &out.error) ||
        !runOpenssl(QStringList{QStringLiteral("req")} + ec +
                        QStringList{QStringLiteral("-keyout"), serverKey, QStringLiteral("-out"), serverCsr,
                                    QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                    &out.error) ||
        !runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), serverCsr,
                     QStringLiteral("-CA"), caPem, QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"),
                     QStringLiteral("-out"), serverPem, QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), extensions},
                    &out.error))
        return out;
    // The files can still fail to parse after openssl succeeds; the fallback message ensures an
    // invalid result always carries an error.
    load();
    if (!out.isValid() && out.error.isEmpty())
        out.error = QStringLiteral("generated certificates could not be read");
    return out;
}

} // namespace pexal
