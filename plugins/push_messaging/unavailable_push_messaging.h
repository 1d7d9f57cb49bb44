#pragma once

#include "runtime/platform_services.h"

namespace pexal {

// Stands in until push messaging is wired: start-up logs the failure and goes
// on without push messages, sign-in sends no token and topic calls fail.
class UnavailablePushMessaging final : public PushMessagingService {
public:
    QCoro::Task<Expected<void>> initializePlatform(PushOptions) override {
        co_return fail(QStringLiteral("Push messaging is not available in this build"));
    }
    QCoro::Task<Expected<void>> initializeMessaging() override {
        co_return fail(QStringLiteral("Push messaging is not available in this build"));
    }
    // No registration: the web application receives an empty token.
    QCoro::Task<Expected<std::optional<QString>>> token() override { co_return std::optional<QString>(); }
    QCoro::Task<Expected<void>> subscribeToTopic(QString) override {
        co_return fail(QStringLiteral("Push messaging is not available in this build"));
    }
    QCoro::Task<Expected<void>> unsubscribeFromTopic(QString) override {
        co_return fail(QStringLiteral("Push messaging is not available in this build"));
    }
};

} // namespace pexal
