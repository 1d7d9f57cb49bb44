#include "app/ui/components/web_engine_profile.h"

#include "runtime/platform_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace pexal {

namespace {
QPointer<QWebEnginePage> &warmPage() {
    static QPointer<QWebEnginePage> page;
    return page;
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
    if (warmPage())
        return;
    auto *page = new QWebEnginePage(webEngineProfile(), QCoreApplication::instance());
    page->setUrl(QUrl(QStringLiteral("about:blank")));
    warmPage() = page;
}

QWebEnginePage *takePrewarmedPage() {
    QWebEnginePage *page = warmPage();
    warmPage() = nullptr;
    return page;
}

} // namespace pexal
