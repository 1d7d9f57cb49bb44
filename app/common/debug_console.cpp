/*
 * Gives the process one path for console lines. Text is escaped so it stays on one line, then goes
 * to a replaceable sink or, when none is set, to standard error in a single write. Qt's message
 * handler is replaced by one that turns each Qt message into such a line and sends it along this
 * path, queuing lines from other threads onto the application's thread.
 */
#include "app/common/debug_console.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace pexal {

namespace {
std::function<void(const QString &)> &consoleSink() {
    // Stays empty until setConsoleSink is called; empty means writeConsoleLine falls back to
    // standard error.
    static std::function<void(const QString &)> sink;
    return sink;
}

// Below 0x20 are the C0 controls, 0x7f–0x9f are DEL and the C1 controls, and 0x2028/0x2029 are the
// line and paragraph separators.
bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }
} // namespace

QString escapeControlCharacters(const QString &text) {
    // The common case of text with nothing to escape returns the input unchanged, without building
    // a copy.
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return isControl(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (isControl(c.unicode()))
            out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void writeConsoleLine(const QString &text) {
    const QString line = escapeControlCharacters(text);
    // A sink receives the escaped line without a trailing newline; only the standard error path
    // adds one.
    if (const auto &sink = consoleSink()) {
        sink(line);
        return;
    }
    // One write per line, so lines from one thread never interleave.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    // Flushing makes the line appear even if the process ends right after it.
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
    // The "default" category is left out, so a plain qWarning reads "Qt warning: text".
    if (category && qstrcmp(category, "default") != 0)
        line += QStringLiteral(" [") + QString::fromUtf8(category) + u']';
    QString text = message;
    // Only CR and LF are spelled out here; other control characters are escaped later by
    // writeConsoleLine.
    text.replace(u'\r', QLatin1String("\\r")).replace(u'\n', QLatin1String("\\n"));
    return line + QStringLiteral(": ") + text;
}

namespace {

void routeQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    QString line = qtMessageLine(type, context.category, message);
    QCoreApplication *application = QCoreApplication::instance();
    // Qt aborts after the handler returns for a fatal message, so it is written at once. Without
    // an application there is no event loop to queue onto.
    if (type == QtFatalMsg || !application || QThread::currentThread() == application->thread()) {
        writeConsoleLine(line);
    } else {
        // The sink belongs to the main thread.
        QMetaObject::invokeMethod(
            application, [line = std::move(line)] { writeConsoleLine(line); }, Qt::QueuedConnection);
    }
}

} // namespace

// The previous handler is returned so the caller can put it back.
QtMessageHandler installQtMessageRouting() { return qInstallMessageHandler(routeQtMessage); }

} // namespace pexal
