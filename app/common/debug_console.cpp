#include "app/common/debug_console.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <cstdio>

namespace pexal {

namespace {
std::function<void(const QString &)> &consoleSink() {
    static std::function<void(const QString &)> sink;
    return sink;
}
} // namespace

void writeConsoleLine(const QString &line) {
    if (const auto &sink = consoleSink()) {
        sink(line);
        return;
    }
    // One write per line, so lines from one thread never interleave.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void setConsoleSink(std::function<void(const QString &)> sink) { consoleSink() = std::move(sink); }

QString qtMessageLine(QtMsgType type, const char *category, const QString &message) {
    QString level;
    switch (type) {
    case QtDebugMsg: level = QStringLiteral("debug"); break;
    case QtInfoMsg: level = QStringLiteral("info"); break;
    case QtWarningMsg: level = QStringLiteral("warning"); break;
    case QtCriticalMsg: level = QStringLiteral("critical"); break;
    case QtFatalMsg: level = QStringLiteral("fatal"); break;
    }
    QString line = QStringLiteral("Qt ") + level;
    if (category && qstrcmp(category, "default") != 0)
        line += QStringLiteral(" [") + QString::fromUtf8(category) + u']';
    QString text = message;
    text.replace(u'\r', QLatin1String("\\r")).replace(u'\n', QLatin1String("\\n"));
    return line + QStringLiteral(": ") + text;
}

namespace {

void routeQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    QString line = qtMessageLine(type, context.category, message);
    QCoreApplication *application = QCoreApplication::instance();
    if (type == QtFatalMsg || !application || QThread::currentThread() == application->thread()) {
        writeConsoleLine(line);
    } else {
        // The sink belongs to the main thread.
        QMetaObject::invokeMethod(
            application, [line = std::move(line)] { writeConsoleLine(line); }, Qt::QueuedConnection);
    }
}

} // namespace

QtMessageHandler installQtMessageRouting() { return qInstallMessageHandler(routeQtMessage); }

} // namespace pexal
