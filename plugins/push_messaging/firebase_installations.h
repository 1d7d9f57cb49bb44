#pragma once

#include "plugins/push_messaging/push_http.h"
#include "runtime/expected.h"
#include "runtime/scheduler.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace pexal::push {

// ---- The installations service's messages, without I/O ----

// An installation of this application on this device at the installations
// service: its id (FID), the refresh token that mints auth tokens, and the
// current auth token with the time it stops being accepted. All but the FID
// are secrets; all of it is kept in the credential store only.
struct Installation {
    QString fid;
    QString refreshToken;
    QString authToken;
    QDateTime authTokenExpiry; // UTC
    bool isValid() const { return !fid.isEmpty() && !refreshToken.isEmpty(); }
};

// A new installation id: 17 random bytes whose first four bits are 0111, as
// 22 characters of unpadded base64url (so it starts with c, d, e or f).
QString generateFid();
bool isValidFid(const QString &fid);

// The sdkVersion this client reports: the Android installations SDK's form.
inline constexpr char installationsSdkVersion[] = "a:17.0.0";

struct IssuedAuthToken {
    QString token;
    std::chrono::seconds lifetime{0};
};
struct CreatedInstallation {
    QString fid; // the id the service returned, which is the one to use
    QString refreshToken;
    IssuedAuthToken auth;
};

QByteArray createInstallationBody(const QString &fid, const QString &appId);
QByteArray generateAuthTokenBody(const QString &appId);
// The answers to a create and to an auth-token refresh. Both fail, with a
// description that repeats nothing of the answer, on anything but the
// service's JSON with every field present.
Expected<CreatedInstallation> parseCreatedInstallation(const QByteArray &body);
Expected<IssuedAuthToken> parseGeneratedAuthToken(const QByteArray &body);
// The service's error status word ("PERMISSION_DENIED") from an error
// answer, when it has a plain one.
QString serviceErrorStatus(const QByteArray &body);
// The JSON text kept in the credential store, and back.
QString encodeStoredInstallation(const Installation &installation);
std::optional<Installation> decodeStoredInstallation(const QString &text);

// ---- The client ----

struct InstallationSettings {
    QUrl serviceUrl; // the service's root; requests go to <root>/v1/projects/<project>/installations
    QString projectId;
    QString apiKey;
    QString appId;
    // Sent as X-Android-Package / X-Android-Cert when given: an API key
    // restricted to an Android application asks for them.
    QString androidPackage;
    QString androidCertificate;
};

// Keeps this device's installation: reads it from the credential store,
// creates one when there is none, refreshes its auth token before it expires
// and starts over with a new installation when the service no longer knows
// the old one.
class FirebaseInstallations final : public QObject {
    Q_OBJECT
public:
    struct Auth {
        QString fid;
        QString authToken;
    };

    // An auth token is renewed once less than this is left of it (or half
    // its life, for one issued for less than twice this).
    static constexpr std::chrono::minutes renewalMargin{60};

    FirebaseInstallations(PushHttp &http, Scheduler &scheduler, QObject *parent = nullptr);

    void configure(InstallationSettings settings) { m_settings = std::move(settings); }
    // The installation id with an auth token good for at least the renewal
    // margin. One call reaches the service at a time; the others wait for it.
    QCoro::Task<Expected<Auth>> current();

Q_SIGNALS:
    // A new installation took the place of the stored one (or of none): what
    // was registered with the previous one no longer holds.
    void replaced();
    void settled();

private:
    QCoro::Task<Expected<Auth>> obtain();
    QCoro::Task<Expected<Installation>> create();
    QCoro::Task<Expected<void>> keep(Installation installation);
    QUrl url(const QString &suffix) const;
    PushHttp::Headers headers() const;
    bool fresh() const;
    // The auth token with `left` of its `lifetime` to go is renewed a margin
    // before its end.
    void renewBefore(std::chrono::seconds left, std::chrono::seconds lifetime);

    PushHttp &m_http;
    Scheduler &m_scheduler;
    InstallationSettings m_settings;
    std::optional<Installation> m_installation;
    // When the auth token is renewed, on the scheduler's clock.
    Scheduler::Clock::time_point m_renewAt{};
    bool m_loaded = false;
    bool m_busy = false;
    QString m_lastError;
};

} // namespace pexal::push
