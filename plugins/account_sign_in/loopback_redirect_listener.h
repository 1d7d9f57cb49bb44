#pragma once

#include "plugins/account_sign_in/oauth_protocol.h"
#include "runtime/scheduler.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <chrono>
#include <memory>
#include <optional>

class QTcpSocket;

namespace pexal {

// The one-shot redirect target of a native sign-in: listens on 127.0.0.1 on
// a port the system picks, waits for the browser's redirect to its path with
// the flow's state, answers it with a short Persian page and stops listening.
// Any other request (another path or state, a probe from a web page, bytes
// that are no request) is answered 400 and changes nothing. Connections that
// send nothing do not decide anything either: at most `maxOpenConnections`
// are kept (the oldest goes first), and one that has not sent its whole
// request within the idle limit is dropped. With no redirect before the time
// limit the user counts as having left the browser.
class LoopbackRedirectListener final : public QObject {
    Q_OBJECT
public:
    static constexpr int maxOpenConnections = 8;

    // The browser's time limit and the connections' idle limit run on `scheduler`.
    LoopbackRedirectListener(QByteArray path, QByteArray expectedState, std::chrono::milliseconds idleLimit,
                             QObject *parent = nullptr, Scheduler &scheduler = Scheduler::system());
    ~LoopbackRedirectListener() override;

    bool listen();
    bool isListening() const { return m_server.isListening(); }
    // http://127.0.0.1:<port><path>
    QString redirectUri() const;
    // Arms the time limit for the browser.
    void start(std::chrono::milliseconds limit);

    // Present once the flow has its answer (or the time limit passed).
    const std::optional<oauth::Redirect> &result() const { return m_result; }
    bool timedOut() const { return m_timedOut; }

Q_SIGNALS:
    void finished();

private:
    // A connection whose request is not complete yet.
    struct Pending {
        QByteArray head;
        std::shared_ptr<ScheduledTask> idle;
    };

    void acceptPending();
    void readFrom(QTcpSocket *socket);
    // Stops tracking `socket` and drops it.
    void drop(QTcpSocket *socket);
    // Sends `response` on `socket` and closes it once written; the socket
    // leaves the listener, which may be gone before the browser has read it.
    void answerAndClose(QTcpSocket *socket, const QByteArray &response);
    void finish(oauth::Redirect redirect);

    QByteArray m_path;
    QByteArray m_expectedState;
    std::chrono::milliseconds m_idleLimit;
    QTcpServer m_server;
    Scheduler &m_scheduler;
    ScheduledTask m_limit;
    QHash<QTcpSocket *, Pending> m_pending;
    QList<QTcpSocket *> m_order; // pending connections, oldest first
    std::optional<oauth::Redirect> m_result;
    bool m_timedOut = false;
};

} // namespace pexal
