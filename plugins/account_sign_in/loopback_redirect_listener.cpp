/*
 * Runs the one-shot HTTP server on the loopback interface that receives the browser's sign-in
 * redirect. Each accepted connection stays pending with its own idle limit until a full request
 * head arrives; its request line then goes to readRedirect, which classifies it against the
 * expected path and state. A stray request gets a bare 400 and the wait goes on. Any other answer
 * gets a small page and ends the flow through finish, which stops listening, drops every other
 * connection and emits finished once. An overall limit set by start ends the flow as cancelled.
 */
#include "plugins/account_sign_in/loopback_redirect_listener.h"

#include "runtime/log_categories.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace pexal {

namespace {

// Limit on a request head with no blank line yet; a connection past it is dropped without an
// answer.
constexpr qsizetype largestRequestHead = qsizetype{16} * 1024;

QByteArray page(const QString &title, const QString &message) {
    const QString html =
        QStringLiteral("<!doctype html><html lang=\"fa\" dir=\"rtl\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>%1</title><style>body{font-family:Vazirmatn,'Noto Sans Arabic',sans-serif;"
                       "display:flex;min-height:90vh;align-items:center;justify-content:center;margin:0;"
                       "background:#f6f7fb;color:#1d2433}@media (prefers-color-scheme:dark){body{"
                       "background:#151922;color:#e8ebf2}}main{text-align:center;padding:2rem;max-width:32rem}"
                       "h1{font-size:1.4rem}</style></head><body><main><h1>%1</h1><p>%2</p></main></body></html>")
            .arg(title, message);
    return html.toUtf8();
}

QByteArray response(const oauth::Redirect &redirect) {
    QByteArray status = "200 OK";
    QByteArray body;
    switch (redirect.kind) {
    case oauth::Redirect::Kind::Code:
        body = page(QStringLiteral("ورود انجام شد"),
                    QStringLiteral("به برنامهٔ پکسال برگردید. می‌توانید این زبانه را ببندید."));
        break;
    case oauth::Redirect::Kind::Cancelled:
        body = page(QStringLiteral("ورود لغو شد"), QStringLiteral("به برنامهٔ پکسال برگردید."));
        break;
    case oauth::Redirect::Kind::Failed:
    case oauth::Redirect::Kind::Stray:
        status = "400 Bad Request";
        body = page(QStringLiteral("ورود ناموفق بود"),
                    QStringLiteral("به برنامهٔ پکسال برگردید و دوباره وارد شوید."));
        break;
    }
    // Content-Length counts the UTF-8 bytes of the body, not its characters; no-store and
    // no-referrer keep the page, whose address carries the code, out of caches and later Referer
    // headers.
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// What any request that is not the flow's redirect gets: no page of ours, so
// nothing that looks like a sign-in step.
QByteArray strayResponse() {
    const QByteArray body = "Bad Request\n";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Connection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

LoopbackRedirectListener::LoopbackRedirectListener(QByteArray path, QByteArray expectedState,
                                                   std::chrono::milliseconds idleLimit, QObject *parent,
                                                   Scheduler &scheduler)
    : QObject(parent), m_path(std::move(path)), m_expectedState(std::move(expectedState)), m_idleLimit(idleLimit),
      m_scheduler(scheduler) {
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackRedirectListener::acceptPending);
}

LoopbackRedirectListener::~LoopbackRedirectListener() {
    m_server.close();
    for (QTcpSocket *socket : std::as_const(m_order))
        socket->abort();
}

bool LoopbackRedirectListener::listen() { return m_server.listen(QHostAddress::LocalHost, 0); }

QString LoopbackRedirectListener::redirectUri() const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(QString::fromLatin1(m_path));
}

void LoopbackRedirectListener::start(std::chrono::milliseconds limit) {
    m_limit = m_scheduler.callAfter(limit, this, [this] {
        m_timedOut = true;
        // A timeout is reported as a cancellation, with timedOut telling it apart from a user's
        // cancel.
        finish({oauth::Redirect::Kind::Cancelled, {}, QStringLiteral("no answer came back from the browser in time")});
    });
}

void LoopbackRedirectListener::acceptPending() {
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Parented to the listener, so a socket still open when the listener is destroyed goes
        // with it.
        socket->setParent(this);
        // Once there is a result, late connections are refused at once.
        if (m_result) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Room for the newest: a browser sends its request as soon as it
        // has connected, so the one waiting longest is the least likely to.
        if (m_order.size() >= maxOpenConnections)
            drop(m_order.first());
        Pending pending;
        pending.idle = std::make_shared<ScheduledTask>(
            m_scheduler.callAfter(m_idleLimit, socket, [this, socket] { drop(socket); }));
        m_pending.emplace(socket, std::move(pending));
        m_order.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    }
}

void LoopbackRedirectListener::drop(QTcpSocket *socket) {
    // The idle limit, a disconnect and the connection cap may all drop the same socket; only the
    // first finds it pending, and later calls return here.
    if (!m_pending.remove(socket))
        return;
    m_order.removeOne(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void LoopbackRedirectListener::readFrom(QTcpSocket *socket) {
    const auto found = m_pending.find(socket);
    if (found == m_pending.end())
        return;
    QByteArray &head = found->head;
    // Bytes may arrive in several pieces; the head grows until the blank line ending it is seen.
    head += socket->readAll();
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() > largestRequestHead)
            drop(socket);
        return;
    }
    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
    const QList<QByteArray> parts = requestLine.split(' ');
    const QByteArray method = parts.value(0);
    // A request line that is not exactly method, target and version gives an empty target for
    // readRedirect to judge.
    const QByteArray target = parts.size() == 3 ? parts.value(1) : QByteArray();
    const oauth::Redirect redirect = oauth::readRedirect(method, target, m_path, m_expectedState);
    // Leaves the pending set before answering, so a later idle or disconnect drop for this socket
    // does nothing.
    m_pending.erase(found);
    m_order.removeOne(socket);
    if (redirect.kind == oauth::Redirect::Kind::Stray) {
        // Only the reason, never the request's bytes, goes into the line.
        qCInfo(lcSignIn).noquote() << QStringLiteral("Sign-in: a request to the redirect listener was not the sign-in "
                                            "redirect (%1); answered 400.")
                                 .arg(redirect.reason);
        // A stray request does not finish the flow; the real redirect may still come.
        answerAndClose(socket, strayResponse());
        return;
    }
    answerAndClose(socket, response(redirect));
    finish(redirect);
}

void LoopbackRedirectListener::answerAndClose(QTcpSocket *socket, const QByteArray &bytes) {
    socket->disconnect(this);
    // No longer a child of the listener, the socket can finish sending even if the listener is
    // destroyed right after finish; it deletes itself on disconnect, and the ten-second timer
    // aborts one whose peer never reads.
    socket->setParent(nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(std::chrono::seconds(10), socket, [socket] { socket->abort(); });
    socket->write(bytes);
    socket->disconnectFromHost(); // after the pending bytes are written
}

void LoopbackRedirectListener::finish(oauth::Redirect redirect) {
    if (m_result)
        return;
    m_result = std::move(redirect);
    // Cancelling the overall limit keeps a timeout from firing after a real answer.
    m_limit.cancel();
    // One answer per flow: later requests find nobody listening.
    m_server.close();
    // The answered socket was already taken out of the pending set, so only the others are
    // dropped.
    while (!m_order.isEmpty())
        drop(m_order.first());
    Q_EMIT finished();
}

} // namespace pexal
