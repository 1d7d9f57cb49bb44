#pragma once

#include "runtime/platform_services.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QVariantMap>
#include <optional>

class QSocketNotifier;

namespace pexal {

struct ManagedNetworkState;

// Connection kinds on Linux. NetworkManager answers when it runs on the bus;
// otherwise the kernel does, through an rtnetlink socket that reports every
// link, address and route change. NetworkManager coming or going later moves
// the monitor between the two. D-Bus is only ever called asynchronously.
class LinuxConnectivityMonitor final : public ConnectivityMonitor {
    Q_OBJECT
public:
    enum class Source { None, Kernel, NetworkManager };

    // Looks for NetworkManager on the system bus.
    explicit LinuxConnectivityMonitor(QObject *parent = nullptr);
    // Looks for NetworkManager on the given bus; std::nullopt watches the
    // kernel only.
    explicit LinuxConnectivityMonitor(std::optional<QDBusConnection> networkManagerBus,
                                      QObject *parent = nullptr);
    ~LinuxConnectivityMonitor() override;

    // False when neither the kernel (rtnetlink) nor a bus to find
    // NetworkManager on can be asked. With the kernel the current kinds are
    // known when this returns; NetworkManager's answer follows later. Without
    // it (no rtnetlink) the list stays empty until NetworkManager answers.
    bool start() override;
    QList<ConnectionKind> currentKinds() const override { return m_kinds; }
    // Who answers right now.
    Source source() const { return m_source; }

private Q_SLOTS:
    void onManagerPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                    const QStringList &invalidated);
    void onManagerStateChanged(uint state);

private:
    bool openKernelEvents();
    void closeKernelEvents();
    void onKernelEvents();
    void scheduleKernelEvaluation();
    bool evaluateKernel();
    void watchManager();
    void scheduleManagerRefresh();
    // Asks NetworkManager for its state and each active connection; applies
    // the answer unless a later refresh or a fall-back has begun meanwhile.
    QCoro::Task<> refreshManager();
    void finishManagerRefresh(const ManagedNetworkState &state);
    void fallBackToKernel();
    void apply(const QList<ConnectionKind> &kinds);

    bool m_watchManager = true;
    std::optional<QDBusConnection> m_bus;
    bool m_started = false;
    Source m_source = Source::None;
    QList<ConnectionKind> m_kinds;

    int m_eventSocket = -1;
    QSocketNotifier *m_notifier = nullptr;
    bool m_kernelEvaluationPending = false;

    bool m_managerRefreshPending = false;
    // Each refresh gets a number; answers to older ones are dropped.
    quint64 m_managerGeneration = 0;
};

} // namespace pexal
