#pragma once

#include "plugins/push_messaging/desktop_notifier.h"

#include <QHash>
#include <QObject>

#include <optional>

class QDBusServiceWatcher;

namespace pexal::push {

// Notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), opened by its
// "default" action. Title and body are the sender's plain text: a service
// that reads markup in bodies gets the body escaped, so a message cannot
// bring its own markup, links or images; the title is plain text to every
// service.
class LinuxDesktopNotifier final : public QObject, public DesktopNotifier {
    Q_OBJECT
public:
    explicit LinuxDesktopNotifier(QString applicationName, QObject *parent = nullptr);

    QCoro::Task<bool> isAvailable() override;
    void show(const QString &title, const QString &body, std::function<void()> activated) override;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    void listen();
    void watch();

    QString m_applicationName;
    bool m_listening = false;
    // The last answers, kept until the service's owner changes.
    std::optional<bool> m_available;
    std::optional<bool> m_bodyMarkup;
    quint64 m_ownerChanges = 0;
    QDBusServiceWatcher *m_watcher = nullptr;
    QHash<uint, std::function<void()>> m_pending;
};

} // namespace pexal::push
