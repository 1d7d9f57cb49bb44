/*
 * Keeps this device's installation at the installations service and hands out its id with an auth
 * token that will last. current serialises callers: one runs obtain while the rest wait for the
 * settled signal and reuse its result. obtain reads the stored installation from the secure store
 * once, then does one of three things: reuses a token still fresh, renews the token with the
 * refresh token, or calls create and keep to start a new installation. When the service refuses
 * the stored installation, obtain deletes it and creates a new one. m_renewAt, set by renewBefore,
 * decides freshness for every path.
 */
#include "plugins/push_messaging/firebase_installations.h"

#include "runtime/log_categories.h"
#include "runtime/platform_services.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

namespace pexal::push {

namespace {

// The single credential-store entry holding the whole encoded installation; obtain reads it, keep
// writes it and a refused installation removes it.
constexpr char storeKey[] = "push_installation";
// Sent as the body's authVersion and as the scheme word ahead of the refresh token in the
// Authorization header.
constexpr char authVersion[] = "FIS_v2";

void logLine(const QString &line) { qCInfo(lcPush).noquote() << line; }

// "604800s" and the like; nullopt for anything else.
std::optional<std::chrono::seconds> parseDuration(const QString &text) {
    // Only a trailing s is accepted: "604800s" gives 604800 seconds and "3.5s" truncates to 3,
    // while "0s", "-5s", "1h" or more than 31,536,000 seconds (365 days) give nullopt.
    if (!text.endsWith(u's'))
        return std::nullopt;
    bool ok = false;
    const double seconds = QStringView(text).chopped(1).toDouble(&ok);
    if (!ok || seconds <= 0 || seconds > 365.0 * 24 * 3600)
        return std::nullopt;
    return std::chrono::seconds(qint64(seconds));
}

// A failed parse, or a top level that is an array or scalar, becomes nullopt, which every parser
// here reports as one generic failure.
std::optional<QJsonObject> jsonObject(const QByteArray &body) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Needs a non-empty token and a parsable expiresIn; parseCreatedInstallation passes an empty
// object when authToken is missing, which fails here on the empty token.
std::optional<IssuedAuthToken> authTokenOf(const QJsonObject &object) {
    const QString token = object.value(QLatin1String("token")).toString();
    const std::optional<std::chrono::seconds> lifetime = parseDuration(object.value(QLatin1String("expiresIn")).toString());
    if (token.isEmpty() || !lifetime)
        return std::nullopt;
    return IssuedAuthToken{token, *lifetime};
}

// 401 and 404 mean the stored installation itself is no longer accepted; obtain reports every
// other non-200 status as a plain failure and keeps the installation.
bool rejectsInstallation(int status) { return status == 401 || status == 404; }

} // namespace

QString generateFid() {
    QByteArray bytes(17, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    // Forces the top four bits to 0111 and keeps the low four random: a first byte 0x3A becomes
    // 0x7A, whose top six bits 011110 (30) encode as 'e'.
    bytes[0] = char(0x70 | (quint8(bytes[0]) & 0x0f));
    // 17 bytes make 23 characters; the last holds only the random tail bits.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).left(22));
}

bool isValidFid(const QString &fid) {
    // Matches generateFid's form: one of c–f followed by 21 base64url characters, 22 in all; it
    // checks both the service's answer and stored data.
    static const QRegularExpression pattern(QStringLiteral("^[cdef][A-Za-z0-9_-]{21}$"));
    return pattern.match(fid).hasMatch();
}

// The create request carries a locally generated FID, but parseCreatedInstallation keeps the FID
// the service returns.
QByteArray createInstallationBody(const QString &fid, const QString &appId) {
    QJsonObject body;
    body.insert(QLatin1String("fid"), fid);
    body.insert(QLatin1String("appId"), appId);
    body.insert(QLatin1String("authVersion"), QLatin1String(authVersion));
    body.insert(QLatin1String("sdkVersion"), QLatin1String(installationsSdkVersion));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Only the installation block goes in the body; obtain puts the refresh token in the Authorization
// header.
QByteArray generateAuthTokenBody(const QString &appId) {
    QJsonObject installation;
    installation.insert(QLatin1String("sdkVersion"), QLatin1String(installationsSdkVersion));
    installation.insert(QLatin1String("appId"), appId);
    QJsonObject body;
    body.insert(QLatin1String("installation"), installation);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

Expected<CreatedInstallation> parseCreatedInstallation(const QByteArray &body) {
    const std::optional<QJsonObject> object = jsonObject(body);
    if (!object)
        return fail(QStringLiteral("the answer is not the service's JSON"));
    CreatedInstallation created;
    created.fid = object->value(QLatin1String("fid")).toString();
    created.refreshToken = object->value(QLatin1String("refreshToken")).toString();
    const std::optional<IssuedAuthToken> auth = authTokenOf(object->value(QLatin1String("authToken")).toObject());
    // All three parts are required, so an invalid FID or empty refresh token fails even when the
    // auth token parsed.
    if (!isValidFid(created.fid) || created.refreshToken.isEmpty() || !auth)
        return fail(QStringLiteral("the answer lacks the installation's id or tokens"));
    created.auth = *auth;
    return created;
}

Expected<IssuedAuthToken> parseGeneratedAuthToken(const QByteArray &body) {
    const std::optional<QJsonObject> object = jsonObject(body);
    if (!object)
        return fail(QStringLiteral("the answer is not the service's JSON"));
    const std::optional<IssuedAuthToken> auth = authTokenOf(*object);
    if (!auth)
        return fail(QStringLiteral("the answer lacks the auth token"));
    return *auth;
}

QString serviceErrorStatus(const QByteArray &body) {
    // Only a plain word of 1 to 40 capitals or underscores passes, e.g. "PERMISSION_DENIED".
    // Lowercase text, a longer status or a non-JSON body yields an empty string, and callers then
    // leave the parenthesised part out of their message.
    static const QRegularExpression word(QStringLiteral("^[A-Z_]{1,40}$"));
    const std::optional<QJsonObject> object = jsonObject(body);
    if (!object)
        return {};
    const QString status = object->value(QLatin1String("error")).toObject().value(QLatin1String("status")).toString();
    return word.match(status).hasMatch() ? status : QString();
}

QString encodeStoredInstallation(const Installation &installation) {
    QJsonObject object;
    object.insert(QLatin1String("fid"), installation.fid);
    object.insert(QLatin1String("refreshToken"), installation.refreshToken);
    object.insert(QLatin1String("authToken"), installation.authToken);
    // The expiry is stored as whole seconds since the epoch, so any sub-second part is lost.
    object.insert(QLatin1String("authTokenExpiry"), installation.authTokenExpiry.toSecsSinceEpoch());
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<Installation> decodeStoredInstallation(const QString &text) {
    const std::optional<QJsonObject> object = jsonObject(text.toUtf8());
    if (!object)
        return std::nullopt;
    Installation installation;
    installation.fid = object->value(QLatin1String("fid")).toString();
    installation.refreshToken = object->value(QLatin1String("refreshToken")).toString();
    installation.authToken = object->value(QLatin1String("authToken")).toString();
    // A missing expiry reads as 0, the epoch, so the token looks long expired and obtain renews it
    // at once.
    installation.authTokenExpiry =
        QDateTime::fromSecsSinceEpoch(qint64(object->value(QLatin1String("authTokenExpiry")).toDouble()), Qt::UTC);
    // An empty authToken is allowed because the refresh token can mint another; only the FID and
    // refresh token decide whether the entry is usable.
    if (!isValidFid(installation.fid) || installation.refreshToken.isEmpty())
        return std::nullopt;
    return installation;
}

FirebaseInstallations::FirebaseInstallations(PushHttp &http, Scheduler &scheduler, QObject *parent)
    : QObject(parent), m_http(http), m_scheduler(scheduler) {}

// Trailing slashes on the root path are trimmed first, so a root path "/base/" with suffix
// "/<fid>/authTokens:generate" gives
// /base/v1/projects/<project>/installations/<fid>/authTokens:generate.
QUrl FirebaseInstallations::url(const QString &suffix) const {
    QUrl out = m_settings.serviceUrl;
    QString path = out.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    out.setPath(path + QStringLiteral("/v1/projects/") + m_settings.projectId + QStringLiteral("/installations") + suffix);
    return out;
}

// Every request carries the API key; the Android headers are added only when configured, and
// obtain appends Authorization to this set for renewals.
PushHttp::Headers FirebaseInstallations::headers() const {
    PushHttp::Headers out = {{"Content-Type", "application/json"},
                             {"Accept", "application/json"},
                             {"x-goog-api-key", m_settings.apiKey.toUtf8()}};
    if (!m_settings.androidPackage.isEmpty())
        out.append({"X-Android-Package", m_settings.androidPackage.toUtf8()});
    if (!m_settings.androidCertificate.isEmpty())
        out.append({"X-Android-Cert", m_settings.androidCertificate.toUtf8()});
    return out;
}

// False when nothing is loaded, when the token is empty, or once the scheduler's clock reaches
// m_renewAt.
bool FirebaseInstallations::fresh() const {
    return m_installation && !m_installation->authToken.isEmpty() && m_scheduler.now() < m_renewAt;
}

void FirebaseInstallations::renewBefore(std::chrono::seconds left, std::chrono::seconds lifetime) {
    // A token issued for less than twice the margin is renewed at half its life.
    const std::chrono::seconds margin =
        std::min<std::chrono::seconds>(renewalMargin, lifetime / 2);
    // Worked example: a 3600 s token gives a margin of min(3600, 1800) = 1800 s, so renewal falls
    // 30 minutes after issue. A 604800 s token gives a 3600 s margin, so renewal is one hour
    // before expiry. A negative left puts m_renewAt in the past, so fresh() turns false at once.
    m_renewAt = m_scheduler.now() + left - margin;
}

QCoro::Task<Expected<FirebaseInstallations::Auth>> FirebaseInstallations::current() {
    QPointer<FirebaseInstallations> self(this);
    if (fresh())
        co_return Auth{m_installation->fid, m_installation->authToken};
    if (m_busy) {
        // One request at a time; the others take its outcome.
        co_await qCoro(this, &FirebaseInstallations::settled);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        // A waiter reuses m_installation only when the finished request left no error; it never
        // starts a request of its own.
        if (m_lastError.isEmpty() && m_installation)
            co_return Auth{m_installation->fid, m_installation->authToken};
        co_return fail(m_lastError);
    }
    // Set before the first suspension, so any call arriving while obtain runs waits on settled
    // instead.
    m_busy = true;
    auto obtaining = obtain();
    Expected<Auth> outcome = co_await std::move(obtaining);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    m_busy = false;
    // Waiters read m_lastError when settled fires; a success clears it.
    m_lastError = outcome ? QString() : outcome.error();
    Q_EMIT settled();
    co_return outcome;
}

QCoro::Task<Expected<FirebaseInstallations::Auth>> FirebaseInstallations::obtain() {
    QPointer<FirebaseInstallations> self(this);
    // Both reading here and keep need the store; without one, no installation can be obtained.
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return fail(QStringLiteral("No credential store is available for the installation"));
    // m_loaded stays false after a Failed read, so the next call reads again. Any other status
    // marks the store as read, and only Ok supplies a value.
    if (!m_loaded) {
        auto reading = store->read(QLatin1String(storeKey));
        const SecureStore::Result stored = co_await std::move(reading);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (stored.status == SecureStore::Status::Failed)
            co_return fail(QStringLiteral("The credential store is unavailable: ") + stored.error);
        m_loaded = true;
        if (stored.status == SecureStore::Status::Ok) {
            m_installation = decodeStoredInstallation(stored.value);
            if (m_installation) {
                const std::chrono::seconds left(QDateTime::currentDateTimeUtc().secsTo(m_installation->authTokenExpiry));
                // The stored token's lifetime is unknown, so twice renewalMargin is passed, which
                // makes the margin exactly renewalMargin: renewal one hour before the stored
                // expiry.
                renewBefore(left, std::chrono::duration_cast<std::chrono::seconds>(renewalMargin) * 2);
            } else {
                logLine(QStringLiteral("The stored installation is unreadable; creating a new one."));
            }
        }
    }
    // Also covers a freshly loaded token with time left, which is used without any request.
    if (fresh())
        co_return Auth{m_installation->fid, m_installation->authToken};

    if (m_installation) {
        PushHttp::Headers withAuth = headers();
        // Renewal authenticates with the refresh token, prefixed by authVersion and a space.
        withAuth.append({"Authorization", QByteArray(authVersion) + ' ' + m_installation->refreshToken.toUtf8()});
        auto posting = m_http.post(url(QStringLiteral("/") + m_installation->fid + QStringLiteral("/authTokens:generate")), withAuth,
                                   generateAuthTokenBody(m_settings.appId));
        const Expected<HttpAnswer> answer = co_await std::move(posting);
        if (!self)
            co_return fail(QStringLiteral("The push client was closed"));
        if (!answer)
            co_return fail(QStringLiteral("Renewing the installation's auth token failed: ") + answer.error());
        if (rejectsInstallation(answer->status)) {
            // The service no longer knows the installation: everything made
            // with it goes, and a new one takes its place.
            logLine(QStringLiteral("The installations service refused the stored installation (HTTP status %1); "
                                   "creating a new one.")
                        .arg(answer->status));
            // The in-memory installation goes first and the removal's result is not checked;
            // control then falls through to create below.
            m_installation.reset();
            auto removing = store->remove(QLatin1String(storeKey));
            co_await std::move(removing);
            if (!self)
                co_return fail(QStringLiteral("The push client was closed"));
        } else if (answer->status != 200) {
            const QString status = serviceErrorStatus(answer->body);
            co_return fail(QStringLiteral("Renewing the installation's auth token failed with HTTP status %1%2")
                               .arg(answer->status)
                               .arg(status.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(status)));
        } else {
            const Expected<IssuedAuthToken> issued = parseGeneratedAuthToken(answer->body);
            if (!issued)
                co_return fail(QStringLiteral("Renewing the installation's auth token failed: ") + issued.error());
            // The copy keeps the FID and refresh token; only the auth token and its expiry change.
            Installation renewed = *m_installation;
            renewed.authToken = issued->token;
            renewed.authTokenExpiry = QDateTime::currentDateTimeUtc().addSecs(issued->lifetime.count());
            m_installation = renewed;
            renewBefore(issued->lifetime, issued->lifetime);
            // The refresh token still holds, so a renewed token that cannot
            // be kept is only asked for again at the next start.
            auto keeping = keep(renewed);
            co_await std::move(keeping);
            if (!self)
                co_return fail(QStringLiteral("The push client was closed"));
            co_return Auth{renewed.fid, renewed.authToken};
        }
    }

    // Reached with no installation, or after the service refused the old one.
    auto creating = create();
    const Expected<Installation> created = co_await std::move(creating);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (!created)
        co_return fail(created.error());
    // An installation that cannot be kept would be a new one at every start.
    auto keeping = keep(created.value());
    const Expected<void> kept = co_await std::move(keeping);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (!kept)
        co_return fail(kept.error());
    // The new installation becomes current only after it is stored; replaced then tells listeners
    // that anything tied to the previous FID must be redone.
    m_installation = created.value();
    Q_EMIT replaced();
    co_return Auth{created->fid, created->authToken};
}

QCoro::Task<Expected<Installation>> FirebaseInstallations::create() {
    QPointer<FirebaseInstallations> self(this);
    // Every create call draws a new FID.
    auto posting = m_http.post(url(QString()), headers(), createInstallationBody(generateFid(), m_settings.appId));
    const Expected<HttpAnswer> answer = co_await std::move(posting);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    if (!answer)
        co_return fail(QStringLiteral("Creating the installation failed: ") + answer.error());
    if (answer->status != 200) {
        const QString status = serviceErrorStatus(answer->body);
        co_return fail(QStringLiteral("Creating the installation failed with HTTP status %1%2")
                           .arg(answer->status)
                           .arg(status.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(status)));
    }
    const Expected<CreatedInstallation> parsed = parseCreatedInstallation(answer->body);
    if (!parsed)
        co_return fail(QStringLiteral("Creating the installation failed: ") + parsed.error());
    // m_renewAt is set here, before keep runs, so fresh() holds as soon as obtain assigns
    // m_installation.
    renewBefore(parsed->auth.lifetime, parsed->auth.lifetime);
    co_return Installation{parsed->fid, parsed->refreshToken, parsed->auth.token,
                           QDateTime::currentDateTimeUtc().addSecs(parsed->auth.lifetime.count())};
}

QCoro::Task<Expected<void>> FirebaseInstallations::keep(Installation installation) {
    QPointer<FirebaseInstallations> self(this);
    const std::shared_ptr<SecureStore> store = services().secureStore;
    if (!store)
        co_return fail(QStringLiteral("No credential store is available for the installation"));
    auto writing = store->write(QLatin1String(storeKey), encodeStoredInstallation(installation));
    const SecureStore::Result written = co_await std::move(writing);
    if (!self)
        co_return fail(QStringLiteral("The push client was closed"));
    // Any status but Ok fails with the store's own error text, and obtain then does not adopt the
    // installation.
    if (written.status != SecureStore::Status::Ok)
        co_return fail(QStringLiteral("The credential store could not keep the installation: ") + written.error);
    co_return Expected<void>();
}

} // namespace pexal::push
