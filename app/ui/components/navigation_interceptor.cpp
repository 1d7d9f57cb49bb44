/*
 * Keeps planned frame redirects, keyed by URL without its fragment, together with the set of their
 * targets. interceptRequest uses up a plan on the first matching main-frame or sub-frame request.
 * The targets stay recorded until forgetRedirects clears both tables.
 */
#include "app/ui/components/navigation_interceptor.h"

namespace pexal {

namespace {
// Requests carry no fragment; navigations may.
QUrl requestKey(const QUrl &url) { return url.adjusted(QUrl::RemoveFragment); }
} // namespace

void NavigationInterceptor::redirectWhenRequested(const QUrl &from, const QUrl &to) {
    m_planned.insert(requestKey(from), to);
    m_targets.insert(requestKey(to));
}

bool NavigationInterceptor::isRedirectTarget(const QUrl &url) const { return m_targets.contains(requestKey(url)); }

void NavigationInterceptor::forgetRedirects() {
    m_planned.clear();
    m_targets.clear();
}

void NavigationInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info) {
    const auto type = info.resourceType();
    if (type != QWebEngineUrlRequestInfo::ResourceTypeMainFrame && type != QWebEngineUrlRequestInfo::ResourceTypeSubFrame)
        return;
    const auto planned = m_planned.find(requestKey(info.requestUrl()));
    if (planned == m_planned.end())
        return;
    const QUrl target = planned.value();
    // The entry is erased before redirecting, so each plan moves one request only; later requests
    // for the same URL go through unchanged.
    m_planned.erase(planned);
    info.redirect(target);
}

} // namespace pexal
