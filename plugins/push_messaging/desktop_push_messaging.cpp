#include "plugins/push_messaging/desktop_push_messaging.h"

#include "runtime/async.h"
#include "runtime/log_categories.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>
#include <QSslConfiguration>

namespace pexal::push {

namespace {

constexpr char credentialsKey[] = "push_device_credentials";
constexpr char messageKeysKey[] = "push_message_keys";
constexpr char tokenKey[] = "push_registration_token";
constexpr char persistentIdsKey[] = "push_persistent_ids";
// Enough to recognise any delivery the server may repeat after a reconnect.
constexpr qsizetype rememberedIds = 500;

void logLine(const QString &line) { qCInfo(lcPush).noquote() << line; }

// The service's answer to credentials it does not accept.
bool rejectsCredentials(int status) { return status == 400 || status == 401; }

bool isLoopback(const QString &host) {
    const QHostAddress address(host);
    return host == QLatin1String("localhost") || (!address.isNull() && address.isLoopback());
}

// Plain HTTP only to this machine: credentials and tokens travel in these requests.
bool acceptableEndpoint(const QUrl &url) {
    return url.isValid() && (url.scheme() == QLatin1String("https") ||
                             (url.scheme() == QLatin1String("http") && isLoopback(url.host())));
}

std::optional<DeviceCredentials> parseStoredCredentials(const QString &text) {
    const QStringList parts = text.split(u':');
    if (parts.size() != 2)
        return std::nullopt;
    bool idOk = false, tokenOk = false;
    const DeviceCredentials device{parts[0].toULongLong(&idOk), parts[1].toULongLong(&tokenOk)};
    if (!idOk || !tokenOk || !device.isValid())
        return std::nullopt;
    return device;
}

} // namespace

std::optional<QString> SettingsPushStateStore::registrationToken() {
    QSettings settings;
    const QString token = settings.value(QLatin1String(tokenKey)).toString();
    return token.isEmpty() ? std::nullopt : std::optional<QString>(token);
}
void SettingsPushStateStore::setRegistrationToken(const QString &token) {
    QSettings settings;
    if (token.isEmpty())
        settings.remove(QLatin1String(tokenKey));
    else
        settings.setValue(QLatin1String(tokenKey), token);
}
QStringList SettingsPushStateStore::persistentIds() {
    QSettings settings;
    return settings.value(QLatin1String(persistentIdsKey)).toStringList();
}
void SettingsPushStateStore::setPersistentIds(const QStringList &ids) {
    QSettings settings;
    if (ids.isEmpty())
        settings.remove(QLatin1String(persistentIdsKey));
    else
        settings.setValue(QLatin1String(persistentIdsKey), ids);
}

DesktopPushMessaging::DesktopPushMessaging(DesktopPushSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)),
      m_scheduler(m_settings.scheduler ? *m_settings.scheduler : Scheduler::system()) {
    if (!m_settings.state)
        m_settings.state = std::make_shared<SettingsPushStateStore>();
    for (const QString &id : m_settings.state->persistentIds()) {
        m_seen.insert(id);
        m_seenOrder.push_back(id);
    }
}

DesktopPushMessaging::~DesktopPushMessaging() {
    if (m_connection)
        m_connection->stop();
}

std::optional<QString> DesktopPushMessaging::validate() const {
    QStringList missing;
    if (m_registration.senderId.isEmpty())
        missing.append(QStringLiteral("sender id"));
    if (m_registration.appId.isEmpty())
        missing.append(QStringLiteral("application id"));
    if (m_registration.application.isEmpty())
        missing.append(QStringLiteral("bundle identifier"));
    if (m_settings.checkinUrl.isEmpty())
        missing.append(QStringLiteral("check-in endpoint"));
    if (m_settings.registrationUrl.isEmpty())
        missing.append(QStringLiteral("registration endpoint"));
    if (m_settings.connection.host.isEmpty() || m_settings.connection.port == 0)
        missing.append(QStringLiteral("connection endpoint"));
    if (!missing.isEmpty())
        return QStringLiteral("Push service settings are missing: ") + missing.join(QStringLiteral(", "));
    for (const QUrl &url : {m_settings.checkinUrl, m_settings.registrationUrl})
        if (!acceptableEndpoint(url))
            return QStringLiteral("Push service endpoint must use HTTPS: ") + url.toDisplayString(QUrl::RemoveQuery);
    return std::nullopt;
}

QCoro::Task<Expected<void>> DesktopPushMessaging::initializePlatform(PushOptions options) {
    m_registration.application = options.bundleId;
    m_registration.senderId = options.senderId;
    m_registration.appId = options.appId;
    if (const std::optional<QString> problem = validate()) {
        m_platformReady = false;
        co_return fail(*problem);
    }
    m_platformReady = true;
    co_return Expected<void>();
}

QCoro::Task<Expected<void>> DesktopPushMessaging::initializeMessaging() {
    if (!m_platformReady)
        co_return fail(QStringLiteral("The push platform is not initialised"));
    if (!m_connection) {
        m_connection = new McsConnection(
            m_settings.connection, m_settings.timing, m_scheduler,
            [this]() -> std::optional<LoginRequest> {
                if (!m_device)
                    return std::nullopt;
                return LoginRequest{*m_device, QStringLiteral("chrome-") + m_settings.chromeVersion,
                                    m_settings.state->persistentIds(), std::nullopt};
            },
            this);
        connect(m_connection, &McsConnection::loggedIn, this, [this](const QStringList &reported) {
            // The server has these now; only later arrivals are reported next time.
            QStringList pending = m_settings.state->persistentIds();
            for (const QString &id : reported)
                pending.removeAll(id);
            m_settings.state->setPersistentIds(pending);
        });
        connect(m_connection, &McsConnection::messageReceived, this, &DesktopPushMessaging::handleMessage);
        // A network that comes back is worth trying at once rather than after
        // the back-off built up while it was gone.
        const std::shared_ptr<ConnectivityMonitor> monitor = services().connectivity;
        if (monitor)
            connect(monitor.get(), &ConnectivityMonitor::changed, this, [this](const QList<ConnectionKind> &kinds) {
                if (!kinds.isEmpty() && !kinds.contains(ConnectionKind::None))
                    m_connection->reconnectNow();
            });
        auto connecting = connectWhenReady();
        runDetached(std::move(connecting));
    }
    co_return Expected<void>();
}

QCoro::Task<> DesktopPushMessaging::connectWhenReady() {
    QPointer<DesktopPushMessaging> self(this);
    int failures = 0;
    for (;;) {
        auto asking = credentials();
        const Expected<DeviceCredentials> device = co_await std::move(asking);
        if (!self)
            co_return;
        if (device) {
            // Keys first, so that no encrypted message arrives before they do.
            if (!m_messageKeys) {
                auto loading = loadMessageKeys();
                co_await std::move(loading);
                if (!self)
                    co_return;
            }
            // The identity may have been refused and forgotten while the keys
            // were read: wait for the new one rather than log in with none.
            if (!m_device)
                continue;
            m_connectionStarted = true;
            m_connection->start();
            co_return;
        }
        ++failures;
        const auto delay = McsConnection::backoffDelay(m_settings.timing, failures, 0.0);
        logLine(QStringLiteral("Connection not started: %1; trying again in %2 ms.").arg(device.error()).arg(delay.count()));
        auto wait = sleepFor(m_scheduler, delay);
        co_await wait;
        if (!self)
            co_return;
    }
}

QCoro::Task<> DesktopPushMessaging::loadMessageKeys() {
    QPointer<DesktopPushMessaging> self(this);
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return;
    auto reading = store->read(QLatin1String(messageKeysKey));
    const SecureStore::Result stored = co_await std::move(reading);
    if (!self)
        co_return;
    // A registration made meanwhile has newer keys.
    if (m_messageKeys)
        co_return;
    if (stored.status == SecureStore::Status::Ok) {
        m_messageKeys = decodeStoredMessageKeys(stored.value);
        if (!m_messageKeys)
            logLine(QStringLiteral("Stored message keys are unusable; encrypted messages cannot be read until the next registration."));
    } else if (stored.status == SecureStore::Status::Failed) {
        logLine(QStringLiteral("Message keys could not be read from the credential store: ") + stored.error + u'.');
    }
}

QCoro::Task<Expected<MessageKeys>> DesktopPushMessaging::newMessageKeys() {
    QPointer<DesktopPushMessaging> self(this);
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return fail(QStringLiteral("No credential store is available for the message keys"));
    const Expected<MessageKeys> keys = generateMessageKeys();
    if (!keys)
        co_return fail(keys.error());
    auto writing = store->write(QLatin1String(messageKeysKey), encodeStoredMessageKeys(keys.value()));
    const SecureStore::Result written = co_await std::move(writing);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    // Keys that cannot be kept would leave every later message unreadable.
    if (written.status != SecureStore::Status::Ok)
        co_return fail(QStringLiteral("The credential store could not keep the message keys: ") + written.error);
    m_messageKeys = keys.value();
    co_return keys.value();
}

QCoro::Task<Expected<bool>> DesktopPushMessaging::requestPermission() {
    // The notifier is held here, so it outlives the question even if the
    // client goes.
    const std::shared_ptr<DesktopNotifier> notifier = m_settings.notifier;
    if (!notifier)
        co_return false;
    auto asking = notifier->isAvailable();
    const bool available = co_await std::move(asking);
    co_return available;
}

QCoro::Task<> DesktopPushMessaging::notifyOrDeliver(PushMessage push, QString persistentId) {
    QPointer<DesktopPushMessaging> self(this);
    const std::shared_ptr<DesktopNotifier> notifier = m_settings.notifier;
    auto asking = notifier->isAvailable();
    const bool available = co_await std::move(asking);
    if (!self)
        co_return;
    if (available) {
        notifier->show(push.title, push.body, [self, push] {
            if (!self)
                return;
            if (self->m_settings.raiseWindow)
                self->m_settings.raiseWindow();
            self->deliverOpenedNotification(push);
        });
    } else {
        deliverBackgroundMessage(push);
    }
    Q_EMIT messageHandled(persistentId);
}

QCoro::Task<Expected<DeviceCredentials>> DesktopPushMessaging::credentials() {
    QPointer<DesktopPushMessaging> self(this);
    if (m_device)
        co_return *m_device;
    if (m_checkingIn) {
        // One check-in at a time; the others wait for its outcome.
        co_await qCoro(this, &DesktopPushMessaging::checkInSettled);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (m_device)
            co_return *m_device;
        co_return fail(m_lastCheckInError);
    }
    m_checkingIn = true;
    auto checking = checkIn();
    Expected<DeviceCredentials> outcome = co_await std::move(checking);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    m_checkingIn = false;
    if (outcome) {
        m_device = outcome.value();
        if (m_restartAfterCheckIn && m_connection) {
            m_restartAfterCheckIn = false;
            m_connectionStarted = true;
            m_connection->start();
        }
    } else {
        m_lastCheckInError = outcome.error();
        logLine(outcome.error() + u'.');
    }
    Q_EMIT checkInSettled();
    co_return outcome;
}

QCoro::Task<Expected<DeviceCredentials>> DesktopPushMessaging::checkIn() {
    QPointer<DesktopPushMessaging> self(this);
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return fail(QStringLiteral("No credential store is available for the device credentials"));
    auto reading = store->read(QLatin1String(credentialsKey));
    const SecureStore::Result stored = co_await std::move(reading);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    DeviceCredentials previous;
    if (stored.status == SecureStore::Status::Ok) {
        if (const std::optional<DeviceCredentials> device = parseStoredCredentials(stored.value))
            previous = *device;
        else
            logLine(QStringLiteral("Stored device credentials are unreadable; checking in again."));
    } else if (stored.status == SecureStore::Status::Failed) {
        co_return fail(QStringLiteral("The credential store is unavailable: ") + stored.error);
    }

    // The stored identity is checked in again once per run, as the service
    // expects; if it is refused, the device starts over once as a new one.
    for (;;) {
        int status = 0;
        auto posting = post(m_settings.checkinUrl, "application/x-protobuf",
                            encodeCheckinRequest({previous, m_settings.chromeVersion}), std::nullopt, &status);
        const Expected<QByteArray> answer = co_await std::move(posting);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (previous.isValid() && answer && rejectsCredentials(status)) {
            auto forgetting = forgetDevice(QStringLiteral("The push service refused the stored device credentials "
                                                          "(HTTP status %1); checking in as a new device.")
                                               .arg(status));
            co_await std::move(forgetting);
            if (!self)
                co_return fail(QStringLiteral("The push client was closed"));
            previous = {};
            continue;
        }
        Expected<DeviceCredentials> device = fail(QString());
        if (!answer) {
            device = fail(QStringLiteral("Device check-in failed: ") + answer.error());
        } else if (status != 200) {
            device = fail(QStringLiteral("Device check-in failed with HTTP status %1").arg(status));
        } else {
            const Expected<DeviceCredentials> decoded = decodeCheckinResponse(answer.value());
            if (decoded)
                device = decoded.value();
            else
                device = fail(QStringLiteral("Device check-in failed: ") + decoded.error());
        }
        if (!device) {
            // Without an answer the stored identity still serves: the
            // service has not refused it.
            if (previous.isValid()) {
                logLine(device.error() + QStringLiteral("; going on with the stored device credentials."));
                co_return previous;
            }
            co_return device;
        }
        if (device->androidId == previous.androidId && device->securityToken == previous.securityToken)
            co_return device;

        const QString text = QString::number(device->androidId) + u':' + QString::number(device->securityToken);
        auto writing = store->write(QLatin1String(credentialsKey), text);
        const SecureStore::Result written = co_await std::move(writing);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        // Credentials that cannot be kept would make a new device at every start.
        if (written.status != SecureStore::Status::Ok)
            co_return fail(QStringLiteral("The credential store could not keep the device credentials: ") + written.error);
        logLine(QStringLiteral("Device checked in."));
        co_return device;
    }
}

QCoro::Task<> DesktopPushMessaging::forgetDevice(QString why) {
    QPointer<DesktopPushMessaging> self(this);
    logLine(why);
    // Everything that belonged to the refused identity goes: its
    // credentials, its registration and the keys made for it.
    m_device.reset();
    m_messageKeys.reset();
    // A connection logged in with the refused identity starts again once
    // the new one is there.
    if (m_connection && m_connectionStarted) {
        m_connection->stop();
        m_connectionStarted = false;
        m_restartAfterCheckIn = true;
    }
    m_settings.state->setRegistrationToken(QString());
    m_settings.state->setPersistentIds({});
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return;
    for (const char *key : {credentialsKey, messageKeysKey}) {
        auto removing = store->remove(QLatin1String(key));
        const SecureStore::Result removed = co_await std::move(removing);
        if (!self)
            co_return;
        if (removed.status == SecureStore::Status::Failed)
            logLine(QStringLiteral("The credential store could not remove refused push data: ") + removed.error + u'.');
    }
}

QCoro::Task<Expected<QByteArray>> DesktopPushMessaging::post(QUrl url, QByteArray contentType, QByteArray body,
                                                            std::optional<DeviceCredentials> device, int *status) {
    QPointer<DesktopPushMessaging> self(this);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (device)
        request.setRawHeader("Authorization", authorizationHeader(*device));
    if (!m_settings.connection.caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(m_settings.connection.caCertificates);
        request.setSslConfiguration(tls);
    }
    QNetworkReply *reply = m_network.post(request, body);
    // A service that takes the connection and never answers is given up on
    // at the limit, on the client's clock.
    auto timedOut = std::make_shared<bool>(false);
    ScheduledTask limit = m_scheduler.callAfter(m_settings.requestLimit, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    auto finishing = qCoro(reply).waitForFinished();
    co_await std::move(finishing);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    reply->deleteLater();
    if (*timedOut)
        co_return fail(QStringLiteral("no answer within %1 ms").arg(m_settings.requestLimit.count()));
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->readAll();
    // HTTP error statuses still carry the service's answer text.
    if (reply->error() != QNetworkReply::NoError && *status == 0)
        co_return fail(reply->errorString());
    co_return answer;
}

QCoro::Task<Expected<std::optional<QString>>> DesktopPushMessaging::token() {
    QPointer<DesktopPushMessaging> self(this);
    if (!m_platformReady)
        co_return fail(QStringLiteral("The push platform is not initialised"));
    if (std::optional<QString> stored = m_settings.state->registrationToken())
        co_return stored;
    bool startedOver = false;
    for (;;) {
        auto asking = credentials();
        const Expected<DeviceCredentials> device = co_await std::move(asking);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (!device)
            co_return fail(device.error());
        // Every registration gets keys of its own; the registration carries
        // their public half.
        auto generating = newMessageKeys();
        const Expected<MessageKeys> keys = co_await std::move(generating);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (!keys) {
            logLine(QStringLiteral("Registration failed: ") + keys.error() + u'.');
            co_return fail(QStringLiteral("Registration failed: ") + keys.error());
        }
        int status = 0;
        auto posting = post(m_settings.registrationUrl, "application/x-www-form-urlencoded",
                            encodeForm(registrationForm(m_registration, device.value(), &keys.value())),
                            device.value(), &status);
        const Expected<QByteArray> answer = co_await std::move(posting);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (!answer) {
            logLine(QStringLiteral("Registration failed: ") + answer.error() + u'.');
            co_return fail(QStringLiteral("Registration failed: ") + answer.error());
        }
        // Refused credentials: start over as a new device, once.
        if (rejectsCredentials(status) && !startedOver) {
            startedOver = true;
            auto forgetting = forgetDevice(QStringLiteral("The push service refused the device credentials at "
                                                          "registration (HTTP status %1); checking in as a new device.")
                                               .arg(status));
            co_await std::move(forgetting);
            if (!self)
                co_return fail(QStringLiteral("The push client was closed"));
            continue;
        }
        const Expected<QString> token = parseRegistrationAnswer(status, answer.value());
        if (!token) {
            logLine(token.error() + u'.');
            co_return fail(token.error());
        }
        m_settings.state->setRegistrationToken(token.value());
        logLine(QStringLiteral("Registered for push messages."));
        co_return std::optional<QString>(token.value());
    }
}

QCoro::Task<Expected<void>> DesktopPushMessaging::subscribeToTopic(QString topic) {
    auto operation = topicOperation(std::move(topic), false);
    co_return co_await std::move(operation);
}

QCoro::Task<Expected<void>> DesktopPushMessaging::unsubscribeFromTopic(QString topic) {
    auto operation = topicOperation(std::move(topic), true);
    co_return co_await std::move(operation);
}

QCoro::Task<Expected<void>> DesktopPushMessaging::topicOperation(QString topic, bool unsubscribe) {
    QPointer<DesktopPushMessaging> self(this);
    // A topic needs the registration it belongs to.
    auto registering = token();
    const Expected<std::optional<QString>> registration = co_await std::move(registering);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (!registration)
        co_return fail(registration.error());
    if (!registration.value() || !m_device)
        co_return fail(QStringLiteral("No registration for topic operations"));
    int status = 0;
    const QByteArray form =
        encodeForm(topicForm(m_registration, *m_device, *registration.value(), topic, unsubscribe));
    auto posting = post(m_settings.registrationUrl, "application/x-www-form-urlencoded", form, *m_device, &status);
    const Expected<QByteArray> answer = co_await std::move(posting);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    Expected<void> outcome;
    if (answer)
        outcome = parseTopicAnswer(status, answer.value());
    else
        outcome = fail(QStringLiteral("Topic operation failed: ") + answer.error());
    if (!outcome)
        logLine(outcome.error() + u'.');
    co_return outcome;
}

void DesktopPushMessaging::handleMessage(const DataMessage &message) {
    const QString persistentId = message.persistentId;
    if (!persistentId.isEmpty()) {
        m_connection->acknowledge(persistentId);
        if (m_seen.contains(persistentId)) {
            logLine(QStringLiteral("A message was delivered again; it was acted on already."));
            return;
        }
        m_seen.insert(persistentId);
        m_seenOrder.push_back(persistentId);
        while (qsizetype(m_seenOrder.size()) > rememberedIds) {
            m_seen.remove(m_seenOrder.front());
            m_seenOrder.pop_front();
        }
        QStringList pending = m_settings.state->persistentIds();
        pending.append(persistentId);
        while (pending.size() > rememberedIds)
            pending.removeFirst();
        m_settings.state->setPersistentIds(pending);
    }

    PushMessage push;
    push.messageId = message.id.isEmpty() ? persistentId : message.id;
    // An encrypted message carries its data and notification in the payload;
    // its own data then only describes the encryption.
    const std::optional<Expected<QByteArray>> payload =
        decryptMessagePayload(m_messageKeys ? &*m_messageKeys : nullptr, message.appData, message.rawData);
    if (payload) {
        if (!*payload) {
            logLine(QStringLiteral("An encrypted message was dropped: %1.").arg(payload->error()));
            Q_EMIT messageHandled(persistentId);
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(payload->value());
        if (!document.isObject()) {
            logLine(QStringLiteral("An encrypted message was dropped: its payload is not a JSON object."));
            Q_EMIT messageHandled(persistentId);
            return;
        }
        const QJsonObject content = document.object();
        push.data = content.value(QLatin1String("data")).toObject().toVariantMap();
        const QJsonObject notification = content.value(QLatin1String("notification")).toObject();
        push.title = notification.value(QLatin1String("title")).toString();
        push.body = notification.value(QLatin1String("body")).toString();
    }
    QString messageType;
    for (const auto &[key, value] : message.appData) {
        if (key == QLatin1String("gcm.n.title") || key == QLatin1String("gcm.notification.title"))
            push.title = value;
        else if (key == QLatin1String("gcm.n.body") || key == QLatin1String("gcm.notification.body"))
            push.body = value;
        else if (key == QLatin1String("message_type"))
            messageType = value;
        else if (key == QLatin1String("google.message_id"))
            push.messageId = value;
        else if (!payload && !key.startsWith(QLatin1String("google.")) && !key.startsWith(QLatin1String("gcm.")) &&
                 key != QLatin1String("collapse_key"))
            push.data.insert(key, value);
    }
    if (!messageType.isEmpty() && messageType != QLatin1String("gcm")) {
        logLine(QStringLiteral("Service notice received: %1.").arg(messageType.left(40)));
        Q_EMIT messageHandled(persistentId);
        return;
    }

    const bool inFront = m_settings.windowIsActive && m_settings.windowIsActive();
    if (!inFront && (!push.title.isEmpty() || !push.body.isEmpty()) && m_settings.notifier) {
        // Whether notifications can be shown is asked on the bus; the
        // message is handed on when the answer is there.
        auto notifying = notifyOrDeliver(push, persistentId);
        runDetached(std::move(notifying));
        return;
    }
    if (inFront)
        deliverForegroundMessage(push);
    else
        deliverBackgroundMessage(push);
    Q_EMIT messageHandled(persistentId);
}

} // namespace pexal::push
