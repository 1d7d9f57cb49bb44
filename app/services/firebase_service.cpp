#include "app/services/firebase_service.h"

#include "app/services/notification_handler.h"
#include "runtime/async.h"

#include <memory>
#include <stdexcept>

namespace pexal {

namespace {
std::optional<QString> &heldToken() {
    static std::optional<QString> token;
    return token;
}

// Throws the push client's failure so that one guarded sequence can skip
// the steps after it.
template<typename T>
void throwIfFailed(const Expected<T> &outcome) {
    if (!outcome)
        throw std::runtime_error(outcome.error().toStdString());
}

void handleForegroundMessage(const PushMessage &message) { NotificationHandler::handleForegroundMessage(message); }
void handleNotificationTap(const PushMessage &message) { NotificationHandler::handleNotificationTap(message); }
} // namespace

void firebaseMessagingBackgroundHandler(const PushMessage &) {
    const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
    if (!push)
        return;
    // Nothing is done with the message; the instance only has to be up.
    auto initializing = push->initializeMessaging();
    runDetached(std::move(initializing));
}

const std::optional<QString> &FirebaseService::fcmToken() { return heldToken(); }

void FirebaseService::resetForTesting() { heldToken().reset(); }

QCoro::Task<> FirebaseService::initialize() {
    try {
        const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
        if (!push)
            co_return;
        auto initializing = push->initializeMessaging();
        const Expected<void> up = co_await std::move(initializing);
        throwIfFailed(up);
        auto fcm = initializeFCM();
        co_await std::move(fcm);
    } catch (...) {
    }
}

QCoro::Task<> FirebaseService::initializeFCM() {
    try {
        const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
        if (!push)
            co_return;
        auto asking = push->requestPermission();
        // Whatever the user answered, the token and the listeners follow.
        const Expected<bool> permission = co_await std::move(asking);
        throwIfFailed(permission);
        // The fetch completes whatever the service answered (a failure keeps
        // the token held before): an offline first start still listens.
        auto token = fetchFCMToken();
        co_await std::move(token);
        configureMessageHandlers();
    } catch (...) {
    }
}

QCoro::Task<> FirebaseService::fetchFCMToken() {
    const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
    if (!push)
        co_return;
    try {
        auto request = push->token();
        Expected<std::optional<QString>> answer = co_await std::move(request);
        // A failure keeps what was held before.
        if (answer)
            heldToken() = answer.value();
    } catch (...) {
    }
}

QCoro::Task<std::optional<QString>> FirebaseService::getFCMToken() {
    if (!heldToken()) {
        auto fetch = fetchFCMToken();
        co_await std::move(fetch);
    }
    std::optional<QString> token = heldToken();
    co_return token;
}

void FirebaseService::configureMessageHandlers() {
    const std::shared_ptr<PushMessagingService> push = services().pushMessaging;
    if (!push)
        return;
    push->setBackgroundMessageHandler(&firebaseMessagingBackgroundHandler);
    push->listenToForegroundMessages(&handleForegroundMessage);
    push->listenToOpenedNotifications(&handleNotificationTap);
    // Not awaited: set-up goes on while the client looks for the message.
    auto initial = deliverInitialMessage(push);
    runDetached(std::move(initial));
}

QCoro::Task<> FirebaseService::deliverInitialMessage(std::shared_ptr<PushMessagingService> push) {
    auto asking = push->initialMessage();
    const Expected<std::optional<PushMessage>> initial = co_await std::move(asking);
    if (initial && initial.value())
        NotificationHandler::handleNotificationTap(*initial.value());
}

} // namespace pexal
