#include "app/ui/components/web_engine_profile.h"

#include "app/common/engine_accessibility.h"
#include "app/common/timing.h"
#include "app/ui/components/home_web_page.h"
#include "runtime/async.h"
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
        // The first profile starts the engine, which reads its accessibility
        // switch now and never again.
        EngineAccessibility::instance().applyBeforeEngineStart();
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
    if (engineStarted())
        return;
    // The desktop's accessibility status was asked for when the services were
    // registered and has normally answered long before the splash's first
    // frame; a slow answer holds the engine's start (not the splash) at most
    // for its limit. The home page may start the engine meanwhile.
    runDetached([]() -> QCoro::Task<> {
        auto answer = EngineAccessibility::instance().waitForAnswer(Timing::product().accessibilityStatusLimit);
        co_await std::move(answer);
        if (std::exchange(engineStarted(), true))
            co_return;
        startupTraceMark("engine-starting");
        // No navigation here: a renderer started for about:blank would be
        // swapped for a new one when the application page (another site) loads.
        warmPage() = new HomeWebPage(webEngineProfile(), QCoreApplication::instance());
        startupTraceMark("engine-started");
    }());
}

HomeWebPage *takePrewarmedPage() {
    engineStarted() = true;
    HomeWebPage *page = warmPage();
    warmPage() = nullptr;
    return page;
}

} // namespace pexal
