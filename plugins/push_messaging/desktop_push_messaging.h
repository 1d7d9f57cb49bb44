#pragma once

#include "plugins/push_messaging/desktop_notifier.h"
#include "plugins/push_messaging/firebase_installations.h"
#include "plugins/push_messaging/mcs_connection.h"
#include "plugins/push_messaging/message_encryption.h"
#include "plugins/push_messaging/push_http.h"
#include "plugins/push_messaging/push_protocol.h"
#include "runtime/platform_services.h"

#include <QObject>
#include <QSet>
#include <QUrl>

#include <deque>
#include <memory>

namespace pexal::push {

// Where the persistent ids of received messages are kept (the application's
// preference store). Credentials, installation and registration token go to
// the credential store instead.
class PushStateStore {
public:
    virtual ~PushStateStore() = default;
    virtual QStringList persistentIds() = 0;
    virtual void setPersistentIds(const QStringList &ids) = 0;
};

// The preference file the application itself uses.
class SettingsPushStateStore final : public PushStateStore {
public:
    QStringList persistentIds() override;
    void setPersistentIds(const QStringList &ids) override;
};

struct DesktopPushSettings {
    QUrl checkinUrl;
    QUrl registrationUrl;
    // The installations service's root address.
    QUrl installationsUrl;
    ConnectionEndpoint connection;
    QString chromeVersion = QStringLiteral("120.0.6099.0");
    // The Android application the project's API key is restricted to, when it
    // is: its package name and the SHA-1 of its signing certificate. Both
    // empty for an unrestricted key.
    QString androidPackage;
    QString androidCertificate;
    // The application's version code, reported with each registration.
    QString appVersionCode = QStringLiteral("1");
    ConnectionTiming timing;
    // Each request to the service's HTTPS endpoints.
    std::chrono::milliseconds requestLimit{30000};
    // Links that arrive in front less than this apart form a burst, of which
    // only the last is opened once the burst is over; zero opens each at once.
    std::chrono::milliseconds linkBurstWindow{1000};
    Scheduler *scheduler = nullptr; // Scheduler::system() when null
    std::shared_ptr<PushStateStore> state;
    std::shared_ptr<DesktopNotifier> notifier;
    // Whether the application's window is in front; its messages then take
    // the foreground path.
    std::function<bool()> windowIsActive;
    std::function<void()> raiseWindow;
};

// A push client for desktops, speaking the push service's device protocol:
// check-in, installation, registration, topics, and the persistent connection.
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
    // The running check-in has ended, well or not.
    void checkInSettled();
    // The running registration has ended, well or not.
    void registrationSettled();

private:
    QCoro::Task<Expected<DeviceCredentials>> credentials();
    QCoro::Task<Expected<DeviceCredentials>> checkIn(DeviceCredentials known);
    QCoro::Task<Expected<std::optional<QString>>> storedToken();
    QCoro::Task<Expected<QString>> registerDevice();
    QCoro::Task<Expected<QString>> registerOnce();
    QCoro::Task<> forgetToken();
    QCoro::Task<Expected<void>> topicOperation(QString topic, bool unsubscribe);
    QCoro::Task<> connectWhenReady();
    QCoro::Task<> checkInAgain();
    QCoro::Task<> registerAgain();
    QCoro::Task<> loadMessageKeys();
    // Logs `why`, then drops the refused identity with all that belonged to it.
    QCoro::Task<> forgetDevice(QString why);
    QCoro::Task<Expected<MessageKeys>> newMessageKeys();
    void handleMessages(const QList<DataMessage> &messages);
    void persistIdsSoon();
    void handleMessage(const DataMessage &message);
    void deliverInFront(const PushMessage &push);
    void openPendingLink();
    QCoro::Task<> notifyOrDeliver(PushMessage push);
    std::optional<QString> validate() const;

    DesktopPushSettings m_settings;
    Scheduler &m_scheduler;
    PushHttp m_http;
    FirebaseInstallations m_installations;
    PushOptions m_options;
    RegistrationSettings m_registration;
    bool m_platformReady = false;
    std::optional<DeviceCredentials> m_device;
    // The keys an encrypted payload is opened with; made at registration and
    // kept in the credential store.
    std::optional<MessageKeys> m_messageKeys;
    bool m_checkingIn = false;
    bool m_connectionStarted = false;
    // The connection was stopped with refused credentials and waits for new ones.
    bool m_restartAfterCheckIn = false;
    // The refused identity had a registration: the new one registers at once.
    bool m_registerAfterCheckIn = false;
    QString m_lastCheckInError;
    ScheduledTask m_nextCheckIn;
    // The registration token as the credential store holds it, once read.
    std::optional<QString> m_token;
    bool m_tokenLoaded = false;
    bool m_registering = false;
    QString m_lastRegistrationError;
    McsConnection *m_connection = nullptr;
    // Ids acted on recently, so a message delivered again after a reconnect
    // is acted on once.
    QSet<QString> m_seen;
    std::deque<QString> m_seenOrder;
    // Received ids the server has not yet been told of at a login; written
    // to the state store a little later, in one go.
    QStringList m_pendingIds;
    ScheduledTask m_persistIds;
    // The last link of the burst that is arriving, and how many it had.
    std::optional<PushMessage> m_pendingLink;
    int m_burstLinks = 0;
    ScheduledTask m_linkWindow;
};

} // namespace pexal::push
