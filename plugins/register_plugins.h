#pragma once

namespace pexal {
class ServiceRegistry;

// Fills the registry with this OS's implementations of the platform services.
void registerPlatformServices(ServiceRegistry &registry);
} // namespace pexal
