#include "app/common/webview_query_parameters.h"

#include <QByteArray>
#include <QStringList>
#include <algorithm>

namespace pexal {

namespace {

struct QueryParameter {
    QString key;
    QList<QString> values;
};

QString decodeComponent(QStringView encoded) {
    QByteArray bytes = encoded.toUtf8();
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

bool isUnreserved(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
        return true;
    default:
        return false;
    }
}

QString encodeComponent(const QString &text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QString out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        if (isUnreserved(c)) {
            out += QLatin1Char(c);
        } else if (c == ' ') {
            out += QLatin1Char('+');
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += QLatin1Char('%');
            out += QLatin1Char(hex[byte >> 4]);
            out += QLatin1Char(hex[byte & 0xF]);
        }
    }
    return out;
}

QList<QueryParameter> decodeQuery(const QString &query) {
    QList<QueryParameter> parameters;
    for (const QStringView pair : QStringView(query).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        const QString key = decodeComponent(equals < 0 ? pair : pair.left(equals));
        const QString value = equals < 0 ? QString() : decodeComponent(pair.mid(equals + 1));
        auto found = std::find_if(parameters.begin(), parameters.end(),
                                  [&key](const QueryParameter &p) { return p.key == key; });
        if (found == parameters.end())
            parameters.append({key, {value}});
        else
            found->values.append(value);
    }
    return parameters;
}

QString encodeQuery(const QList<QueryParameter> &parameters) {
    QStringList pairs;
    for (const QueryParameter &parameter : parameters) {
        const QString key = encodeComponent(parameter.key);
        for (const QString &value : parameter.values) {
            // A bare "=" (empty key, empty value) would leave an empty pair
            // that decoding skips, so writing it would break idempotence.
            if (key.isEmpty() && value.isEmpty())
                continue;
            pairs.append(value.isEmpty() ? key : key + QLatin1Char('=') + encodeComponent(value));
        }
    }
    return pairs.join(QLatin1Char('&'));
}

} // namespace

QList<std::pair<QString, QString>> WebViewQueryParameters::values() const {
    return {
        {QStringLiteral("app_version"), appVersion}, {QStringLiteral("device_id"), deviceId},
        {QStringLiteral("device_name"), deviceName}, {QStringLiteral("device_type"), deviceType},
        {QStringLiteral("platform"), platform},      {QStringLiteral("os_name"), platform},
        {QStringLiteral("os_version"), osVersion},
    };
}

QUrl WebViewQueryParameters::addTo(const QUrl &url) const {
    QList<QueryParameter> parameters = decodeQuery(url.query(QUrl::FullyEncoded));
    for (const auto &parameter : values()) {
        // Named copies: clang before 16 cannot capture structured bindings.
        const QString &key = parameter.first;
        const QString &value = parameter.second;
        auto found = std::find_if(parameters.begin(), parameters.end(),
                                  [&key](const QueryParameter &p) { return p.key == key; });
        if (found == parameters.end())
            parameters.append({key, {value}});
        else
            found->values = {value};
    }
    QUrl result = url;
    // The text holds only characters QUrl leaves as they are in a query
    // (unreserved ones, "+", "=", "&" and uppercase escapes), so the URL's
    // encoded form is exactly this text.
    result.setQuery(encodeQuery(parameters), QUrl::StrictMode);
    return result;
}

bool isAppUrl(const QString &urlText, const QString &appUrl) {
    if (appUrl.isEmpty() || !urlText.startsWith(appUrl, Qt::CaseSensitive))
        return false;
    if (urlText.size() == appUrl.size() || appUrl.endsWith(QLatin1Char('/')))
        return true;
    const QChar next = urlText.at(appUrl.size());
    return next == QLatin1Char('/') || next == QLatin1Char('?') || next == QLatin1Char('#');
}

QUrl withWebViewQueryParameters(const QUrl &url, const QString &appUrl,
                                const WebViewQueryParameters &params) {
    const QString text = url.toString(QUrl::FullyEncoded);
    if (!isAppUrl(text, appUrl))
        return url;
    return params.addTo(QUrl(text));
}

} // namespace pexal
