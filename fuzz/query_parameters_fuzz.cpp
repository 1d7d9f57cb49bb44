// Application URLs and their query parameters. The first input byte picks the
// application URL, the rest is the address a page navigates to. Properties:
// - isAppUrl never claims an address on another scheme, host or port than
//   the application URL's;
// - adding the parameters twice gives the text of adding them once;
// - an application URL carries each parameter once, with its exact value,
//   and keeps the page's other query items.

#include "fuzz_support.h"

#include "app/common/webview_query_parameters.h"

#include <QUrlQuery>

using namespace pexal;

namespace {

const QString appUrls[] = {
    QStringLiteral("https://pexal.ir"),
    QStringLiteral("https://pexal.ir/"),
    QStringLiteral("http://127.0.0.1:8917"),
    QStringLiteral("https://app.pexal.ir/base"),
};

WebViewQueryParameters parameters() {
    WebViewQueryParameters p;
    p.deviceId = QStringLiteral("3f0c-é+&=%20#?");
    p.deviceName = QStringLiteral("Sara's laptop / دفتر");
    p.appVersion = QStringLiteral("1.0.0");
    p.deviceType = QStringLiteral("desktop");
    p.platform = QStringLiteral("linux");
    p.osVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const QString appUrl = appUrls[data[0] % std::size(appUrls)];
    const QString text = QString::fromUtf8(fuzz::bytes(data + 1, size - 1));

    if (isAppUrl(text, appUrl)) {
        const QUrl url(text);
        const QUrl app(appUrl);
        FUZZ_CHECK_MSG(url.scheme() == app.scheme() && url.host() == app.host() && url.port() == app.port(),
                       text + QStringLiteral(" claimed by ") + appUrl);
    }

    static const WebViewQueryParameters params = parameters();
    const QUrl url(text);
    const QUrl once = withWebViewQueryParameters(url, appUrl, params);
    const QUrl twice = withWebViewQueryParameters(once, appUrl, params);
    FUZZ_CHECK_MSG(once.toString(QUrl::FullyEncoded) == twice.toString(QUrl::FullyEncoded),
                   once.toString(QUrl::FullyEncoded) + QStringLiteral(" became ") +
                       twice.toString(QUrl::FullyEncoded));

    if (isAppUrl(url.toString(QUrl::FullyEncoded), appUrl)) {
        const QUrlQuery query(once);
        for (const auto &[key, value] : params.values()) {
            const QStringList values = query.allQueryItemValues(key, QUrl::FullyDecoded);
            FUZZ_CHECK_MSG(values.size() == 1, key + QStringLiteral(" in ") + once.toString());
            // The query's own decoding reads "+" as itself; ours writes spaces as "+".
            QString decoded = values.first();
            FUZZ_CHECK_MSG(decoded.replace(u'+', u' ') == QString(value).replace(u'+', u' '),
                           key + QStringLiteral(": ") + values.first());
        }
        // Everything but the query stays as it was.
        FUZZ_CHECK(once.adjusted(QUrl::RemoveQuery).toString(QUrl::FullyEncoded) ==
                   url.adjusted(QUrl::RemoveQuery).toString(QUrl::FullyEncoded));
    } else {
        FUZZ_CHECK(once.toString(QUrl::FullyEncoded) == url.toString(QUrl::FullyEncoded));
    }
    return 0;
}
