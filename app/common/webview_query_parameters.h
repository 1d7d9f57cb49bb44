#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <utility>

namespace pexal {

// The installation's identity, carried in the query of every application URL
// the web view opens.
class WebViewQueryParameters final {
public:
    QString deviceId;
    QString deviceName;
    QString appVersion;
    QString deviceType;
    QString platform;
    QString osVersion;

    // The seven query parameters, in the order they are written.
    QList<std::pair<QString, QString>> values() const;

    // `url` with the seven parameters set in its query: existing keys keep their
    // place (and repeated unrelated keys all their values), new keys are
    // appended. Everything but the query is kept. Applying it to its own result
    // gives the identical text.
    QUrl addTo(const QUrl &url) const;
};

// What the splash hands to the home page: the same identity.
using HomePageInputs = WebViewQueryParameters;

// The address a browser loads for the text of an http or https URL: tabs and
// line breaks dropped, backslashes in the path read as slashes, and the
// path's dot segments ("." and "..", percent-encoded ones too) resolved.
// The scheme, authority, query and fragment stay as written; any other URL
// comes back as it is.
QString addressAsLoaded(const QString &urlText);

// True when the address loaded for `urlText` (addressAsLoaded()) begins with
// `appUrl` (plain, case-sensitive text) and the match ends at a boundary of
// the address: the end of the text, or a "/", "?" or "#" next, or `appUrl`
// itself ending in "/". Without the boundary, "https://pexal.ir" would also
// claim "https://pexal.ir.example.com". An empty `appUrl` claims nothing.
bool isAppUrl(const QString &urlText, const QString &appUrl);

// `url` with the parameters when it is an application URL, otherwise unchanged.
QUrl withWebViewQueryParameters(const QUrl &url, const QString &appUrl, const WebViewQueryParameters &params);

} // namespace pexal
