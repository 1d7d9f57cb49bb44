/*
 * Decides once, before the web engine starts, whether the engine builds accessibility trees, by
 * setting an environment variable from the desktop's accessibility status. The singleton follows a
 * status service. waitForAnswer lets start-up wait, up to a limit, for that status to become
 * known. applyBeforeEngineStart then sets the variable. Later status changes emit answered and,
 * when accessibility turns on too late, log one restart notice.
 */
#include "app/common/engine_accessibility.h"

#include "app/common/startup_diagnostics.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"

#include <QtGlobal>

namespace pexal {

// Example: desktop off, not user-set, engine defaulting on gives "0"; the same with an older
// engine gives nullopt. userSetIt is checked first, so a user's value wins even with the desktop
// on.
std::optional<QByteArray> engineAccessibilityValue(bool desktopOn, bool userSetIt, bool engineDefaultsOn) {
    if (userSetIt)
        return std::nullopt;
    if (desktopOn)
        return QByteArrayLiteral("1");
    if (engineDefaultsOn)
        return QByteArrayLiteral("0");
    return std::nullopt;
}

// QT_VERSION is fixed at compile time, so the answer describes the Qt this binary was built
// against.
bool engineAccessibilityDefaultsOn() {
    // Qt WebEngine 6.6 turned the default around: before it, any value turns
    // the tree on and only an unset variable keeps it off.
    return QT_VERSION >= QT_VERSION_CHECK(6, 6, 0);
}

EngineAccessibility &EngineAccessibility::instance() {
    // Built on the first call, and it follows the registered service before any caller receives
    // it.
    static EngineAccessibility *one = [] {
        auto *e = new EngineAccessibility;
        e->follow(services().accessibility);
        return e;
    }();
    return *one;
}

EngineAccessibility::EngineAccessibility(QObject *parent) : QObject(parent) {}

void EngineAccessibility::follow(std::shared_ptr<AccessibilityStatus> status) {
    // The old connection is dropped first so a replaced status service can no longer reach
    // statusChanged.
    disconnect(m_statusConnection);
    m_status = std::move(status);
    if (m_status)
        m_statusConnection = connect(m_status.get(), &AccessibilityStatus::changed, this,
                                     &EngineAccessibility::statusChanged);
}

QCoro::Task<> EngineAccessibility::waitForAnswer(std::chrono::milliseconds limit, Scheduler &scheduler) {
    // Returns at once when there is no service or the status is already known, so only an
    // unanswered desktop makes start-up wait.
    if (!m_status || m_status->isOn().has_value())
        co_return;
    // The notifier belongs to this frame: an answer or a deadline after it
    // has gone finds nobody to tell.
    auto notifier = std::make_unique<CompletionNotifier>();
    connect(this, &EngineAccessibility::answered, notifier.get(), &CompletionNotifier::done);
    QPointer<CompletionNotifier> target(notifier.get());
    // Whichever fires first, the answered signal or this deadline, emits done and resumes the
    // await below.
    ScheduledTask deadline = scheduler.callAfter(limit, notifier.get(), [target] {
        if (target)
            Q_EMIT target->done();
    });
    auto signalled = qCoro(notifier.get(), &CompletionNotifier::done);
    co_await std::move(signalled);
}

void EngineAccessibility::applyBeforeEngineStart() {
    // std::exchange sets the flag and returns its old value, so only the first call gets past
    // here.
    if (std::exchange(m_engineStarted, true))
        return;
    // An unknown status (isOn still empty) counts as off.
    const bool desktopOn = m_status && m_status->isOn().value_or(false);
    const bool userSetIt = qEnvironmentVariableIsSet(engineAccessibilityVariable);
    if (const auto value = engineAccessibilityValue(desktopOn, userSetIt, engineAccessibilityDefaultsOn()))
        qputenv(engineAccessibilityVariable, *value);
    // Records what the engine was started with; statusChanged compares later changes against it.
    m_engineAccessible = desktopOn;
    if (desktopOn)
        StartupDiagnostics::log(QStringLiteral("Desktop accessibility is on; the web page is exposed to assistive "
                                               "technologies."));
}

void EngineAccessibility::statusChanged(bool on) {
    Q_EMIT answered();
    // answered is emitted for every change, including off. The notice is logged only when
    // accessibility turns on after start on an engine started without it, and only once because of
    // the exchange on m_restartReported.
    if (!on || !m_engineStarted || m_engineAccessible || std::exchange(m_restartReported, true))
        return;
    StartupDiagnostics::log(QStringLiteral("Desktop accessibility turned on after the web engine started; restart "
                                           "Pexal so assistive technologies can read the web page."));
}

} // namespace pexal
