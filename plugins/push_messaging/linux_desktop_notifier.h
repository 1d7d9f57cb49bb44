#pragma once

#include "plugins/push_messaging/desktop_notifier.h"

#include <QHash>
#include <QObject>

namespace pexal::push {

// Notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), opened by its
// "default" action.
class LinuxDesktopNotifier final : public QObject, public DesktopNotifier {
    Q_OBJECT
public:
    explicit LinuxDesktopNotifier(QString applicationName, QObject *parent = nullptr);

    bool isAvailable() override;
    void show(const QString &title, const QString &body, std::function<void()> activated) override;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    void listen();

    QString m_applicationName;
    bool m_listening = false;
    QHash<uint, std::function<void()>> m_pending;
};

} // namespace pexal::push
