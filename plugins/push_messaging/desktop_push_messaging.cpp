/*
 * Runs the desktop push client. A device identity comes from check-in, and a registration token
 * and message keys come from registering; all three are kept in the secure store. The MCS
 * connection starts once credentials and keys are ready. Each incoming batch is de-duplicated by
 * persistent id, decrypted when needed, and then shown as a notification or delivered in front or
 * in the background. A 400 or 401 answer sends the client through forgetDevice, which wipes the
 * identity, token, keys and remembered ids, restarts the connection and re-registers after the
 * next check-in. Check-ins and registrations run one at a time behind m_checkingIn and
 * m_registering, and callers that arrive meanwhile wait on the settled signals. Each coroutine
 * checks a QPointer after every await, because the client may be destroyed while it waits.
 */
#include "plugins/push_messaging/desktop_push_messaging.h"

#include "runtime/async.h"
#include "runtime/log_categories.h"

#include <QCoroSignal>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSettings>

namespace pexal::push {

namespace {

// These name the credential-store entries. The token name also marks the old preference entry the
// constructor removes, and the persistent ids are the only part kept in QSettings.
constexpr char credentialsKey[] = "push_device_credentials";
constexpr char messageKeysKey[] = "push_message_keys";
constexpr char tokenKey[] = "push_registration_token";
constexpr char persistentIdsKey[] = "push_persistent_ids";
// Enough to recognise any delivery the server may repeat after a reconnect.
constexpr qsizetype rememberedIds = 500;
// How long received ids may wait to be written to the preference file.
constexpr std::chrono::milliseconds idsWriteDelay{2000};

// Every line goes to the push category at info level, without quotes around the text.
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

// The stored form is "<androidId>:<securityToken>", both in decimal. "12:34" parses as ids 12 and
// 34 if the pair is valid. A missing or extra colon, a part that is not a number, or a pair that
// fails isValid gives nullopt.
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

// Registration and topic forms are posted with the device's own authorization header.
PushHttp::Headers formHeaders(const DeviceCredentials &device) {
    return {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", authorizationHeader(device)}};
}

} // namespace

// The ids live in QSettings as a string list.
QStringList SettingsPushStateStore::persistentIds() {
    QSettings settings;
    return settings.value(QLatin1String(persistentIdsKey)).toStringList();
}
void SettingsPushStateStore::setPersistentIds(const QStringList &ids) {
    QSettings settings;
    // An empty list removes the entry rather than storing an empty value.
    if (ids.isEmpty())
        settings.remove(QLatin1String(persistentIdsKey));
    else
        settings.setValue(QLatin1String(persistentIdsKey), ids);
}

// The scheduler is the injected one when given, else the system one; the HTTP client and the
// installations use the same choice.
DesktopPushMessaging::DesktopPushMessaging(DesktopPushSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)),
      m_scheduler(m_settings.scheduler ? *m_settings.scheduler : Scheduler::system()),
      m_http(m_scheduler, m_settings.requestLimit, m_settings.connection.caCertificates),
      m_installations(m_http, m_scheduler) {
    // Without an injected state store, the ids are kept in QSettings.
    if (!m_settings.state)
        m_settings.state = std::make_shared<SettingsPushStateStore>();
    // Ids saved by the last run are still unreported to the server. They also seed the seen set,
    // so a message delivered again after a restart is recognised.
    m_pendingIds = m_settings.state->persistentIds();
    for (const QString &id : std::as_const(m_pendingIds)) {
        m_seen.insert(id);
        m_seenOrder.push_back(id);
    }
    // Earlier versions kept the registration token in the preference file.
    // It was made without an installation and is of no use any more.
    QSettings preferences;
    if (preferences.contains(QLatin1String(tokenKey))) {
        preferences.remove(QLatin1String(tokenKey));
        logLine(QStringLiteral("A registration token left in the preference file was removed; the device registers again."));
    }
    // A registration belongs to its installation: a new installation voids it.
    connect(&m_installations, &FirebaseInstallations::replaced, this, [this] {
        // When the token state is known and there is no token, nothing is voided. When it is not
        // yet loaded, the stored entry is removed anyway. Re-registration happens only if a token
        // was held in memory.
        const bool registered = m_token.has_value();
        if (m_tokenLoaded && !registered)
            return;
        auto forgetting = forgetToken();
        runDetached(std::move(forgetting));
        if (registered) {
            auto registering = registerAgain();
            runDetached(std::move(registering));
        }
    });
}

// A write that is still pending is done now, so ids received in the last seconds are not lost.
DesktopPushMessaging::~DesktopPushMessaging() {
    if (m_connection)
        m_connection->stop();
    if (m_persistIds.isActive())
        m_settings.state->setPersistentIds(m_pendingIds);
}

// Only one write is pending at a time. It writes m_pendingIds as they are when it fires, so ids
// added meanwhile are included.
void DesktopPushMessaging::persistIdsSoon() {
    // A write of the preference file costs far more than a message; a flood
    // of messages makes one write every few seconds, not one per batch.
    if (!m_persistIds.isActive())
        m_persistIds = m_scheduler.callAfter(idsWriteDelay, this,
                                             [this] { m_settings.state->setPersistentIds(m_pendingIds); });
}

// Every missing field is collected first so that one message names them all. For example, an empty
// API key and project id give "...: API key, project id". A port of 0 counts as missing.
std::optional<QString> DesktopPushMessaging::validate() const {
    QStringList missing;
    if (m_registration.senderId.isEmpty())
        missing.append(QStringLiteral("sender id"));
    if (m_registration.appId.isEmpty())
        missing.append(QStringLiteral("application id"));
    if (m_registration.application.isEmpty())
        missing.append(QStringLiteral("bundle identifier"));
    if (m_options.apiKey.isEmpty())
        missing.append(QStringLiteral("API key"));
    if (m_options.projectId.isEmpty())
        missing.append(QStringLiteral("project id"));
    if (m_settings.checkinUrl.isEmpty())
        missing.append(QStringLiteral("check-in endpoint"));
    if (m_settings.registrationUrl.isEmpty())
        missing.append(QStringLiteral("registration endpoint"));
    if (m_settings.installationsUrl.isEmpty())
        missing.append(QStringLiteral("installations endpoint"));
    if (m_settings.connection.host.isEmpty() || m_settings.connection.port == 0)
        missing.append(QStringLiteral("connection endpoint"));
    if (!missing.isEmpty())
        return QStringLiteral("Push service settings are missing: ") + missing.join(QStringLiteral(", "));
    // The scheme check runs only when every field is present. The failing address is shown without
    // its query or user info.
    for (const QUrl &url : {m_settings.checkinUrl, m_settings.registrationUrl, m_settings.installationsUrl})
        if (!acceptableEndpoint(url))
            return QStringLiteral("Push service endpoint must use HTTPS: ") +
                   url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    return std::nullopt;
}

// Configuration is applied before validation, so it is stored even when validation fails;
// m_platformReady then records the outcome.
QCoro::Task<Expected<void>> DesktopPushMessaging::initializePlatform(PushOptions options) {
    m_options = options;
    // Registered as the Android application the key belongs to, when there is one.
    m_registration.application = m_settings.androidPackage.isEmpty() ? options.bundleId : m_settings.androidPackage;
    m_registration.senderId = options.senderId;
    m_registration.appId = options.appId;
    m_registration.certificate = m_settings.androidCertificate;
    m_registration.appVersionCode = m_settings.appVersionCode;
    // The installations get the same project, key and application settings as the registration.
    m_installations.configure({m_settings.installationsUrl, options.projectId, options.apiKey, options.appId,
                               m_settings.androidPackage, m_settings.androidCertificate});
    if (const std::optional<QString> problem = validate()) {
        m_platformReady = false;
        co_return fail(*problem);
    }
    m_platformReady = true;
    co_return Expected<void>();
}

// This needs a successful initializePlatform. The connection is made once; later calls succeed
// without making another.
QCoro::Task<Expected<void>> DesktopPushMessaging::initializeMessaging() {
    if (!m_platformReady)
        co_return fail(QStringLiteral("The push platform is not initialised"));
    if (!m_connection) {
        m_connection = new McsConnection(
            m_settings.connection, m_settings.timing, m_scheduler,
            [this]() -> std::optional<LoginRequest> {
                if (!m_device)
                    return std::nullopt;
                return LoginRequest{*m_device, QStringLiteral("chrome-") + m_settings.chromeVersion, m_pendingIds,
                                    std::nullopt};
            },
            this);
        connect(m_connection, &McsConnection::loggedIn, this, [this](const QStringList &reported) {
            // The server has these now; only later arrivals are reported next time.
            for (const QString &id : reported)
                m_pendingIds.removeAll(id);
            persistIdsSoon();
        });
        connect(m_connection, &McsConnection::messagesReceived, this, &DesktopPushMessaging::handleMessages);
        // A network that comes back is worth trying at once rather than after
        // the back-off built up while it was gone.
        const std::shared_ptr<ConnectivityMonitor> monitor = services().connectivity;
        if (monitor)
            connect(monitor.get(), &ConnectivityMonitor::changed, this, [this](const QList<ConnectionKind> &kinds) {
                // A reconnect is tried only when the list is non-empty and does not contain None.
                if (!kinds.isEmpty() && !kinds.contains(ConnectionKind::None))
                    m_connection->reconnectNow();
            });
        // Connecting runs detached, so initializeMessaging returns before the connection is up.
        auto connecting = connectWhenReady();
        runDetached(std::move(connecting));
    }
    co_return Expected<void>();
}

// The loop retries check-in until it works. Each failure raises the count passed to backoffDelay
// (1, 2, 3, and so on) with no random spread.
QCoro::Task<> DesktopPushMessaging::connectWhenReady() {
    QPointer<DesktopPushMessaging> self(this);
    int failures = 0;
    for (;;) {
        // A failed check-in has said why in its own line.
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
            // The flag tells forgetDevice that a connection was started and must be stopped and
            // restarted later.
            m_connectionStarted = true;
            m_connection->start();
            co_return;
        }
        ++failures;
        auto wait = sleepFor(m_scheduler, McsConnection::backoffDelay(m_settings.timing, failures, 0.0));
        co_await wait;
        if (!self)
            co_return;
    }
}

// Without a store, the keys stay absent. Only Ok and Failed are acted on; any other status leaves
// the keys absent without a log line.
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

// The keys are adopted only after the store has kept them, so memory never holds keys that the
// next run would lack.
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

// Permission here means that the notifier can show notifications. With no notifier the answer is
// false, not a failure.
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

// The caller ensures that a notifier exists. The click handler holds a QPointer and a copy of the
// message, so a click after the client is gone does nothing.
QCoro::Task<> DesktopPushMessaging::notifyOrDeliver(PushMessage push) {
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
        // Without notifications, a message with text is delivered as a background message.
        deliverBackgroundMessage(push);
    }
}

// A known device is returned at once, without a network call.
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
    // The flag is set before the first await, so any call arriving meanwhile waits on
    // checkInSettled instead of starting a second check-in.
    m_checkingIn = true;
    auto checking = checkIn({});
    Expected<DeviceCredentials> outcome = co_await std::move(checking);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    m_checkingIn = false;
    if (outcome) {
        m_device = outcome.value();
        // Work that forgetDevice deferred until a new identity exists runs here once: restarting
        // the connection and registering again.
        if (m_restartAfterCheckIn && m_connection) {
            m_restartAfterCheckIn = false;
            m_connectionStarted = true;
            m_connection->start();
        }
        if (m_registerAfterCheckIn) {
            m_registerAfterCheckIn = false;
            auto registering = registerAgain();
            runDetached(std::move(registering));
        }
    } else {
        m_lastCheckInError = outcome.error();
        logLine(outcome.error() + u'.');
    }
    // The signal is emitted after m_device or the error is set, so waiting callers see this
    // outcome.
    Q_EMIT checkInSettled();
    co_return outcome;
}

// The device checks in again at the service's interval while the client runs.
QCoro::Task<> DesktopPushMessaging::checkInAgain() {
    QPointer<DesktopPushMessaging> self(this);
    // A check-in already in flight makes this timer tick do nothing. With no device yet, it goes
    // through the start-up path instead.
    if (m_checkingIn)
        co_return;
    if (!m_device) {
        auto asking = credentials();
        co_await std::move(asking);
        co_return;
    }
    m_checkingIn = true;
    auto checking = checkIn(*m_device);
    const Expected<DeviceCredentials> outcome = co_await std::move(checking);
    if (!self)
        co_return;
    m_checkingIn = false;
    // A refused identity was forgotten by the check-in; the new one (or the
    // failure to get one) is settled as at start-up.
    m_device.reset();
    if (outcome) {
        m_device = outcome.value();
    } else {
        m_lastCheckInError = outcome.error();
        logLine(outcome.error() + u'.');
    }
    Q_EMIT checkInSettled();
    // These are the same deferred steps as in credentials, but here the registration is awaited
    // rather than detached.
    if (m_device && m_restartAfterCheckIn && m_connection) {
        m_restartAfterCheckIn = false;
        m_connectionStarted = true;
        m_connection->start();
    }
    if (m_device && m_registerAfterCheckIn) {
        m_registerAfterCheckIn = false;
        auto registering = registerAgain();
        co_await std::move(registering);
    }
}

// A valid known device skips the store read. Otherwise the stored pair is used. A store failure
// ends the call, and any other non-Ok status checks in as a new device.
QCoro::Task<Expected<DeviceCredentials>> DesktopPushMessaging::checkIn(DeviceCredentials known) {
    QPointer<DesktopPushMessaging> self(this);
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return fail(QStringLiteral("No credential store is available for the device credentials"));
    DeviceCredentials previous = known;
    if (!previous.isValid()) {
        auto reading = store->read(QLatin1String(credentialsKey));
        const SecureStore::Result stored = co_await std::move(reading);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (stored.status == SecureStore::Status::Ok) {
            if (const std::optional<DeviceCredentials> device = parseStoredCredentials(stored.value))
                previous = *device;
            else
                logLine(QStringLiteral("Stored device credentials are unreadable; checking in again."));
        } else if (stored.status == SecureStore::Status::Failed) {
            co_return fail(QStringLiteral("The credential store is unavailable: ") + stored.error);
        }
    }

    // The stored identity is checked in again once per run and then at the
    // service's interval; if it is refused, the device starts over once as a
    // new one.
    for (;;) {
        auto posting = m_http.post(m_settings.checkinUrl, {{"Content-Type", "application/x-protobuf"}},
                                   encodeCheckinRequest({previous, m_settings.chromeVersion}));
        const Expected<HttpAnswer> answer = co_await std::move(posting);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        // Only a refusal of an existing identity starts over. A 400 answer for a brand-new device
        // is reported as a failed check-in.
        if (previous.isValid() && answer && rejectsCredentials(answer->status)) {
            auto forgetting = forgetDevice(QStringLiteral("The push service refused the stored device credentials "
                                                          "(HTTP status %1); checking in as a new device.")
                                               .arg(answer->status));
            co_await std::move(forgetting);
            if (!self)
                co_return fail(QStringLiteral("The push client was closed"));
            previous = {};
            continue;
        }
        // This starts as a failure with an empty message, and every branch below replaces it.
        Expected<CheckinAnswer> checkin = fail(QString());
        if (!answer) {
            checkin = fail(QStringLiteral("Device check-in failed: ") + answer.error());
        } else if (answer->status != 200) {
            checkin = fail(QStringLiteral("Device check-in failed with HTTP status %1").arg(answer->status));
        } else {
            const Expected<CheckinAnswer> decoded = decodeCheckinResponse(answer->body);
            if (decoded)
                checkin = decoded.value();
            else
                checkin = fail(QStringLiteral("Device check-in failed: ") + decoded.error());
        }

        // The next check-in comes at the service's interval, or its default
        // when this one failed.
        m_nextCheckIn = m_scheduler.callAfter(checkinInterval(checkin ? checkin.value() : CheckinAnswer{}), this, [this] {
            // The timer goes through checkInAgain, which skips the tick when another check-in is
            // already running.
            auto checking = checkInAgain();
            runDetached(std::move(checking));
        });
        if (!checkin) {
            // Without an answer the stored identity still serves: the
            // service has not refused it.
            if (previous.isValid()) {
                // Only an identity the service has not refused is reused after a failed check-in.
                logLine(checkin.error() + QStringLiteral("; going on with the stored device credentials."));
                co_return previous;
            }
            // A new device with no answer has nothing to fall back on.
            co_return fail(checkin.error());
        }
        const DeviceCredentials device = checkin->device;
        // An unchanged identity is returned without rewriting the store.
        if (device.androidId == previous.androidId && device.securityToken == previous.securityToken)
            co_return device;

        // The pair is written in the same "id:token" form that parseStoredCredentials reads.
        const QString text = QString::number(device.androidId) + u':' + QString::number(device.securityToken);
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

// The stored token must be read before forgetToken clears it, because whether it existed decides
// the re-registration below.
QCoro::Task<> DesktopPushMessaging::forgetDevice(QString why) {
    QPointer<DesktopPushMessaging> self(this);
    logLine(why);
    // Whether the refused identity was registered: the new one then
    // registers at once, so messages keep coming without waiting for someone
    // to ask for the token.
    auto reading = storedToken();
    const Expected<std::optional<QString>> registration = co_await std::move(reading);
    if (!self)
        co_return;
    // A failed token read counts as no registration, so no re-registration is scheduled.
    m_registerAfterCheckIn = registration && registration.value().has_value();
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
    // The pending ids belong to the refused identity. The write timer is cancelled so that it
    // cannot store them again after the clear.
    m_pendingIds.clear();
    m_persistIds.cancel();
    m_settings.state->setPersistentIds({});
    auto forgetting = forgetToken();
    co_await std::move(forgetting);
    if (!self)
        co_return;
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return;
    // Both the credentials and the keys are removed. A failure is only logged, and the loop goes
    // on to the next key.
    for (const char *key : {credentialsKey, messageKeysKey}) {
        auto removing = store->remove(QLatin1String(key));
        const SecureStore::Result removed = co_await std::move(removing);
        if (!self)
            co_return;
        if (removed.status == SecureStore::Status::Failed)
            logLine(QStringLiteral("The credential store could not remove refused push data: ") + removed.error + u'.');
    }
}

QCoro::Task<Expected<std::optional<QString>>> DesktopPushMessaging::storedToken() {
    QPointer<DesktopPushMessaging> self(this);
    // A copy: returning the member itself would move it out.
    if (m_tokenLoaded) {
        const std::optional<QString> token = m_token;
        co_return token;
    }
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return fail(QStringLiteral("No credential store is available for the registration"));
    auto reading = store->read(QLatin1String(tokenKey));
    const SecureStore::Result stored = co_await std::move(reading);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (stored.status == SecureStore::Status::Failed)
        co_return fail(QStringLiteral("The credential store is unavailable: ") + stored.error);
    // Something else may have settled it meanwhile.
    if (!m_tokenLoaded) {
        m_tokenLoaded = true;
        // An empty stored value counts as no token.
        if (stored.status == SecureStore::Status::Ok && !stored.value.isEmpty())
            m_token = stored.value;
    }
    const std::optional<QString> token = m_token;
    co_return token;
}

// Memory is cleared and marked loaded first, so a storedToken call during the removal cannot read
// the entry back from the store.
QCoro::Task<> DesktopPushMessaging::forgetToken() {
    m_token.reset();
    m_tokenLoaded = true;
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return;
    QPointer<DesktopPushMessaging> self(this);
    auto removing = store->remove(QLatin1String(tokenKey));
    const SecureStore::Result removed = co_await std::move(removing);
    if (self && removed.status == SecureStore::Status::Failed)
        logLine(QStringLiteral("The credential store could not remove the void registration: ") + removed.error + u'.');
}

// A stored token is returned as it is; a new registration happens only when there is none.
QCoro::Task<Expected<std::optional<QString>>> DesktopPushMessaging::token() {
    QPointer<DesktopPushMessaging> self(this);
    if (!m_platformReady)
        co_return fail(QStringLiteral("The push platform is not initialised"));
    auto reading = storedToken();
    const Expected<std::optional<QString>> stored = co_await std::move(reading);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (!stored) {
        logLine(QStringLiteral("Registration failed: ") + stored.error() + u'.');
        co_return fail(QStringLiteral("Registration failed: ") + stored.error());
    }
    if (stored.value())
        co_return stored.value();
    auto registering = registerDevice();
    const Expected<QString> registered = co_await std::move(registering);
    if (!registered)
        co_return fail(registered.error());
    co_return std::optional<QString>(registered.value());
}

QCoro::Task<> DesktopPushMessaging::registerAgain() {
    // Failures have their line from the registration itself.
    auto registering = registerDevice();
    co_await std::move(registering);
}

// Registration runs one at a time, in the same way as credentials. Waiters take the token, or the
// last error, once registrationSettled fires.
QCoro::Task<Expected<QString>> DesktopPushMessaging::registerDevice() {
    QPointer<DesktopPushMessaging> self(this);
    if (m_registering) {
        // One registration at a time; the others take its outcome.
        co_await qCoro(this, &DesktopPushMessaging::registrationSettled);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (m_token)
            co_return QString(*m_token);
        co_return fail(m_lastRegistrationError);
    }
    m_registering = true;
    auto registering = registerOnce();
    Expected<QString> outcome = co_await std::move(registering);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    // The flag is cleared only when the client still exists.
    m_registering = false;
    if (!outcome)
        m_lastRegistrationError = outcome.error();
    Q_EMIT registrationSettled();
    co_return outcome;
}

// The device may start over at most once. If the first post answers 401, forgetDevice runs, the
// loop checks in a new device, and a second 401 goes to parseRegistrationAnswer as an ordinary
// answer.
QCoro::Task<Expected<QString>> DesktopPushMessaging::registerOnce() {
    QPointer<DesktopPushMessaging> self(this);
    auto failWith = [](const QString &why) {
        logLine(QStringLiteral("Registration failed: ") + why + u'.');
        return fail(QStringLiteral("Registration failed: ") + why);
    };
    bool startedOver = false;
    for (;;) {
        auto asking = credentials();
        const Expected<DeviceCredentials> device = co_await std::move(asking);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (!device)
            co_return fail(device.error());
        // The installation is asked after the credentials; its id and token go into the form.
        auto installing = m_installations.current();
        const Expected<FirebaseInstallations::Auth> installation = co_await std::move(installing);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (!installation)
            co_return failWith(installation.error());
        // The service may refuse the device meanwhile; this registration is
        // then for the new one.
        if (!m_device)
            continue;
        // Every registration gets keys of its own, to open messages that
        // arrive encrypted.
        auto generating = newMessageKeys();
        const Expected<MessageKeys> keys = co_await std::move(generating);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (!keys)
            co_return failWith(keys.error());
        const QByteArray form =
            encodeForm(registrationForm(m_registration, *m_device, {installation->fid, installation->authToken}));
        // The form is posted with the authorization of the device current at this moment.
        auto posting = m_http.post(m_settings.registrationUrl, formHeaders(*m_device), form);
        const Expected<HttpAnswer> answer = co_await std::move(posting);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (!answer)
            co_return failWith(answer.error());
        // Refused credentials: start over as a new device, once.
        if (rejectsCredentials(answer->status) && !startedOver) {
            startedOver = true;
            auto forgetting = forgetDevice(QStringLiteral("The push service refused the device credentials at "
                                                          "registration (HTTP status %1); checking in as a new device.")
                                               .arg(answer->status));
            co_await std::move(forgetting);
            if (!self)
                co_return fail(QStringLiteral("The push client was closed"));
            continue;
        }
        const Expected<QString> token = parseRegistrationAnswer(answer->status, answer->body);
        if (!token) {
            logLine(token.error() + u'.');
            co_return fail(token.error());
        }
        // The token is held in memory before the store write, so this run uses it even if the
        // write fails.
        m_token = token.value();
        m_tokenLoaded = true;
        if (const std::shared_ptr<SecureStore> store = services().secureStore) {
            auto writing = store->write(QLatin1String(tokenKey), token.value());
            const SecureStore::Result written = co_await std::move(writing);
            if (!self)
                co_return fail(QStringLiteral("The push client was closed"));
            // The token serves this run; the next one registers again.
            if (written.status != SecureStore::Status::Ok)
                logLine(QStringLiteral("The credential store could not keep the registration: ") + written.error + u'.');
        }
        logLine(QStringLiteral("Registered for push messages."));
        co_return token.value();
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

// The installation comes first, then token(), which may register; both are needed to build the
// form.
QCoro::Task<Expected<void>> DesktopPushMessaging::topicOperation(QString topic, bool unsubscribe) {
    QPointer<DesktopPushMessaging> self(this);
    auto failWith = [](const QString &why) {
        logLine(QStringLiteral("Topic operation failed: ") + why + u'.');
        return fail(QStringLiteral("Topic operation failed: ") + why);
    };
    // The installation first: should it be replaced, the registration made
    // with the old one is void and the one below is made with the new one.
    auto installing = m_installations.current();
    const Expected<FirebaseInstallations::Auth> installation = co_await std::move(installing);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (!installation)
        co_return failWith(installation.error());
    // A topic needs the registration it belongs to.
    auto registering = token();
    const Expected<std::optional<QString>> registration = co_await std::move(registering);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (!registration)
        co_return fail(registration.error());
    // The device is checked as well, since forgetDevice may have cleared it while token() waited.
    if (!registration.value() || !m_device)
        co_return failWith(QStringLiteral("no registration for topic operations"));
    const QByteArray form = encodeForm(topicForm(m_registration, *m_device, {installation->fid, installation->authToken},
                                                 *registration.value(), topic, unsubscribe));
    auto posting = m_http.post(m_settings.registrationUrl, formHeaders(*m_device), form);
    const Expected<HttpAnswer> answer = co_await std::move(posting);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (!answer)
        co_return failWith(answer.error());
    // Failures from parsing the answer are logged here without the "Topic operation failed"
    // prefix.
    const Expected<void> outcome = parseTopicAnswer(answer->status, answer->body);
    if (!outcome)
        logLine(outcome.error() + u'.');
    co_return outcome;
}

// Messages without a persistent id are always handled and never remembered. Every id, repeats
// included, is acknowledged, so the server stops sending repeats.
void DesktopPushMessaging::handleMessages(const QList<DataMessage> &messages) {
    QStringList received;
    QStringList fresh;
    int repeated = 0;
    for (const DataMessage &message : messages) {
        const QString &persistentId = message.persistentId;
        if (!persistentId.isEmpty()) {
            received.append(persistentId);
            if (m_seen.contains(persistentId)) {
                ++repeated;
                continue;
            }
            m_seen.insert(persistentId);
            m_seenOrder.push_back(persistentId);
            fresh.append(persistentId);
        }
        handleMessage(message);
    }
    // m_seenOrder records the order of insertion, so the oldest ids leave the set first once it
    // holds more than 500.
    while (qsizetype(m_seenOrder.size()) > rememberedIds) {
        m_seen.remove(m_seenOrder.front());
        m_seenOrder.pop_front();
    }
    // One acknowledgement for the whole batch.
    if (m_connection)
        m_connection->acknowledge(received);
    if (!fresh.isEmpty()) {
        m_pendingIds += fresh;
        // The pending list is trimmed from the front. For example, 498 pending plus 5 fresh makes
        // 503, and the oldest 3 are dropped.
        if (m_pendingIds.size() > rememberedIds)
            m_pendingIds.remove(0, m_pendingIds.size() - rememberedIds);
        persistIdsSoon();
    }
    if (repeated == 1)
        logLine(QStringLiteral("A message was delivered again; it was acted on already."));
    else if (repeated > 1)
        logLine(QStringLiteral("%1 messages were delivered again; they were acted on already.").arg(repeated));
}

void DesktopPushMessaging::handleMessage(const DataMessage &message) {
    PushMessage push;
    // Without a message id, the persistent id is used; a google.message_id entry in the app data
    // overrides both.
    push.messageId = message.id.isEmpty() ? message.persistentId : message.id;
    // An encrypted message carries its data and notification in the payload;
    // its own data then only describes the encryption.
    const std::optional<Expected<QByteArray>> payload =
        decryptMessagePayload(m_messageKeys ? &*m_messageKeys : nullptr, message.appData, message.rawData);
    if (payload) {
        if (!*payload) {
            logLine(QStringLiteral("An encrypted message was dropped: %1.").arg(payload->error()));
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(payload->value());
        if (!document.isObject()) {
            logLine(QStringLiteral("An encrypted message was dropped: its payload is not a JSON object."));
            return;
        }
        const QJsonObject content = document.object();
        push.data = content.value(QLatin1String("data")).toObject().toVariantMap();
        const QJsonObject notification = content.value(QLatin1String("notification")).toObject();
        push.title = notification.value(QLatin1String("title")).toString();
        push.body = notification.value(QLatin1String("body")).toString();
    }
    QString messageType;
    // Notification keys in the app data override the payload's title and body. Other keys become
    // data only for unencrypted messages; keys starting with google., gcm. and collapse_key are
    // always left out.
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
    // An empty type counts as an ordinary message. Any other type is logged, cut to 40 characters,
    // and is never delivered.
    if (!messageType.isEmpty() && messageType != QLatin1String("gcm")) {
        logLine(QStringLiteral("Service notice received: %1.").arg(messageType.left(40)));
        return;
    }

    // With no windowIsActive callback set, the window counts as not in front.
    const bool inFront = m_settings.windowIsActive && m_settings.windowIsActive();
    // The notification path needs some text and a notifier. Otherwise a message that arrives while
    // the window is not in front goes to background delivery directly.
    if (!inFront && (!push.title.isEmpty() || !push.body.isEmpty()) && m_settings.notifier) {
        // Whether notifications can be shown is asked on the bus; the
        // message is handed on when the answer is there.
        auto notifying = notifyOrDeliver(push);
        runDetached(std::move(notifying));
        return;
    }
    if (inFront)
        deliverInFront(push);
    else
        deliverBackgroundMessage(push);
}

// A link opens a page in the window. Of links arriving in a burst only the
// last is opened, when the burst is over: a flood of messages then costs one
// page load, and the page the user ends up on is the newest.
void DesktopPushMessaging::deliverInFront(const PushMessage &push) {
    // A message with no url, or a burst window that is not positive, is delivered at once.
    if (!push.data.contains(QStringLiteral("url")) || m_settings.linkBurstWindow.count() <= 0) {
        deliverForegroundMessage(push);
        return;
    }
    // Only the newest link is kept, and m_burstLinks counts the links of the burst for the log
    // line.
    m_pendingLink = push;
    ++m_burstLinks;
    m_linkWindow = m_scheduler.callAfter(m_settings.linkBurstWindow, this, [this] { openPendingLink(); });
}

void DesktopPushMessaging::openPendingLink() {
    // Both values are taken and reset, so a later timer firing finds nothing and returns.
    const std::optional<PushMessage> link = std::exchange(m_pendingLink, std::nullopt);
    const int links = std::exchange(m_burstLinks, 0);
    if (!link)
        return;
    if (links > 1)
        logLine(QStringLiteral("%1 links arrived in one burst; only the latest is opened.").arg(links));
    deliverForegroundMessage(*link);
}

} // namespace pexal::push
