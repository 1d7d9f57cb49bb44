#pragma once

#include "runtime/expected.h"
#include "runtime/scheduler.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QUrl>

#include <QCoroTask>

#include <chrono>

namespace pexal::push {

struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// The push client's requests to the service's HTTPS endpoints: each under a
// time limit on the client's clock, trusting only the given authorities
// (when any), and never following a redirect, since the requests carry
// device credentials and tokens. Failures are fixed descriptions fit for a
// diagnostics line: never the URL (it may hold an installation id), never
// the answer.
class PushHttp final : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    PushHttp(Scheduler &scheduler, std::chrono::milliseconds limit, QList<QSslCertificate> authorities,
             QObject *parent = nullptr);

    // Any HTTP status comes back as an answer, except redirects, which fail.
    QCoro::Task<Expected<HttpAnswer>> post(QUrl url, Headers headers, QByteArray body);

private:
    Scheduler &m_scheduler;
    std::chrono::milliseconds m_limit;
    QList<QSslCertificate> m_authorities;
    QNetworkAccessManager m_network;
};

} // namespace pexal::push
