#pragma once

#include "runtime/platform_services.h"

namespace pexal {

// Stands in until push messaging is wired: start-up logs the failure and goes
// on without push messages.
class UnavailablePushMessaging final : public PushMessagingService {
public:
    QCoro::Task<Expected<void>> initializePlatform(PushOptions) override {
        co_return fail(QStringLiteral("Push messaging is not available in this build"));
    }
    QCoro::Task<Expected<void>> initializeMessaging() override {
        co_return fail(QStringLiteral("Push messaging is not available in this build"));
    }
};

} // namespace pexal
