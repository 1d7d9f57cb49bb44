#pragma once

#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

namespace pexal {

// A process-wide boolean that screens can watch. Setting the value it already
// has notifies nobody.
class ObservableFlag final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool value() const { return m_value; }
    void setValue(bool value);

    // Calls `listener` on every change until removeListener() or until
    // `context` is destroyed, whichever comes first.
    QMetaObject::Connection addListener(const QObject *context, std::function<void(bool)> listener);
    void removeListener(const QMetaObject::Connection &connection);

Q_SIGNALS:
    void changed(bool value);

private:
    bool m_value = false;
};

// The application's diagnostics log: one timestamped console line per event.
// Lines never span several console lines, never carry URL query values (callers
// pass URLs through safeUrl) and writing one never throws.
class StartupDiagnostics final {
public:
    StartupDiagnostics() = delete;

    // Where users are told to look for the log; the console is its only destination.
    static constexpr const char *logLocation = "debug console";

    static constexpr int errorLimit = 500;
    static constexpr int stackTraceLimit = 1200;

    static void log(const QString &message, const std::optional<QString> &error = std::nullopt,
                    const std::optional<QString> &stackTrace = std::nullopt);

    // The whole line for a call made at `localTime` plus `microsecondOfMillisecond`
    // (0..999) microseconds.
    static QString formatLine(const QDateTime &localTime, int microsecondOfMillisecond,
                              const QString &message, const std::optional<QString> &error = std::nullopt,
                              const std::optional<QString> &stackTrace = std::nullopt);

    // `value` cut to `maximumLength` UTF-16 code units followed by "..." when longer.
    static QString limitedMessage(const QString &value, int maximumLength = errorLimit);
    // The same for the text form of any value; a null or invalid variant reads "null".
    static QString limitedMessage(const QVariant &value, int maximumLength = errorLimit);

    // Scheme, host, non-default port and path of a URL (a QUrl or a text), so
    // that logged URLs never carry user information, query values or fragments.
    // "<invalid URL>" when the value does not parse or has no scheme.
    static QString safeUrl(const QVariant &url);

    // A free text from outside (a page's console message) as a log line may
    // carry it: every absolute URL in its safe form, the query or fragment
    // with values of any other reference dropped, and credentials removed
    // (the value of a token, code, key, secret, password, session or
    // signature pair, a JSON Web Token, a bearer or basic credential).
    static QString safeText(const QString &text);

    // Set when the web view reports that it cannot draw; the home page listens
    // and shows its graphics error page. False at start.
    static ObservableFlag &windowsWebViewGraphicsFailure();
};

} // namespace pexal
