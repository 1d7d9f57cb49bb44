/*
 * Supplies the Linux answers about the device: the machine id as raw identifier, the pretty host
 * name from /etc/machine-info or else the plain host name, and the product name as OS version.
 */
#include "plugins/device_info/linux_device_info.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

namespace pexal {

namespace {
// systemd keeps the user-chosen "pretty" name in /etc/machine-info.
QString prettyHostName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression line(QStringLiteral(R"(^\s*PRETTY_HOSTNAME\s*=\s*(.*)$)"));
    while (!file.atEnd()) {
        // Each line is trimmed before matching, so indentation and line endings do not matter.
        const auto match = line.match(QString::fromUtf8(file.readLine()).trimmed());
        if (!match.hasMatch())
            continue;
        QString value = match.captured(1).trimmed();
        // Quotes are stripped only when they match at both ends: "Office PC" in double quotes
        // becomes Office PC, while a lone quote stays.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        // The first matching line wins, even with an empty value, which then falls back to the
        // host name.
        return value;
    }
    return {};
}
} // namespace

QCoro::Task<Expected<QString>> LinuxDeviceInfo::rawIdentifier() {
    const QByteArray id = QSysInfo::machineUniqueId();
    if (id.isEmpty())
        co_return fail(QStringLiteral("The machine has no readable machine id"));
    co_return QString::fromLatin1(id);
}

QCoro::Task<Expected<QString>> LinuxDeviceInfo::computerName() {
    const QString pretty = prettyHostName();
    // An empty or missing pretty name falls back to the kernel host name.
    co_return pretty.isEmpty() ? hostName() : pretty;
}

QString LinuxDeviceInfo::hostName() { return QSysInfo::machineHostName(); }

QString LinuxDeviceInfo::osVersion() { return QSysInfo::prettyProductName(); }

} // namespace pexal
