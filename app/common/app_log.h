#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace pexal {

enum class LogLevel { Debug, Info, Warning, Error };

struct LogEvent {
    LogLevel level = LogLevel::Info;
    QString message;
    std::optional<QString> error;
    std::optional<QString> stackTrace;
};

// Turns a log event into console text: the level prefix, the message, then
// error and stack trace when given.
class CustomLogPrinter final {
public:
    static QString prefix(LogLevel level);
    QString format(const LogEvent &event) const;
};

// The leveled log channel beside the diagnostics log. Events pass a filter
// first; the product's filter lets them through only in development builds.
class AppLogger final {
public:
    using Filter = std::function<bool(const LogEvent &)>;
    using Output = std::function<void(const QString &)>;

    // Passes every event when `developmentBuild` is true and none otherwise.
    static Filter developmentOnly(bool developmentBuild);

    // Without arguments: the product's configuration (development-only filter
    // for this build, console output).
    AppLogger();
    AppLogger(Filter filter, Output output);

    void log(LogLevel level, const QString &message, const std::optional<QString> &error = std::nullopt,
             const std::optional<QString> &stackTrace = std::nullopt) const;
    void debug(const QString &message, const std::optional<QString> &error = std::nullopt,
               const std::optional<QString> &stackTrace = std::nullopt) const;
    void info(const QString &message, const std::optional<QString> &error = std::nullopt,
              const std::optional<QString> &stackTrace = std::nullopt) const;
    void warning(const QString &message, const std::optional<QString> &error = std::nullopt,
                 const std::optional<QString> &stackTrace = std::nullopt) const;
    void error(const QString &message, const std::optional<QString> &error = std::nullopt,
               const std::optional<QString> &stackTrace = std::nullopt) const;

private:
    Filter m_filter;
    Output m_output;
    CustomLogPrinter m_printer;
};

// The process-wide logger, created on first use.
AppLogger &appLogger();

} // namespace pexal
