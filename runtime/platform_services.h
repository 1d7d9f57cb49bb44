#pragma once

// The platform services that App reaches only through these interfaces. The
// host registers real implementations (plugins/); tests register fakes.

#include "runtime/expected.h"
#include "runtime/media_session.h"

#include <QCoroTask>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

#include <memory>
#include <optional>

class QUrl;
class QWidget;

namespace pexal {

class BinaryMessenger;

// Where App puts its root screen: the host's main window content.
class RootView {
public:
    virtual ~RootView() = default;
    // Replaces the whole content of the window; the view takes ownership.
    virtual void setRootWidget(QWidget *widget) = 0;
    virtual QWidget *window() = 0;
};

// The operating system's credential store.
class SecureStore {
public:
    enum class Status { Ok, NotFound, Failed };
    struct Result {
        Status status = Status::Failed;
        QString value;
        QString error;
    };
    virtual ~SecureStore() = default;
    virtual QCoro::Task<Result> read(QString key) = 0;
    virtual QCoro::Task<Result> write(QString key, QString value) = 0;
    virtual QCoro::Task<Result> remove(QString key) = 0;
};

class DeviceInfoService {
public:
    virtual ~DeviceInfoService() = default;
    // The machine's own identifier, untrimmed, as the platform reports it.
    virtual QCoro::Task<Expected<QString>> rawIdentifier() = 0;
    // The human-readable name of the computer.
    virtual QCoro::Task<Expected<QString>> computerName() = 0;
    virtual QString hostName() = 0;
    virtual QString osVersion() = 0;
    // Constant per build: "linux", "macos", "windows".
    virtual QString platformName() = 0;
    virtual QString deviceType() = 0;
};

struct PackageInfo {
    QString version;
    QString buildNumber;
};

class PackageInfoService {
public:
    virtual ~PackageInfoService() = default;
    virtual QCoro::Task<Expected<PackageInfo>> packageInfo() = 0;
};

class PathService {
public:
    virtual ~PathService() = default;
    // The application's private support directory (not created here).
    virtual Expected<QString> supportDirectory() = 0;
    virtual Expected<QString> documentsDirectory() = 0;
};

// The operating system's light or dark appearance, with change notifications.
class AppearanceService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isDark() const = 0;
Q_SIGNALS:
    void changed(bool dark);
};

// Whether the desktop runs an assistive technology (a screen reader, a
// magnifier): the accessibility bus's status. Unknown until the desktop has
// answered; `changed` comes with the first answer and with every change.
class AccessibilityStatus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual std::optional<bool> isOn() const = 0;
Q_SIGNALS:
    void changed(bool on);
};

// The kinds of network connection the machine has right now. None alone means
// offline; an empty list means the same.
enum class ConnectionKind { None, Wifi, Ethernet, Mobile, Bluetooth, Satellite, Vpn, Other };

// Watches the machine's network connections. Reports arrive on the thread that
// owns the monitor (the UI thread).
class ConnectivityMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // False when no way of watching the network is available; nothing is
    // reported then.
    virtual bool start() = 0;
    // Sorted and without duplicates, like every list `changed` carries.
    virtual QList<ConnectionKind> currentKinds() const = 0;
Q_SIGNALS:
    // Sent only when the list differs from the previous one.
    void changed(QList<pexal::ConnectionKind> kinds);
};

// The operating system's microphone permission for this application.
class MicrophonePermission {
public:
    enum class Status { Granted, Denied, PermanentlyDenied };
    virtual ~MicrophonePermission() = default;
    virtual QCoro::Task<Status> status() = 0;
    // Asks the user (where the OS asks) and answers the resulting status.
    virtual QCoro::Task<Status> request() = 0;
    // Opens the application's page in the system settings; false when there is none.
    virtual QCoro::Task<bool> openSettings() = 0;
};

// Hands URLs to the system's default web browser.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // True once the operating system has taken the request.
    virtual bool openUrl(const QUrl &url) = 0;
};

struct PushOptions {
    QString apiKey;
    QString appId;
    QString senderId;
    QString projectId;
    QString storageBucket;
    QString clientId;
    QString bundleId;
};

// One push message as the application sees it: the data map (text keys;
// values as the service delivered them) and the visible part, if any.
struct PushMessage {
    QVariantMap data;
    QString title;
    QString body;
    // The service's identifier of this delivery; empty when it gave none.
    QString messageId;
};

class PushMessagingService {
public:
    using MessageListener = std::function<void(const PushMessage &message)>;

    virtual ~PushMessagingService() = default;
    // Brings the push platform up with the project's options.
    virtual QCoro::Task<Expected<void>> initializePlatform(PushOptions options) = 0;
    // Brings the default instance up again without options (start-up
    // normally did it already) and starts receiving messages.
    virtual QCoro::Task<Expected<void>> initializeMessaging() = 0;
    // This installation's registration token; absent when the platform has none.
    virtual QCoro::Task<Expected<std::optional<QString>>> token() = 0;
    // Topic subscriptions of this installation; the name is passed on as given.
    virtual QCoro::Task<Expected<void>> subscribeToTopic(QString topic) = 0;
    virtual QCoro::Task<Expected<void>> unsubscribeFromTopic(QString topic) = 0;
    // Asks to show alerts, badges and sounds; true when the user (or the
    // system) allows them. Where nothing asks, the answer is true.
    virtual QCoro::Task<Expected<bool>> requestPermission() { co_return true; }
    // The message whose notification started the application, if any.
    virtual QCoro::Task<Expected<std::optional<PushMessage>>> initialMessage() {
        co_return std::optional<PushMessage>();
    }

    // Listeners stay for the life of the service. What a listener throws
    // goes to the asynchronous error hook; the other listeners still run.
    // Runs for messages that arrive while the application is not in front.
    void setBackgroundMessageHandler(MessageListener handler);
    // Messages that arrived while the application was in front.
    void listenToForegroundMessages(MessageListener listener);
    // Messages whose notification the user opened.
    void listenToOpenedNotifications(MessageListener listener);

protected:
    void deliverForegroundMessage(const PushMessage &message);
    void deliverOpenedNotification(const PushMessage &message);
    void deliverBackgroundMessage(const PushMessage &message);
    bool hasForegroundListeners() const { return !m_foreground.isEmpty(); }

private:
    MessageListener m_background;
    QList<MessageListener> m_foreground;
    QList<MessageListener> m_opened;
};

// A Google account as the sign-in client returns it. No access token is kept.
struct SignInAccount {
    QString email;
    std::optional<QString> displayName;
    std::optional<QString> idToken;
    // Set when the user picked an account but its tokens could not be
    // obtained or failed their checks; the fields above are then empty.
    QString authenticationError;
};

// The outcome of an interactive sign-in: an account, the user's cancellation,
// or a failure with its reason.
struct SignInOutcome {
    enum class Status { SignedIn, Cancelled, Failed };
    Status status = Status::Failed;
    SignInAccount account;
    QString error;
};

// The operating system's Google account sign-in.
class AccountSignInService {
public:
    virtual ~AccountSignInService() = default;
    // Checks the client's configuration; a failure is final for the process.
    virtual QCoro::Task<Expected<void>> initialize() = 0;
    // Signs in without any user interface from what an earlier sign-in left;
    // absent when there is nothing to sign in with.
    virtual QCoro::Task<Expected<std::optional<SignInAccount>>> signInSilently() = 0;
    // Forgets the signed-in account (and ends its grant at the provider).
    virtual QCoro::Task<Expected<void>> signOut() = 0;
    // Lets the user pick an account, always showing the account picker.
    virtual QCoro::Task<SignInOutcome> signIn(QStringList scopes) = 0;
};

// Process-wide registry the host fills before App starts.
class ServiceRegistry final {
public:
    static ServiceRegistry &instance();

    std::shared_ptr<RootView> rootView;
    std::shared_ptr<SecureStore> secureStore;
    std::shared_ptr<DeviceInfoService> deviceInfo;
    std::shared_ptr<PackageInfoService> packageInfo;
    std::shared_ptr<PathService> paths;
    std::shared_ptr<AppearanceService> appearance;
    std::shared_ptr<AccessibilityStatus> accessibility;
    std::shared_ptr<ConnectivityMonitor> connectivity;
    std::shared_ptr<MediaSessionService> mediaSession;
    std::shared_ptr<MicrophonePermission> microphone;
    std::shared_ptr<UrlOpener> urlOpener;
    std::shared_ptr<PushMessagingService> pushMessaging;
    std::shared_ptr<AccountSignInService> accountSignIn;
    // The two connected ends of the host channel (BinaryMessenger::createPair()).
    std::shared_ptr<BinaryMessenger> hostMessenger, appMessenger;

    // Drops every registration (tests use it between cases).
    void clear();
};

inline ServiceRegistry &services() { return ServiceRegistry::instance(); }

} // namespace pexal

Q_DECLARE_METATYPE(pexal::ConnectionKind)
