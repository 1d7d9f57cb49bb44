#include "app/services/firebase_service.h"

#include "runtime/platform_services.h"

#include <memory>

namespace pexal {

namespace {
std::optional<QString> &heldToken() {
    static std::optional<QString> token;
    return token;
}
} // namespace

const std::optional<QString> &FirebaseService::fcmToken() { return heldToken(); }

void FirebaseService::resetForTesting() { heldToken().reset(); }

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

} // namespace pexal
