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

// True for the schemes the navigation policy decides: web pages (kept in the
// view or handed to the system browser) and mail and phone links (handed to
// the desktop). Any other scheme never reaches the view: the engine would run
// a javascript: URL in the current page, or show a data:, file:, view-source:
// or engine page, without asking the policy first.
bool isPolicyScheme(const QUrl &url);

// The scheme as a log line may name it: lower case, at most 32 characters.
QString schemeForLog(const QUrl &url);

} // namespace pexal
