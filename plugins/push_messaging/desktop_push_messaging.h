#pragma once

#include "plugins/push_messaging/desktop_notifier.h"
#include "plugins/push_messaging/mcs_connection.h"
#include "plugins/push_messaging/push_protocol.h"
#include "runtime/platform_services.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <deque>
#include <memory>

namespace pexal::push {

// Where the registration token and the received persistent ids are kept
// (the application's preference store); device credentials go to the
// credential store instead.
class PushStateStore {
public:
    virtual ~PushStateStore() = default;
    virtual std::optional<QString> registrationToken() = 0;
    // An empty token forgets the stored one.
    virtual void setRegistrationToken(const QString &token) = 0;
    virtual QStringList persistentIds() = 0;
    virtual void setPersistentIds(const QStringList &ids) = 0;
};

// The preference file the application itself uses.
class SettingsPushStateStore final : public PushStateStore {
public:
    std::optional<QString> registrationToken() override;
    void setRegistrationToken(const QString &token) override;
    QStringList persistentIds() override;
    void setPersistentIds(const QStringList &ids) override;
};

struct DesktopPushSettings {
    QUrl checkinUrl;
    QUrl registrationUrl;
    ConnectionEndpoint connection;
    QString chromeVersion = QStringLiteral("120.0.6099.0");
    ConnectionTiming timing;
    // Each check-in and registration request.
    std::chrono::milliseconds requestLimit{30000};
    Scheduler *scheduler = nullptr; // Scheduler::system() when null
    std::shared_ptr<PushStateStore> state;
    std::shared_ptr<DesktopNotifier> notifier;
    // Whether the application's window is in front; its messages then take
    // the foreground path.
    std::function<bool()> windowIsActive;
    std::function<void()> raiseWindow;
};

// A push client for desktops, speaking the push service's device protocol:
// check-in, registration, topics, and the persistent connection.
class DesktopPushMessaging final : public QObject, public PushMessagingService {
    Q_OBJECT
public:
    explicit DesktopPushMessaging(DesktopPushSettings settings, QObject *parent = nullptr);
    ~DesktopPushMessaging() override;

    QCoro::Task<Expected<void>> initializePlatform(PushOptions options) override;
    QCoro::Task<Expected<void>> initializeMessaging() override;
    QCoro::Task<Expected<std::optional<QString>>> token() override;
    QCoro::Task<Expected<void>> subscribeToTopic(QString topic) override;
    QCoro::Task<Expected<void>> unsubscribeFromTopic(QString topic) override;
    QCoro::Task<Expected<bool>> requestPermission() override;

    McsConnection *connection() const { return m_connection; }

Q_SIGNALS:
    // A message has been received, acknowledged and handed on.
    void messageHandled(const QString &persistentId);
    // The running check-in has ended, well or not.
    void checkInSettled();

private:
    QCoro::Task<Expected<DeviceCredentials>> credentials();
    QCoro::Task<Expected<DeviceCredentials>> checkIn();
    QCoro::Task<Expected<QByteArray>> post(QUrl url, QByteArray contentType, QByteArray body,
                                           std::optional<DeviceCredentials> device, int *status);
    QCoro::Task<Expected<void>> topicOperation(QString topic, bool unsubscribe);
    QCoro::Task<> connectWhenReady();
    QCoro::Task<> loadMessageKeys();
    // Logs `why`, then drops the refused identity with all that belonged to it.
    QCoro::Task<> forgetDevice(QString why);
    QCoro::Task<Expected<MessageKeys>> newMessageKeys();
    void handleMessage(const DataMessage &message);
    QCoro::Task<> notifyOrDeliver(PushMessage push, QString persistentId);
    std::optional<QString> validate() const;

    DesktopPushSettings m_settings;
    Scheduler &m_scheduler;
    RegistrationSettings m_registration;
    bool m_platformReady = false;
    std::optional<DeviceCredentials> m_device;
    // The keys senders encrypt payloads to; made at registration and kept in
    // the credential store.
    std::optional<MessageKeys> m_messageKeys;
    bool m_checkingIn = false;
    bool m_connectionStarted = false;
    // The connection was stopped with refused credentials and waits for new ones.
    bool m_restartAfterCheckIn = false;
    QString m_lastCheckInError;
    QNetworkAccessManager m_network;
    McsConnection *m_connection = nullptr;
    // Ids acted on recently, so a message delivered again after a reconnect
    // is acted on once.
    QSet<QString> m_seen;
    std::deque<QString> m_seenOrder;
};

} // namespace pexal::push
