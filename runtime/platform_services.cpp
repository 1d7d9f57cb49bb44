/*
 * Provides the registry's single instance and the push service's listener dispatch. The setters
 * store listeners, and the protected deliver calls run them in order. Each run is guarded, so a
 * listener that throws is reported through reportAsyncError and the remaining listeners still run.
 */
#include "runtime/platform_services.h"

#include "runtime/async.h"

namespace pexal {

ServiceRegistry &ServiceRegistry::instance() {
    static ServiceRegistry registry;
    return registry;
}

namespace {
// An empty listener is skipped, which covers a background handler that was never set.
void runListener(const PushMessagingService::MessageListener &listener, const PushMessage &message) {
    if (!listener)
        return;
    try {
        listener(message);
    } catch (...) {
        reportAsyncError(std::current_exception());
    }
}
} // namespace

void PushMessagingService::setBackgroundMessageHandler(MessageListener handler) { m_background = std::move(handler); }
void PushMessagingService::listenToForegroundMessages(MessageListener listener) {
    m_foreground.append(std::move(listener));
}
void PushMessagingService::listenToOpenedNotifications(MessageListener listener) {
    m_opened.append(std::move(listener));
}
void PushMessagingService::deliverForegroundMessage(const PushMessage &message) {
    // A copy: a listener may add listeners while it runs.
    const QList<MessageListener> listeners = m_foreground;
    for (const MessageListener &listener : listeners)
        runListener(listener, message);
}
void PushMessagingService::deliverOpenedNotification(const PushMessage &message) {
    const QList<MessageListener> listeners = m_opened;
    for (const MessageListener &listener : listeners)
        runListener(listener, message);
}
void PushMessagingService::deliverBackgroundMessage(const PushMessage &message) {
    const MessageListener handler = m_background;
    runListener(handler, message);
}

// Assigning a fresh registry resets every shared pointer, releasing the registry's references to
// the services and both messenger ends.
void ServiceRegistry::clear() { *this = ServiceRegistry(); }

} // namespace pexal
