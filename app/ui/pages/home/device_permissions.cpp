/*
 * Asks the user, one dialog at a time, whether a site may use a device, and remembers each answer
 * for this object's life, keyed by scheme, host, port and resource. ask looks for a remembered
 * answer, waits on m_questionEnded while another question is open, then runs the prompt and stores
 * its result before waking the waiters.
 */
#include "app/ui/pages/home/device_permissions.h"

#include "app/common/startup_diagnostics.h"
#include "runtime/async.h"

#include <memory>

namespace pexal {

namespace {

QString answerKey(const QUrl &origin, DeviceResource resource) {
    const QUrl site = origin.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                                      QUrl::RemoveFragment);
    return site.toString(QUrl::FullyEncoded) + u'|' + QString::number(int(resource));
}

} // namespace

HomeDevicePermissions::HomeDevicePermissions(QObject *parent)
    : QObject(parent), m_questionEnded(new CompletionNotifier(this)) {}

HomeDevicePermissions::~HomeDevicePermissions() = default;

// A value outside the listed ones falls back to asking.
bool HomeDevicePermissions::asksUser(DeviceResource resource) {
    switch (resource) {
    case DeviceResource::Camera:
    case DeviceResource::CameraAndMicrophone:
    case DeviceResource::ScreenCapture:
    case DeviceResource::ScreenCaptureWithAudio:
    case DeviceResource::Geolocation:
    case DeviceResource::PointerLock:
        return true;
    case DeviceResource::Notifications:
    case DeviceResource::Microphone:
    case DeviceResource::Other:
        return false;
    }
    return true;
}

QString HomeDevicePermissions::siteName(const QUrl &origin) {
    QString host = origin.host();
    const int port = origin.port();
    const QString scheme = origin.scheme().toLower();
    // A missing port (-1) or the scheme's usual one is left out: https on 443 shows only the host,
    // https on 8443 shows "host:8443".
    const bool defaultPort = port < 0 || (scheme == QLatin1String("http") && port == 80) ||
                             (scheme == QLatin1String("https") && port == 443);
    if (defaultPort)
        return host;
    // An IPv6 host keeps its brackets before a port, as in an address.
    const QString shown = host.contains(u':') ? u'[' + host + u']' : host;
    return shown + u':' + QString::number(port);
}

std::optional<bool> HomeDevicePermissions::rememberedAnswer(const QUrl &origin, DeviceResource resource) const {
    const QString key = answerKey(origin, resource);
    if (!m_answers.contains(key))
        return std::nullopt;
    return m_answers.value(key);
}

QCoro::Task<bool> HomeDevicePermissions::ask(PermissionRequest request) {
    QPointer<HomeDevicePermissions> self(this);
    const QString key = answerKey(request.origin, request.resource);
    // Several askers may wait on the same notification and only the first woken opens the next
    // dialog, so each re-checks both the answers and the open flag.
    for (;;) {
        if (m_answers.contains(key))
            co_return m_answers.value(key);
        if (!m_questionOpen)
            break;
        // Another question is open: one dialog at a time. Its end may have
        // answered this one too.
        auto ended = qCoro(m_questionEnded, &CompletionNotifier::done);
        co_await std::move(ended);
        if (!self)
            co_return false;
    }
    // Copied so this call keeps its prompt if m_prompt is replaced meanwhile; without a prompt the
    // request is refused and nothing is remembered.
    const Prompt prompt = m_prompt;
    if (!prompt)
        co_return false;

    m_questionOpen = true;
    bool allowed = false;
    try {
        auto answering = prompt(request.resource, siteName(request.origin));
        allowed = co_await std::move(answering);
    } catch (...) {
        StartupDiagnostics::log(QStringLiteral("Permission question failed; counted as a refusal."),
                                describeException(std::current_exception()));
        allowed = false;
    }
    if (!self)
        co_return false;
    m_answers.insert(key, allowed);
    // Cleared and announced only after the answer is stored, so a waiter for the same key finds it
    // at once.
    m_questionOpen = false;
    // Whoever waits looks again, finding this answer or asking its own question.
    Q_EMIT m_questionEnded->done();
    co_return allowed;
}

} // namespace pexal
