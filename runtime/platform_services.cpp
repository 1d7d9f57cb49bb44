#include "runtime/platform_services.h"

namespace pexal {

ServiceRegistry &ServiceRegistry::instance() {
    static ServiceRegistry registry;
    return registry;
}

void ServiceRegistry::clear() { *this = ServiceRegistry(); }

} // namespace pexal
