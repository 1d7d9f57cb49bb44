#pragma once

#include "plugins/account_sign_in/oauth_protocol.h"
#include "runtime/scheduler.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <chrono>
#include <optional>

class QTcpSocket;

namespace pexal {

// The one-shot redirect target of a native sign-in: listens on 127.0.0.1 on
// a port the system picks, takes the first complete request the browser
// sends, answers it with a short Persian page and stops listening. Connections
// that send nothing (browsers open spare ones) do not decide anything. With no
// request before the time limit the user counts as having left the browser.
class LoopbackRedirectListener final : public QObject {
    Q_OBJECT
public:
    // The browser's time limit runs on `scheduler`.
    LoopbackRedirectListener(QByteArray path, QByteArray expectedState, QObject *parent = nullptr,
                             Scheduler &scheduler = Scheduler::system());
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
    void acceptPending();
    void readFrom(QTcpSocket *socket);
    void finish(oauth::Redirect redirect);

    QByteArray m_path;
    QByteArray m_expectedState;
    QTcpServer m_server;
    Scheduler &m_scheduler;
    ScheduledTask m_limit;
    QHash<QTcpSocket *, QByteArray> m_heads;
    std::optional<oauth::Redirect> m_result;
    bool m_timedOut = false;
};

} // namespace pexal
