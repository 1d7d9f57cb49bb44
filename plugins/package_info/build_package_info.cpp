/*
 * Reports the version and build number compiled into this build's configuration.
 */
#include "plugins/package_info/build_package_info.h"

#include "pexal/build_config.h"

namespace pexal {

QCoro::Task<Expected<PackageInfo>> BuildPackageInfo::packageInfo() {
    co_return PackageInfo{QString::fromUtf8(build::appVersion), QString::fromUtf8(build::buildNumber)};
}

} // namespace pexal
