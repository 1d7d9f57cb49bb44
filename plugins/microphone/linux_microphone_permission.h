#pragma once

#include "runtime/platform_services.h"

namespace pexal {

// Linux has no per-application microphone gate: every application may open
// the sound server's inputs, so the permission is always granted and there is
// no settings page to open.
class LinuxMicrophonePermission final : public MicrophonePermission {
public:
    QCoro::Task<Status> status() override { co_return Status::Granted; }
    QCoro::Task<Status> request() override { co_return Status::Granted; }
    QCoro::Task<bool> openSettings() override { co_return false; }
};

} // namespace pexal
