#pragma once

#include "runtime/platform_services.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace pexal {

// The application's side of push messaging: set-up, the registration token
// (kept for the life of the process once the push client gave one) and the
// message listeners.
class FirebaseService final {
public:
    FirebaseService() = delete;

    // Brings the default instance up again, then asks for permission, fetches
    // the token and attaches the listeners. Never fails.
    static QCoro::Task<> initialize();

    // The token, fetched from the push client when none is held yet. Absent
    // when the client has none or fails; never fails itself.
    static QCoro::Task<std::optional<QString>> getFCMToken();

    // The token held now, without asking the push client.
    static const std::optional<QString> &fcmToken();
    // Forgets the held token (tests start each case from a fresh process state).
    static void resetForTesting();

private:
    static QCoro::Task<> initializeFCM();
    static QCoro::Task<> fetchFCMToken();
    static void configureMessageHandlers();
    static QCoro::Task<> deliverInitialMessage(std::shared_ptr<PushMessagingService> push);
};

// Given to the push client for messages that arrive while the application is
// not in front: it only makes sure the default instance is up.
void firebaseMessagingBackgroundHandler(const PushMessage &message);

} // namespace pexal
