/*
 * Lets one launch own the program while later launches hand over to it. The first instance listens
 * on a local socket in a directory private to the user. A later launch connects through handOver,
 * checks the peer's user, sends one line (a link, an empty line or the downloads message) and
 * waits for "ok" or "refused". On the server side, accept checks each peer's user and arms an idle
 * limit, and readLine answers once (marked by the "pexalAnswered" property) before emitting
 * activated or downloadsRequested.
 */
#include "host/single_instance.h"

#include "app/common/startup_diagnostics.h"
#include "pexal/build_config.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUrl>

namespace pexal {

namespace {

// handOver compares whole replies byte for byte, so the trailing newline is part of each reply.
const QByteArray okReply = QByteArrayLiteral("ok\n");
const QByteArray refusedReply = QByteArrayLiteral("refused\n");

// Disconnecting ends the exchange after the reply; the disconnected signal then deletes the socket
// through the connection made in accept.
void answer(QLocalSocket *socket, const QByteArray &reply) {
    socket->write(reply);
    socket->disconnectFromServer();
}

} // namespace

// XDG_RUNTIME_DIR is only checked and never created or tightened. The fallback is a directory
// named after the application id under the generic cache, which is created at 0700 or tightened.
std::optional<QString> SingleInstance::privateSocketDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateDirectory(runtime))
        return runtime;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty() || !QDir().mkpath(cache))
        return std::nullopt;
    const QString own = cache + u'/' + QString::fromUtf8(build::applicationId);
    if (!isPrivateDirectory(own, true))
        return std::nullopt;
    return own;
}

// An empty path means no private directory exists; handOver then reports NoInstance and listen
// fails.
QString SingleInstance::defaultSocketPath() {
    const std::optional<QString> dir = privateSocketDirectory();
    if (!dir)
        return {};
    return *dir + u'/' + QString::fromUtf8(build::applicationId) + QStringLiteral(".instance");
}

SingleInstance::HandOver SingleInstance::handOver(const QString &socketPath,
                                                  const std::optional<QString> &link, const Timing &timing) {
    const std::chrono::milliseconds limit = timing.instanceHandOverLimit;
    if (socketPath.isEmpty())
        return HandOver::NoInstance;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // Only "no socket file" and "nobody listening" count as no instance; a timeout or any other
    // error reads as Unreachable.
    if (!socket.waitForConnected(int(limit.count()))) {
        switch (socket.error()) {
        case QLocalSocket::ServerNotFoundError:
        case QLocalSocket::ConnectionRefusedError:
            return HandOver::NoInstance;
        default:
            return HandOver::Unreachable;
        }
    }
    // The link goes only to this user's own instance.
    if (!peerIsSameUser(socket.socketDescriptor())) {
        socket.abort();
        return HandOver::OtherUser;
    }
    // Without a link only "\n" is sent; the server reads this empty line as well-formed and emits
    // activated with no link.
    socket.write(link.value_or(QString()).toUtf8() + '\n');
    if (!socket.waitForBytesWritten(int(limit.count())))
        return HandOver::Unreachable;
    // The answer is one short line. Whatever holds the socket gets one limit
    // for all of it and a few bytes: a peer that keeps sending, or sends
    // slowly, cannot hold the launch or fill its memory.
    const QDeadlineTimer deadline(limit);
    QByteArray reply;
    // One deadline covers every read, and at most maxReplyBytes are read in total. The loop ends
    // at a newline, at the cap, or when the deadline passes.
    while (!reply.contains('\n') && reply.size() < maxReplyBytes) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        reply += socket.read(maxReplyBytes - reply.size());
    }
    // Only the exact line counts: "ok" cut short by the deadline, or "ok\n" followed by more
    // bytes, gives Unreachable.
    if (reply == okReply)
        return HandOver::Delivered;
    if (reply == refusedReply)
        return HandOver::Refused;
    return HandOver::Unreachable;
}

// An empty line is accepted as a bare request to raise the window. Invalid UTF-8, and control or
// format characters such as a tab, are refused. The rest must parse strictly and carry a scheme,
// so "pexal.ir/x" is refused.
bool SingleInstance::isWellFormedLink(const QByteArray &line) {
    if (line.isEmpty())
        return true;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(line);
    if (decoder.hasError())
        return false;
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty();
}

// m_limit is both the probe's connect timeout in listen and each accepted connection's idle limit.
SingleInstance::SingleInstance(std::chrono::milliseconds limit, QObject *parent, Scheduler &scheduler)
    : QObject(parent), m_limit(limit), m_scheduler(scheduler) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listen(const QString &socketPath) {
    if (socketPath.isEmpty()) {
        m_error = QStringLiteral("there is no directory private to this user for the socket");
        return false;
    }
    delete m_server;
    m_server = new QLocalServer(this);
    // UserAccessOption restricts the socket file to the current user.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (QFileInfo::exists(socketPath)) {
        // Someone answering means the socket is alive; otherwise it was left
        // behind by an instance that ended without cleaning up.
        QLocalSocket probe;
        probe.connectToServer(socketPath);
        // A probe that connects means a live instance owns the path, so this one must not take it
        // over.
        if (probe.waitForConnected(int(m_limit.count()))) {
            probe.disconnectFromServer();
            m_error = QStringLiteral("another instance holds the socket");
            return false;
        }
        // An error such as a timeout leaves the file in place, since it may still belong to a live
        // instance.
        if (probe.error() != QLocalSocket::ConnectionRefusedError &&
            probe.error() != QLocalSocket::ServerNotFoundError) {
            m_error = probe.errorString();
            return false;
        }
        // Removing the stale file lets the listen below bind the path instead of failing on an
        // existing address.
        QLocalServer::removeServer(socketPath);
    }
    if (!m_server->listen(socketPath)) {
        m_error = m_server->errorString();
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    // Several launches can connect before this slot runs, so every pending connection is drained.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket->socketDescriptor())) {
            StartupDiagnostics::log(QStringLiteral("Refused a hand-over from another user."));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A launch that connects and then says nothing is dropped.
        m_idleLimits.insert(socket, std::make_shared<ScheduledTask>(m_scheduler.callAfter(m_limit, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        })));
        connect(socket, &QObject::destroyed, this, [this, socket] { m_idleLimits.remove(socket); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLine(socket); });
        // Called once now, since the line may already be buffered before the readyRead connection
        // takes effect.
        readLine(socket);
    }
}

void SingleInstance::readLine(QLocalSocket *socket) {
    // Later readyRead signals after the answer are ignored, so each connection gets exactly one
    // reply.
    if (socket->property("pexalAnswered").toBool())
        return;
    // Peek first so an oversized message is refused without being buffered whole.
    const QByteArray pending = socket->peek(maxMessageBytes + 1);
    const qsizetype end = pending.indexOf('\n');
    if (end < 0) {
        if (pending.size() > maxMessageBytes) {
            socket->setProperty("pexalAnswered", true);
            StartupDiagnostics::log(QStringLiteral("Ignored an oversized hand-over message."));
            answer(socket, refusedReply);
        }
        return;
    }
    // Reads through the newline and drops it; any bytes after it stay unread.
    const QByteArray line = socket->read(end + 1).chopped(1);
    socket->setProperty("pexalAnswered", true);
    // The downloads message is matched byte for byte before the link checks, since it is not a
    // URL.
    if (line == QByteArrayView(downloadsMessage.data(), downloadsMessage.size())) {
        answer(socket, okReply);
        Q_EMIT downloadsRequested();
        return;
    }
    if (!isWellFormedLink(line)) {
        StartupDiagnostics::log(QStringLiteral("Ignored a hand-over message that is not a link."));
        answer(socket, refusedReply);
        return;
    }
    // The reply is written before activated is emitted, so the launching process gets its answer
    // before any slot runs.
    answer(socket, okReply);
    std::optional<QString> link;
    if (!line.isEmpty())
        link = QString::fromUtf8(line);
    Q_EMIT activated(link);
}

} // namespace pexal
