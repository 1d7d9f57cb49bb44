// Deep-link target extraction. The first input byte picks the application
// URL, the rest is the link as the system hands it over. Whatever the link,
// its target is absent, a failure with a text, or an address on the
// application's own scheme, host and port: a link never leads the home page
// to another site.

#include "fuzz_support.h"

#include "app/ui/pages/home/host_channel.h"

#include <QUrl>

using namespace pexal;

namespace {

const QString appUrls[] = {
    QStringLiteral("https://pexal.ir"),
    QStringLiteral("https://pexal.ir/"),
    QStringLiteral("http://127.0.0.1:8917"),
    QStringLiteral("https://app.pexal.ir/base"),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const QString appUrl = appUrls[data[0] % std::size(appUrls)];
    const QString link = QString::fromUtf8(fuzz::bytes(data + 1, size - 1));
    const Expected<std::optional<QString>> target = extractDeepLinkTargetUrl(link, appUrl);
    if (!target) {
        FUZZ_CHECK(!target.error().isEmpty());
        return 0;
    }
    if (!target->has_value())
        return 0;
    const QUrl url(**target, QUrl::TolerantMode);
    const QUrl app(appUrl);
    FUZZ_CHECK_MSG(url.scheme() == app.scheme() && url.host() == app.host() && url.port() == app.port(),
                   link + QStringLiteral(" -> ") + **target);
    return 0;
}
