/*
 * Declares the Linux device-information service; the platform name and device type are fixed
 * strings, and the other answers are read from the system.
 */
#pragma once

#include "runtime/platform_services.h"

namespace pexal {

class LinuxDeviceInfo final : public DeviceInfoService {
public:
    QCoro::Task<Expected<QString>> rawIdentifier() override;
    QCoro::Task<Expected<QString>> computerName() override;
    QString hostName() override;
    QString osVersion() override;
    QString platformName() override { return QStringLiteral("linux"); }
    QString deviceType() override { return QStringLiteral("desktop"); }
};

} // namespace pexal
