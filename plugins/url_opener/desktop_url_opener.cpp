/*
 * An invalid URL returns false without asking the desktop.
 */
#include "plugins/url_opener/desktop_url_opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace pexal {

bool DesktopUrlOpener::openUrl(const QUrl &url) { return url.isValid() && QDesktopServices::openUrl(url); }

} // namespace pexal
