#include "app/ui/components/web_engine_profile.h"

#include "app/ui/components/home_web_page.h"
#include "runtime/platform_services.h"
#include "runtime/startup_trace.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <utility>

namespace pexal {

namespace {
QPointer<HomeWebPage> &warmPage() {
    static QPointer<HomeWebPage> page;
    return page;
}
// Once a page has been made, by the prewarm or by a web view that found none
// waiting, the engine runs: a later prewarm would only add an idle page.
bool &engineStarted() {
    static bool started = false;
    return started;
}
} // namespace

QWebEngineProfile *webEngineProfile() {
    static QWebEngineProfile *profile = [] {
        // Parented to the application so it outlives every page that uses it.
        auto *p = new QWebEngineProfile(QStringLiteral("pexal"), QCoreApplication::instance());
        if (const auto paths = services().paths) {
            if (const auto dir = paths->supportDirectory(); dir.ok() && !dir.value().isEmpty()) {
                p->setPersistentStoragePath(dir.value() + QStringLiteral("/webview"));
                p->setCachePath(dir.value() + QStringLiteral("/webview-cache"));
            }
        }
        p->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
        p->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        return p;
    }();
    return profile;
}

void prewarmWebEngine() {
    if (std::exchange(engineStarted(), true))
        return;
    startupTraceMark("engine-starting");
    auto *page = new HomeWebPage(webEngineProfile(), QCoreApplication::instance());
    startupTraceMark("engine-started");
    // No navigation here: a renderer started for about:blank would be
    // swapped for a new one when the application page (another site) loads.
    warmPage() = page;
}

HomeWebPage *takePrewarmedPage() {
    engineStarted() = true;
    HomeWebPage *page = warmPage();
    warmPage() = nullptr;
    return page;
}

} // namespace pexal
