/*
 * Classifies navigation URLs for the home page's policy. It recognises sign-in pages by configured
 * host or by route path, the sign-in callback by path, and the schemes the policy handles, and it
 * gives a bounded scheme for logs. Every comparison of host, path and scheme lowers both sides
 * first, so case never matters.
 */
#include "app/ui/pages/home/navigation_policy.h"

#include "pexal/build_config.h"

namespace pexal {

SignInHosts SignInHosts::fromBuildSettings() {
    return {QString::fromUtf8(build::signInAccountHost), QString::fromUtf8(build::signInOAuthApiHost),
            QString::fromUtf8(build::signInYoutubeHost)};
}

bool isOAuthUrl(const QUrl &url, const SignInHosts &hosts) {
    const QString host = url.host().toLower();
    const QString path = url.path().toLower();
    // A host left empty in the build settings must not match URLs that have no
    // host at all (about:blank, data: URLs).
    const auto is = [&host](const QString &configured) {
        return !configured.isEmpty() && host == configured.toLower();
    };
    const QString accountHost = hosts.accountHost.toLower();
    // The subdomain test puts a dot before the account host, so with "example.com" the host
    // "x.example.com" matches and "xexample.com" does not. The path checks are substring matches,
    // so "/api/oauth2/x" counts as well.
    return is(hosts.accountHost) ||
           (!accountHost.isEmpty() && host.endsWith(u'.' + accountHost)) ||
           is(hosts.oauthApiHost) || is(hosts.youtubeHost) ||
           path.contains(QLatin1String("/oauth")) || path.contains(QLatin1String("/auth/google")) ||
           path.contains(QLatin1String("/login/google")) || path.contains(QLatin1String("/social/google"));
}

bool isOAuthCallbackUrl(const QUrl &url) {
    const QString path = url.path().toLower();
    return path.contains(QLatin1String("/auth/google/callback")) ||
           path.contains(QLatin1String("/auth/google/verified"));
}

bool isPolicyScheme(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("mailto") || scheme == QLatin1String("tel");
}

QString schemeForLog(const QUrl &url) { return url.scheme().toLower().left(32); }

} // namespace pexal
