/*
 * Declares the path service that answers with QStandardPaths' writable locations.
 */
#pragma once

#include "runtime/platform_services.h"

namespace pexal {

class StandardPaths final : public PathService {
public:
    Expected<QString> supportDirectory() override;
    Expected<QString> documentsDirectory() override;
};

} // namespace pexal
