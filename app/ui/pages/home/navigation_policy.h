#pragma once

#include <QString>
#include <QUrl>

namespace pexal {

// The account hosts whose pages the native sign-in replaces.
struct SignInHosts {
    QString accountHost;  // Google's account sign-in host
    QString oauthApiHost; // Google's OAuth 2.0 API host
    QString youtubeHost;  // YouTube's account host

    // The hosts this build was configured with.
    static SignInHosts fromBuildSettings();
};

// True for a sign-in page: one of the sign-in hosts (or a subdomain of the
// account host), or a path that names an OAuth or Google sign-in route.
bool isOAuthUrl(const QUrl &url, const SignInHosts &hosts);

// True for the web application's return address after a Google sign-in.
bool isOAuthCallbackUrl(const QUrl &url);

} // namespace pexal
