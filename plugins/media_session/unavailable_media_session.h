#pragma once

#include "runtime/platform_services.h"

namespace pexal {

// Stands in until OS media controls are wired: start-up logs the failure and
// goes on without media controls.
class UnavailableMediaSession final : public MediaSessionService {
public:
    QCoro::Task<Expected<void>> initialize() override {
        co_return fail(QStringLiteral("OS media controls are not available in this build"));
    }
};

} // namespace pexal
