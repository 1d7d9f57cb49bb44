/*
 * Sends the push client's HTTPS POST requests and turns each reply into an HttpAnswer or a fixed
 * failure text. post() builds the request, starts it on the owned network manager, arms a
 * scheduler callback that aborts the reply at the limit, and suspends until the reply finishes.
 * After resuming it checks, in this order, whether the client object is gone, whether the limit
 * fired, whether the answer is a redirect, and whether any HTTP status arrived at all. The failure
 * texts come from describe() or fixed strings, never from the reply.
 */
#include "plugins/push_messaging/push_http.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

namespace pexal::push {

namespace {

// Qt's own error texts name the URL; these do not.
QString describe(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("the connection was refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("the service closed the connection without an answer");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("the service's host was not found");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("the connection timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("the service's certificate did not verify");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("the network is not available");
    case QNetworkReply::ProtocolFailure:
        return QStringLiteral("the answer is not HTTP");
    default:
        // Unlisted errors fall back to Qt's numeric error code, still without the URL.
        return QStringLiteral("network error %1").arg(int(error));
    }
}

} // namespace

PushHttp::PushHttp(Scheduler &scheduler, std::chrono::milliseconds limit, QList<QSslCertificate> authorities,
                   QObject *parent)
    : QObject(parent), m_scheduler(scheduler), m_limit(limit), m_authorities(std::move(authorities)) {}

QCoro::Task<Expected<HttpAnswer>> PushHttp::post(QUrl url, Headers headers, QByteArray body) {
    // The coroutine can resume after this object is destroyed; the guard lets that case fail
    // before any member is touched.
    QPointer<PushHttp> self(this);
    QNetworkRequest request(url);
    // With the manual policy Qt hands back the 3xx reply itself instead of following it, so it can
    // be refused below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    if (!m_authorities.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the default authority list, so only the given certificates can anchor the
        // chain; with none given the platform defaults stay in force.
        tls.setCaCertificates(m_authorities);
        request.setSslConfiguration(tls);
    }
    QNetworkReply *reply = m_network.post(request, body);
    // A service that takes the connection and never answers is given up on
    // at the limit, on the client's clock.
    auto timedOut = std::make_shared<bool>(false);
    // The flag is shared between the callback and this coroutine so the coroutine can tell its own
    // abort from other failures; `limit` stays in scope for the whole wait.
    ScheduledTask limit = m_scheduler.callAfter(m_limit, reply, [reply, timedOut] {
        *timedOut = true;
        // Aborting finishes the reply, which resumes the wait below.
        reply->abort();
    });
    auto finishing = qCoro(reply).waitForFinished();
    co_await std::move(finishing);
    if (!self)
        co_return fail(QStringLiteral("the push client was closed"));
    reply->deleteLater();
    // Checked before status and error, since an aborted reply also reports an error that would
    // otherwise be described as a network failure.
    if (*timedOut)
        co_return fail(QStringLiteral("no answer within %1 ms").arg(m_limit.count()));
    HttpAnswer answer;
    // Status 0 means no HTTP answer arrived. A 404 or 500 still comes back as an answer with its
    // body, leaving the caller to judge it.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (answer.status >= 300 && answer.status < 400)
        co_return fail(QStringLiteral("the service answered with a redirect (HTTP status %1), which is not followed")
                           .arg(answer.status));
    // HTTP error statuses still carry the service's answer text.
    if (reply->error() != QNetworkReply::NoError && answer.status == 0)
        co_return fail(describe(reply->error()));
    answer.body = reply->readAll();
    co_return answer;
}

} // namespace pexal::push
