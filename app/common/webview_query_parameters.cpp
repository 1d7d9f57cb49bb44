/*
 * Adds the installation's identity parameters to the query of URLs that belong to the application
 * and leaves every other URL unchanged. withWebViewQueryParameters first turns the URL into its
 * fully encoded text and asks isAppUrl whether that text falls under the app address. isAppUrl
 * judges the address a browser would actually load, through addressAsLoaded, and also requires
 * Qt's parse to agree on scheme, host and port. Only then does WebViewQueryParameters::addTo
 * decode the existing query into ordered key groups, overwrite or append the identity keys, and
 * re-encode with a fixed alphabet, so applying it again to its own result gives the same text.
 */
#include "app/common/webview_query_parameters.h"

#include <QByteArray>
#include <QStringList>
#include <algorithm>

namespace pexal {

namespace {

// One key with all its values in the order they appeared; its position in the list is the key's
// first place in the query.
struct QueryParameter {
    QString key;
    QList<QString> values;
};

// Decodes in form style: '+' becomes a space before percent escapes are resolved, so a literal
// plus must arrive as %2B. For example "a+b%2Bc" decodes to "a b+c".
QString decodeComponent(QStringView encoded) {
    QByteArray bytes = encoded.toUtf8();
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

// Bytes at or above 0x80 fall outside every range here, so each byte of a multi-byte UTF-8
// character is escaped.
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

// Encodes byte by byte over UTF-8: unreserved bytes are kept, a space becomes '+', and everything
// else becomes an uppercase %XX escape. The reserve covers the worst case of three characters per
// byte. For example "a b/é" gives "a+b%2F%C3%A9".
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
            // The cast comes before the shift, so a byte such as 0xE9 indexes hex[14] and hex[9]
            // even where char is signed.
            const auto byte = static_cast<unsigned char>(c);
            out += QLatin1Char('%');
            out += QLatin1Char(hex[byte >> 4]);
            out += QLatin1Char(hex[byte & 0xF]);
        }
    }
    return out;
}

// Splits on '&' and skips empty pairs, so "a=1&&b" yields two pairs. A pair without '=' gets an
// empty value, read the same as "key=". Repeated keys merge into the group of their first
// occurrence, so "a=1&b=2&a=3" becomes [a:{1,3}, b:{2}].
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

// Writes each group's values one after another under its key, so interleaved repeats are
// regrouped: [a:{1,3}, b:{2}] is written "a=1&a=3&b=2". An empty value is written as the bare key,
// which decodeQuery reads back as an empty value.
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

bool isSingleDotSegment(QStringView segment) {
    return segment == u"." || segment.compare(u"%2e", Qt::CaseInsensitive) == 0;
}

// Every mix of literal and encoded dots counts: "..", ".%2e", "%2E." and "%2e%2E" are all parent
// segments.
bool isDoubleDotSegment(QStringView segment) {
    return segment == u".." || segment.compare(u".%2e", Qt::CaseInsensitive) == 0 ||
           segment.compare(u"%2e.", Qt::CaseInsensitive) == 0 ||
           segment.compare(u"%2e%2e", Qt::CaseInsensitive) == 0;
}

// Qt's reading of an address must name the same place as the browser's:
// "http://host:1\@elsewhere/" is host:1 to a browser but elsewhere to Qt.
bool sameOrigin(const QUrl &url, const QUrl &app) {
    // Ports are compared as QUrl::port() returns them, which is -1 when none is written.
    return url.scheme() == app.scheme() && url.host() == app.host() && url.port() == app.port();
}

} // namespace

// Works on the raw text rather than on QUrl, so the result follows the browser's reading. Input
// with no scheme, or with a scheme other than http(s), comes back exactly as given, tabs included.
// For http(s), the whitespace-stripped text is returned even when there is no path to resolve.
QString addressAsLoaded(const QString &urlText) {
    QString text = urlText;
    // A browser drops tabs and line breaks anywhere in an address.
    text.remove(QLatin1Char('\t')).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // std::max keeps left() from receiving -1 when the text has no colon.
    const QStringView scheme = QStringView(text).left(std::max<qsizetype>(colon, 0));
    if (colon <= 0 || (scheme.compare(u"http", Qt::CaseInsensitive) != 0 &&
                       scheme.compare(u"https", Qt::CaseInsensitive) != 0))
        return urlText;
    // Without "//" right after the colon there is no authority to skip, so the path is left as
    // written.
    if (QStringView(text).mid(colon + 1, 2) != u"//")
        return text;
    // The authority ends at the first "/", "\\", "?" or "#"; in web addresses a
    // backslash separates path segments like a slash.
    const qsizetype authority = colon + 3;
    qsizetype pathStart = authority;
    while (pathStart < text.size() && !QStringView(u"/\\?#").contains(text.at(pathStart)))
        ++pathStart;
    // There is no path, or a query or fragment follows the authority directly: nothing to resolve.
    if (pathStart == text.size() || text.at(pathStart) == QLatin1Char('?') || text.at(pathStart) == QLatin1Char('#'))
        return text;
    qsizetype pathEnd = pathStart;
    while (pathEnd < text.size() && text.at(pathEnd) != QLatin1Char('?') && text.at(pathEnd) != QLatin1Char('#'))
        ++pathEnd;
    // Takes the path after its leading separator, up to the query or fragment: "/a\\b/../c?x"
    // gives "a\\b/../c".
    QString path = text.mid(pathStart + 1, pathEnd - pathStart - 1);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList segments = path.split(QLatin1Char('/'));
    QStringList resolved;
    // Traced on "a/b/../c": "a" and "b" are appended, ".." pops "b", and "c" is appended, giving
    // "a/c". ".." never pops past the root. A trailing "." or ".." appends an empty segment so the
    // result keeps its trailing slash: "a/b/.." becomes "a/".
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        const bool last = i == segments.size() - 1;
        if (isDoubleDotSegment(segment)) {
            if (!resolved.isEmpty())
                resolved.removeLast();
            if (last)
                resolved.append(QString());
        } else if (isSingleDotSegment(segment)) {
            if (last)
                resolved.append(QString());
        } else {
            resolved.append(segment);
        }
    }
    // Reassembles the scheme and authority as written, then '/', the resolved path, and the
    // untouched query and fragment.
    return text.left(pathStart) + QLatin1Char('/') + resolved.join(QLatin1Char('/')) + text.mid(pathEnd);
}

// Both platform and os_name carry the platform field. The order of this list is the order in which
// addTo appends keys the URL lacks.
QList<std::pair<QString, QString>> WebViewQueryParameters::values() const {
    return {
        {QStringLiteral("app_version"), appVersion}, {QStringLiteral("device_id"), deviceId},
        {QStringLiteral("device_name"), deviceName}, {QStringLiteral("device_type"), deviceType},
        {QStringLiteral("platform"), platform},      {QStringLiteral("os_name"), platform},
        {QStringLiteral("os_version"), osVersion},
    };
}

// An existing key keeps its position, but all its values are replaced by the one identity value,
// so "device_id=x&device_id=y" collapses to a single pair. Keys the URL lacks are appended in
// values() order. Decoding and re-encoding also normalises the escaping of every other parameter,
// which is what makes a second application byte-identical.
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
    // Decided on what the engine will load: "/app/../elsewhere" begins with
    // "/app" but leads out of it.
    const QString loaded = addressAsLoaded(urlText);
    // The prefix test is case-sensitive on the loaded text, so an address that differs from appUrl
    // only in the case of its scheme or host is not claimed.
    if (appUrl.isEmpty() || !loaded.startsWith(appUrl, Qt::CaseSensitive))
        return false;
    // "/app" also begins "/application": the app's path must end there.
    if (loaded.size() > appUrl.size() && !appUrl.endsWith(QLatin1Char('/'))) {
        const QChar next = loaded.at(appUrl.size());
        if (next != QLatin1Char('/') && next != QLatin1Char('?') && next != QLatin1Char('#'))
            return false;
    }
    // The origin check parses the original text, not the loaded form, so Qt's reading of what was
    // given must agree as well.
    return sameOrigin(QUrl(urlText), QUrl(appUrl));
}

QUrl withWebViewQueryParameters(const QUrl &url, const QString &appUrl,
                                const WebViewQueryParameters &params) {
    // Works on the fully encoded text, so the prefix test sees the same escapes that addTo starts
    // from, and addTo receives a URL reparsed from exactly that text.
    const QString text = url.toString(QUrl::FullyEncoded);
    if (!isAppUrl(text, appUrl))
        return url;
    return params.addTo(QUrl(text));
}

} // namespace pexal
