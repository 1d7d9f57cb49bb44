#pragma once

#include "runtime/platform_services.h"

namespace pexal {

// Version and build number as this build was configured.
class BuildPackageInfo final : public PackageInfoService {
public:
    QCoro::Task<Expected<PackageInfo>> packageInfo() override;
};

} // namespace pexal
