/*
 * Writes the diagnostics log and scrubs what goes into it. log() reads the wall clock in
 * microseconds. formatLine() builds a locale-independent timestamp, appends the error and stack
 * trace cut to their limits, and folds line breaks into spaces; the result goes to the debug
 * console, and every exception on that path is caught. safeUrl() and safeText() strip user
 * information, query values, fragments and credentials from URLs and free text before they are
 * logged. ObservableFlag holds a boolean whose changes reach listeners through a Qt signal.
 */
#include "app/common/startup_diagnostics.h"

#include "app/common/debug_console.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>
#include <chrono>
#include <exception>

namespace pexal {

void ObservableFlag::setValue(bool value) {
    // Equal values return early, so listeners hear only real changes and repeated sets emit
    // nothing.
    if (m_value == value)
        return;
    m_value = value;
    Q_EMIT changed(value);
}

QMetaObject::Connection ObservableFlag::addListener(const QObject *context,
                                                    std::function<void(bool)> listener) {
    // Connecting with a context object ends the connection when the context is destroyed, and the
    // listener runs in the context's thread.
    return connect(this, &ObservableFlag::changed, context, std::move(listener));
}

void ObservableFlag::removeListener(const QMetaObject::Connection &connection) {
    disconnect(connection);
}

namespace {

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Built by hand rather than with QDateTime::toString so the digits never
// depend on the user's locale.
QString timestamp(const QDateTime &localTime, int microsecondOfMillisecond) {
    const QDate date = localTime.date();
    const QTime time = localTime.time();
    // Placeholders fill in order: the year padded to four digits, then five two-digit fields in
    // one multi-argument call, then the milliseconds padded to three digits, giving a time part
    // such as T09:05:07.042.
    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                       .arg(date.year(), 4, 10, QLatin1Char('0'))
                       .arg(twoDigits(date.month()), twoDigits(date.day()), twoDigits(time.hour()),
                            twoDigits(time.minute()), twoDigits(time.second()))
                       .arg(time.msec(), 3, 10, QLatin1Char('0'));
    // Microseconds are appended only when non-zero, so a line shows either three or six fractional
    // digits; 7 ms plus 5 µs gives ".007005".
    if (microsecondOfMillisecond > 0)
        text += QStringLiteral("%1").arg(microsecondOfMillisecond % 1000, 3, 10, QLatin1Char('0'));
    return text;
}

} // namespace

QString StartupDiagnostics::formatLine(const QDateTime &localTime, int microsecondOfMillisecond,
                                       const QString &message, const std::optional<QString> &error,
                                       const std::optional<QString> &stackTrace) {
    QString line = timestamp(localTime, microsecondOfMillisecond) + QLatin1Char(' ') + message;
    if (error)
        line += QStringLiteral(" | ") + limitedMessage(*error, errorLimit);
    if (stackTrace)
        line += QStringLiteral(" | ") + limitedMessage(*stackTrace, stackTraceLimit);
    // Folding runs after the error and stack trace are appended, so a multi-line trace still
    // yields one console line; each run of \r and \n becomes a single space.
    static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]+"));
    line.replace(lineBreaks, QStringLiteral(" "));
    return line;
}

void StartupDiagnostics::log(const QString &message, const std::optional<QString> &error,
                             const std::optional<QString> &stackTrace) {
    try {
        using namespace std::chrono;
        // One clock reading feeds both parts: whole milliseconds build the QDateTime and the
        // remainder gives the microseconds, so the two cannot disagree.
        const auto sinceEpoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
        const QDateTime localTime = QDateTime::fromMSecsSinceEpoch(sinceEpoch / 1000);
        writeConsoleLine(
            formatLine(localTime, static_cast<int>(sinceEpoch % 1000), message, error, stackTrace));
    } catch (const std::exception &e) {
        try {
            writeConsoleLine(QStringLiteral("Could not write startup diagnostics: ") +
                             QString::fromUtf8(e.what()));
        } catch (...) {
            // The console itself is failing; there is nowhere left to report to.
        }
    } catch (...) {
        try {
            writeConsoleLine(QStringLiteral("Could not write startup diagnostics: unknown error"));
        } catch (...) {
        }
    }
}

QString StartupDiagnostics::limitedMessage(const QString &value, int maximumLength) {
    // Length counts UTF-16 units, and the three dots come on top of the limit: 600 units at the
    // default of 500 give 503.
    if (value.size() <= maximumLength)
        return value;
    return value.left(maximumLength) + QStringLiteral("...");
}

QString StartupDiagnostics::limitedMessage(const QVariant &value, int maximumLength) {
    QString text;
    if (!value.isValid() || value.isNull()) {
        text = QStringLiteral("null");
    } else {
        // Lists and maps are written as compact JSON, and URLs through toUrl(). Other values use
        // their text form when they have one and otherwise their type name.
        switch (value.userType()) {
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            text = QString::fromUtf8(
                QJsonDocument(QJsonArray::fromVariantList(value.toList())).toJson(QJsonDocument::Compact));
            break;
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash:
            text = QString::fromUtf8(
                QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
            break;
        case QMetaType::QUrl:
            text = value.toUrl().toString();
            break;
        default:
            text = value.canConvert<QString>() ? value.toString() : QString::fromLatin1(value.typeName());
        }
    }
    return limitedMessage(text, maximumLength);
}

QString StartupDiagnostics::safeUrl(const QVariant &url) {
    static const QString invalid = QStringLiteral("<invalid URL>");
    QString text;
    // A QUrl is taken fully encoded and any other valid value is read as text. An unusable value
    // leaves the text empty, which then fails the scheme check.
    if (url.userType() == QMetaType::QUrl)
        text = url.toUrl().toString(QUrl::FullyEncoded);
    else if (url.isValid() && !url.isNull())
        text = url.toString();

    QUrl parsed(text, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return invalid;
    const QString scheme = parsed.scheme();
    const int port = parsed.port();
    if ((scheme == QLatin1String("http") && port == 80) || (scheme == QLatin1String("https") && port == 443))
        parsed.setPort(-1);
    return parsed.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment |
                           QUrl::FullyEncoded);
}

QString StartupDiagnostics::safeText(const QString &text) {
    static const QString removed = QStringLiteral("<redacted>");
    // A URL ends where a space, a quote or an angle bracket does, as in the
    // texts pages write (sentences, JSON, HTML).
    static const QRegularExpression absoluteUrl(
        QStringLiteral(R"((?<![A-Za-z0-9+.\-])[A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>`]+)"));
    // What is left of a query or fragment with values: on a relative
    // reference ("/callback?code=..."), or an implicit grant's "#access_token=...".
    static const QRegularExpression queryWithValues(QStringLiteral(R"([?#][^\s"'<>`]*=[^\s"'<>`]*)"));
    // name=value, name: value, "name": "value", where the name is a
    // credential's, alone or at the end of a longer name (id_token, api-key).
    static const QRegularExpression secretPair(
        QStringLiteral(R"((?<![A-Za-z0-9])((?:[A-Za-z0-9]+[_\-])*(?:token|secret|password|passwd|code|key|apikey|session|)"
                       R"(sessionid|signature|sig|credential|credentials|cookie)["']?\s*[:=]\s*["']?)[^\s"'&,;}]+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression webToken(
        QStringLiteral(R"(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)"));
    static const QRegularExpression authorization(QStringLiteral(R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]+)"),
                                                  QRegularExpression::CaseInsensitiveOption);

    QString out;
    out.reserve(text.size());
    qsizetype at = 0;
    // Each absolute URL is replaced by its safeUrl() form, and the text between matches is copied
    // unchanged; the slice after the loop keeps the tail.
    for (QRegularExpressionMatchIterator it = absoluteUrl.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).sliced(at, match.capturedStart() - at);
        out += safeUrl(match.captured());
        at = match.capturedEnd();
    }
    out += QStringView(text).sliced(at);
    // This runs after the URLs are rewritten, so it only strips what is left, e.g. "/cb?code=1"
    // becomes "/cb"; a query without '=' is kept.
    out.replace(queryWithValues, QString());
    // A token is matched as three dot-separated segments starting with eyJ, where the last segment
    // may be empty.
    out.replace(webToken, removed);
    // Before the pairs: "token: Bearer abc" must lose "abc", not "Bearer".
    out.replace(authorization, QStringLiteral("\\1 ") + removed);
    // \1 keeps the name and separator, so "api-key=abc" becomes "api-key=<redacted>"; the value
    // stops at whitespace, a quote, &, a comma, a semicolon or }.
    out.replace(secretPair, QStringLiteral("\\1") + removed);
    return out;
}

ObservableFlag &StartupDiagnostics::windowsWebViewGraphicsFailure() {
    // A function-local static, created on the first call and shared by every caller for the rest
    // of the process.
    static ObservableFlag flag;
    return flag;
}

} // namespace pexal
