/*
 * Turns the host's messages into actions on the home page: deep links, reload and go-home
 * requests, and the about dialog. initializeDeepLinkHandling installs a method-call handler on a
 * channel named after the application id and then asks the host for the link the app was started
 * with. handleMethodCall dispatches each host call. handleDeepLink resolves a link to an
 * application URL through extractDeepLinkTargetUrl and opens it through the page. Most entry
 * points do nothing once the page is unset or disposed, and coroutines check again after each
 * await through QPointer guards.
 */
#include "app/ui/pages/home/host_channel.h"

#include "app/common/webview_query_parameters.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "pexal/build_config.h"
#include "runtime/async.h"

#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <stdexcept>

namespace pexal {

namespace {

const QString deepLinkScheme = QStringLiteral("pexal");
const QString deepLinkHost = QStringLiteral("app");

// Gives the value of one hex digit in either case, or -1 for any other character; 'b' and 'B' both
// give 11.
int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// The "url" query parameter, decoded as form data ("+" is a space), first one wins.
std::optional<QString> urlParameter(const QUrl &link) {
    if (!link.hasQuery())
        return std::nullopt;
    // Splits the still-encoded query, so an encoded '&' or '=' inside a value never splits a pair;
    // "a=1&url=https%3A%2F%2Fx" gives the pair "url=https%3A%2F%2Fx".
    const QStringList pairs = link.query(QUrl::FullyEncoded).split(u'&');
    for (const QString &pair : pairs) {
        const qsizetype eq = pair.indexOf(u'=');
        const QString key = eq < 0 ? pair : pair.left(eq);
        // The key is compared after form decoding, so "u%72l" also matches "url".
        QString plainKey = key;
        plainKey.replace(u'+', u' ');
        if (QUrl::fromPercentEncoding(plainKey.toUtf8()) != QLatin1String("url"))
            continue;
        // A bare "url" with no '=' yields an empty value, which decodes to an empty string.
        QString value = eq < 0 ? QString() : pair.mid(eq + 1);
        value.replace(u'+', u' ');
        const Expected<QString> decoded = decodeUriComponent(value);
        // A malformed value ends the search; a later "url" pair is never tried.
        if (!decoded)
            return std::nullopt;
        return decoded.value();
    }
    return std::nullopt;
}

} // namespace

QString hostChannelName() { return QString::fromUtf8(build::applicationId) + QStringLiteral("/deep_link"); }

Expected<QString> decodeUriComponent(const QString &encoded) {
    // Text without '%' is returned unchanged; '+' is left as it is here.
    if (!encoded.contains(u'%'))
        return encoded;
    QByteArray bytes;
    bytes.reserve(encoded.size());
    const QByteArray utf8 = encoded.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        // A '%' needs two bytes after it: in "ab%4" (size 4) the '%' at 2 gives 2+2 ≥ 4 and fails,
        // while "ab%41" passes.
        if (i + 2 >= utf8.size())
            return fail(QStringLiteral("Truncated percent encoding at offset %1").arg(i));
        const int high = hexValue(QChar::fromLatin1(utf8.at(i + 1)));
        const int low = hexValue(QChar::fromLatin1(utf8.at(i + 2)));
        if (high < 0 || low < 0)
            return fail(QStringLiteral("Invalid percent encoding at offset %1").arg(i));
        // Bytes are collected raw so that a multibyte sequence such as "%C3%A9" becomes the single
        // character "é" in the decoder below.
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    // The stateless decoder reports an invalid sequence through hasError; a lone "%FF" fails here.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return fail(QStringLiteral("Percent encoding is not UTF-8"));
    return text;
}

// An empty result means the link is ignored, and an error means malformed percent encoding. The
// order is: an application URL as it is, nothing unless the scheme is pexal and the host app, a
// "url" parameter that is an application URL, an "/auth" path moved onto the application URL, then
// the path decoded as a whole URL, and finally the application URL itself.
Expected<std::optional<QString>> extractDeepLinkTargetUrl(const QString &link, const QString &appUrl) {
    using Target = std::optional<QString>;
    if (isAppUrl(link, appUrl))
        return Target(link);
    const QUrl uri(link, QUrl::TolerantMode);
    if (!uri.isValid() || link.isEmpty())
        return Target();
    if (uri.scheme() != deepLinkScheme || uri.host() != deepLinkHost)
        return Target();
    // A "url" parameter that is not an application URL falls through to the path rules.
    if (const std::optional<QString> parameter = urlParameter(uri); parameter && isAppUrl(*parameter, appUrl))
        return Target(*parameter);
    const QString path = uri.path(QUrl::FullyEncoded);
    if (path.startsWith(QLatin1String("/auth"))) {
        QUrl target(appUrl, QUrl::TolerantMode);
        target.setPath(path, QUrl::TolerantMode);
        if (const QString query = uri.query(QUrl::FullyEncoded); !query.isEmpty())
            target.setQuery(query, QUrl::TolerantMode);
        if (const QString fragment = uri.fragment(QUrl::FullyEncoded); !fragment.isEmpty())
            target.setFragment(fragment, QUrl::TolerantMode);
        return Target(target.toString(QUrl::FullyEncoded));
    }
    const QString encoded = path.startsWith(u'/') ? path.mid(1) : path;
    const Expected<QString> decoded = decodeUriComponent(encoded);
    if (!decoded)
        return fail(decoded.error());
    if (isAppUrl(decoded.value(), appUrl))
        return Target(decoded.value());
    // A link that decodes cleanly but leads elsewhere opens the start page instead.
    return Target(appUrl);
}

// Version "1.2.0" with build "45" gives "1.2.0 (45)"; with no build number it gives "1.2.0" alone.
QString aboutVersionText(const PackageInfo &info) {
    if (info.buildNumber.isEmpty())
        return info.version;
    return info.version + QStringLiteral(" (") + info.buildNumber + u')';
}

HomeHostChannel::HomeHostChannel(HomePageState *page, QObject *parent) : QObject(parent), m_page(page) {}

HomeHostChannel::~HomeHostChannel() = default;

QCoro::Task<> HomeHostChannel::initializeDeepLinkHandling() {
    // Without a messenger, no host calls and no initial link are handled.
    const std::shared_ptr<BinaryMessenger> messenger = services().appMessenger;
    if (!messenger || !m_page || m_page->isDisposed())
        co_return;
    // A new channel object replaces the handler any earlier one installed.
    m_channel = std::make_unique<MethodChannel>(hostChannelName(), messenger);
    // The handler holds only a guarded pointer, so a call that arrives after this object is gone
    // answers notImplemented.
    QPointer<HomeHostChannel> self(this);
    m_channel->setMethodCallHandler([self](MethodCall call) -> QCoro::Task<MethodResult> {
        if (!self)
            co_return MethodResult::notImplemented();
        auto task = self->handleMethodCall(std::move(call));
        co_return co_await std::move(task);
    });
    try {
        auto question = m_channel->invokeMethod(QStringLiteral("getInitialLink"));
        const MethodResult answer = co_await std::move(question);
        // The page may have been disposed while the host answered.
        if (!self || !m_page || m_page->isDisposed())
            co_return;
        // A failed answer or a non-string value means there is no initial link.
        if (!answer.isSuccess() || answer.value().typeId() != QMetaType::QString)
            co_return;
        const QString link = answer.value().toString();
        if (link.isEmpty())
            co_return;
        // The initial link is a convenience: a failure leaves the start page.
        auto handling = handleDeepLink(link);
        const Expected<void> handled = co_await std::move(handling);
        Q_UNUSED(handled);
    } catch (...) {
        // The last guard of this background task: the start page stays.
    }
}

// The handler is cleared before the channel is dropped, so no later call reaches this object.
void HomeHostChannel::removeHandler() {
    if (m_channel)
        m_channel->setMethodCallHandler({});
    m_channel.reset();
}

QCoro::Task<MethodResult> HomeHostChannel::handleMethodCall(MethodCall call) {
    const QString &method = call.method;
    if (method == QLatin1String("onDeepLink")) {
        // A non-string argument is acknowledged and ignored.
        if (call.arguments.typeId() != QMetaType::QString)
            co_return MethodResult::success();
        auto handling = handleDeepLink(call.arguments.toString());
        const Expected<void> handled = co_await std::move(handling);
        // A malformed link is sent back to the host as a handler failure with its text.
        if (!handled)
            co_return MethodResult::error(MethodChannel::kHandlerFailed, handled.error());
        co_return MethodResult::success();
    }
    if (method == QLatin1String("reloadWebView")) {
        // Answers false when there is nothing to reload.
        if (!m_page || m_page->isDisposed() || !m_page->webViewController())
            co_return MethodResult::success(false);
        m_page->webViewController()->reload();
        co_return MethodResult::success(m_page && m_page->webViewController() != nullptr);
    }
    if (method == QLatin1String("goHome")) {
        if (m_page && !m_page->isDisposed())
            m_page->openAppUrlOnHomePage(QUrl(m_page->appUrl()));
        // Reports true even when the page was already disposed and nothing opened.
        co_return MethodResult::success(true);
    }
    if (method == QLatin1String("showAbout")) {
        auto showing = showAboutDialog();
        const Expected<void> shown = co_await std::move(showing);
        if (!shown)
            co_return MethodResult::error(MethodChannel::kHandlerFailed, shown.error());
        co_return MethodResult::success(true);
    }
    // Window events are acknowledged without any action; unknown methods get an empty success
    // below.
    if (method == QLatin1String("onWindowMinimized") || method == QLatin1String("onWindowRestored"))
        co_return MethodResult::success(true);
    co_return MethodResult::success();
}

QCoro::Task<Expected<void>> HomeHostChannel::handleDeepLink(QString link) {
    if (!m_page || m_page->isDisposed())
        co_return Expected<void>();
    const Expected<std::optional<QString>> target = extractDeepLinkTargetUrl(link, m_page->appUrl());
    if (!target) {
        Failure malformed = fail(target.error());
        co_return malformed;
    }
    // A link that resolves to nothing counts as handled.
    if (!target.value())
        co_return Expected<void>();
    // The web view refuses a load by throwing.
    try {
        m_page->openAppUrlOnHomePage(QUrl(*target.value(), QUrl::TolerantMode));
    } catch (...) {
        Failure refused = fail(describeException(std::current_exception()));
        co_return refused;
    }
    co_return Expected<void>();
}

void HomeHostChannel::handleNotificationUrl(const QString &url) {
    // Unlike deep links, a notification URL is dropped when no web view exists, so it is never
    // kept pending.
    if (!m_page || m_page->isDisposed() || !m_page->webViewController())
        return;
    m_page->openAppUrlOnHomePage(QUrl(url, QUrl::TolerantMode));
}

QCoro::Task<Expected<void>> HomeHostChannel::showAboutDialog() {
    // A request while the dialog is open returns success at once and shows no second dialog.
    if (!m_page || m_page->isDisposed() || m_page->aboutDialogOpen())
        co_return Expected<void>();
    QPointer<HomePageState> page = m_page;
    QPointer<HomeHostChannel> self(this);
    // The flag is set before the first await, so a request that comes during the package query is
    // ignored.
    page->setAboutDialogOpen(true);
    auto showing = showAboutDialogWhileGuarded(page, self);
    const Expected<void> shown = co_await std::move(showing);
    // Released however the dialog ended, failure included.
    if (page && !page->isDisposed())
        page->setAboutDialogOpen(false);
    co_return shown;
}

QCoro::Task<Expected<void>> HomeHostChannel::showAboutDialogWhileGuarded(QPointer<HomePageState> page,
                                                                         QPointer<HomeHostChannel> self) {
    const std::shared_ptr<PackageInfoService> packageInfo = services().packageInfo;
    // A missing service is a failure; the caller still releases the open flag.
    if (!packageInfo) {
        Failure noService = fail(QStringLiteral("No package information service is registered"));
        co_return noService;
    }
    auto question = packageInfo->packageInfo();
    const Expected<PackageInfo> info = co_await std::move(question);
    // If the page or this object went away during the query, this ends quietly as success.
    if (!page || page->isDisposed() || !self)
        co_return Expected<void>();
    if (!info) {
        Failure noVersion = fail(info.error());
        co_return noVersion;
    }
    const QString version = aboutVersionText(info.value());
    // With no presenter set, nothing is shown and the result is success.
    if (!m_presenter)
        co_return Expected<void>();
    const AboutDialogPresenter presenter = m_presenter;
    // The presenter is the widget's dialog: whatever Qt throws while it is
    // shown ends here.
    try {
        // The second callback opens the website through the URL opener service, if one is
        // registered.
        auto shown = presenter(version, [] {
            if (const std::shared_ptr<UrlOpener> opener = services().urlOpener)
                opener->openUrl(QUrl(QString::fromUtf8(build::websiteUrl)));
        });
        co_await std::move(shown);
    } catch (...) {
        Failure notShown = fail(describeException(std::current_exception()));
        co_return notShown;
    }
    co_return Expected<void>();
}

} // namespace pexal
