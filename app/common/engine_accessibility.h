#pragma once

#include "app/common/timing.h"
#include "runtime/scheduler.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <optional>

namespace pexal {

class AccessibilityStatus;

// The environment variable through which the web engine learns, once, when
// it starts, whether to build the accessibility tree of its pages.
inline constexpr char engineAccessibilityVariable[] = "QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY";

// What the variable is set to before the engine starts: "1" when the desktop's
// accessibility is on. Off, engines that follow the desktop by themselves get
// "0" and older ones, which turn on for any value, nothing. A value the user
// set is kept as it is. nullopt: leave the variable alone.
std::optional<QByteArray> engineAccessibilityValue(bool desktopOn, bool userSetIt, bool engineDefaultsOn);
// Whether this build's web engine builds its pages' trees unless told not to.
bool engineAccessibilityDefaultsOn();

// The web engine's accessibility follows the desktop's. A full tree for every
// page costs the engine CPU and memory, so it is on only when the desktop's
// accessibility status (a screen reader or another assistive tool) is on when
// the engine starts. The engine reads its switch once: a desktop that turns
// its accessibility on later gets one log line saying a restart is needed.
class EngineAccessibility final : public QObject {
    Q_OBJECT
public:
    // The process-wide one, following the registered status service.
    static EngineAccessibility &instance();

    explicit EngineAccessibility(QObject *parent = nullptr);
    // The status service to follow; none counts as off.
    void follow(std::shared_ptr<AccessibilityStatus> status);

    // Completes once the desktop has answered, or at `limit`.
    QCoro::Task<> waitForAnswer(std::chrono::milliseconds limit, Scheduler &scheduler = Scheduler::system());
    // Sets the engine's switch from what is known now (unknown counts as off).
    // Only the first call acts: the engine reads its switch once.
    void applyBeforeEngineStart();

    bool engineStarted() const { return m_engineStarted; }
    bool engineAccessible() const { return m_engineAccessible; }

Q_SIGNALS:
    void answered();

private:
    void statusChanged(bool on);

    std::shared_ptr<AccessibilityStatus> m_status;
    QMetaObject::Connection m_statusConnection;
    bool m_engineStarted = false;
    bool m_engineAccessible = false;
    bool m_restartReported = false;
};

} // namespace pexal
