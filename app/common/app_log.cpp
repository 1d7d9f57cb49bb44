/*
 * Formats leveled log events into single text lines and passes them through a filter to an output
 * function. Every leveled method goes through log(), which builds a LogEvent, asks the filter,
 * then gives the printer's text to the output. The default logger writes through writeConsoleLine,
 * and only in development builds.
 */
#include "app/common/app_log.h"

#include "app/common/debug_console.h"
#include "pexal/build_config.h"

namespace pexal {

QString CustomLogPrinter::prefix(LogLevel level) {
    switch (level) {
    case LogLevel::Debug:
        return QStringLiteral("[DEBUG]");
    case LogLevel::Info:
        return QStringLiteral("[INFO]");
    case LogLevel::Warning:
        return QStringLiteral("[WARNING]");
    case LogLevel::Error:
        return QStringLiteral("[ERROR]");
    }
    // Reached only for a value outside the four enumerators, such as a cast integer; such events
    // get the info prefix.
    return QStringLiteral("[INFO]");
}

QString CustomLogPrinter::format(const LogEvent &event) const {
    // For example, Warning with "Disk full" and error "io" gives "[WARNING] Disk full | io". A
    // stack trace follows with another " | ". A present but empty optional still adds its
    // separator.
    QString text = prefix(event.level) + QLatin1Char(' ') + event.message;
    if (event.error)
        text += QStringLiteral(" | ") + *event.error;
    if (event.stackTrace)
        text += QStringLiteral(" | ") + *event.stackTrace;
    return text;
}

AppLogger::Filter AppLogger::developmentOnly(bool developmentBuild) {
    return [developmentBuild](const LogEvent &) { return developmentBuild; };
}

AppLogger::AppLogger() : AppLogger(developmentOnly(build::developmentBuild), writeConsoleLine) {}

AppLogger::AppLogger(Filter filter, Output output)
    : m_filter(std::move(filter)), m_output(std::move(output)) {}

void AppLogger::log(LogLevel level, const QString &message, const std::optional<QString> &error,
                    const std::optional<QString> &stackTrace) const {
    const LogEvent event{level, message, error, stackTrace};
    // An empty filter lets every event through. A false answer drops the event before any text is
    // built.
    if (m_filter && !m_filter(event))
        return;
    // Without an output nothing is formatted, so the event is silently discarded.
    if (m_output)
        m_output(m_printer.format(event));
}

void AppLogger::debug(const QString &message, const std::optional<QString> &error,
                      const std::optional<QString> &stackTrace) const {
    log(LogLevel::Debug, message, error, stackTrace);
}

void AppLogger::info(const QString &message, const std::optional<QString> &error,
                     const std::optional<QString> &stackTrace) const {
    log(LogLevel::Info, message, error, stackTrace);
}

void AppLogger::warning(const QString &message, const std::optional<QString> &error,
                        const std::optional<QString> &stackTrace) const {
    log(LogLevel::Warning, message, error, stackTrace);
}

void AppLogger::error(const QString &message, const std::optional<QString> &error,
                      const std::optional<QString> &stackTrace) const {
    log(LogLevel::Error, message, error, stackTrace);
}

AppLogger &appLogger() {
    // A function-local static built with the product configuration on the first call; every later
    // call shares it.
    static AppLogger logger;
    return logger;
}

} // namespace pexal
