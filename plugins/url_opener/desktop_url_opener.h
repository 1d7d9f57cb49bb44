#pragma once

#include "runtime/platform_services.h"

namespace pexal {

// Opens URLs with the desktop's default handler (the default browser for web
// addresses).
class DesktopUrlOpener final : public UrlOpener {
public:
    bool openUrl(const QUrl &url) override;
};

} // namespace pexal
