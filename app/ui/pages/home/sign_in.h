#pragma once

#include "runtime/platform_services.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

namespace pexal {

class HomePageState;

// The text that stands for a token in the console: "NULL" when there is
// none, otherwise its length only.
QString tokenPreview(const std::optional<QString> &token);

// The web application's sign-in callback: the application URL followed by
// "/auth/google/callback", with id_token, fcm_token, device_id, email,
// display_name and platform in this order, encoded as form components.
// Fails with "Google Sign-In did not return id_token" without an ID token.
Expected<QUrl> googleSignInResultUri(const QString &appUrl, const SignInAccount &account,
                                     const std::optional<QString> &fcmToken, const QString &deviceId,
                                     const QString &platform);

// The native Google sign-in started by the navigation policy: initialises the
// sign-in client once per process, signs a remembered account out so the
// picker always shows, lets the user pick an account and loads the callback
// page with its ID token in the home page. Never fails; progress goes to the
// console without any token, code or query.
QCoro::Task<> runGoogleSignIn(QPointer<HomePageState> page);

// Forgets the process-wide initialisation (each test case is a fresh process).
void resetSignInInitializationForTesting();

} // namespace pexal
