#pragma once

#include "app/common/timing.h"
#include "runtime/scheduler.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace pexal {

// One running Pexal per user. The first launch listens on a local socket in
// the user's runtime directory; later launches hand their link (or a plain
// "raise the window") to it over that socket and exit.
//
// Wire format, one exchange per connection: the launch writes one line, the
// link as UTF-8 (an empty line asks only for the window, "--downloads" for
// the downloads window), ended by "\n"; the running instance answers "ok\n"
// or "refused\n" and closes.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // Longest line accepted; a link is far shorter.
    static constexpr qsizetype maxMessageBytes = qsizetype{8} * 1024;
    // Most of a running instance's answer a launch reads; its answers are
    // far shorter.
    static constexpr qsizetype maxReplyBytes = 16;
    // The line that asks for the downloads window. No link starts with "-".
    static constexpr QLatin1String downloadsMessage{"--downloads"};

    enum class HandOver {
        Delivered,   // a running instance took the message
        Refused,     // a running instance refused it
        NoInstance,  // nobody listens (no socket, or a stale one)
        Unreachable, // something holds the socket but did not answer in time
        OtherUser,   // a process of another user holds the socket: told nothing
    };

    // A directory only this user can enter, for the socket: the runtime
    // directory when it is this user's and closed to others, else the
    // application's folder in the user's cache directory, created with mode
    // 0700 when missing (an existing one must be a directory of this user,
    // not a link; it is closed to others if it was not). None when neither
    // can be had: no socket is used then, since one in a shared directory
    // could be taken by another user first.
    static std::optional<QString> privateSocketDirectory();

    // The socket path for this user and application, in the private
    // directory; empty when there is none.
    static QString defaultSocketPath();

    // Sends `link` (none: raise only) to the running instance and waits for
    // its answer, at most `timing.instanceHandOverLimit` for each step
    // (connecting, writing, the whole answer), reading at most
    // maxReplyBytes of the answer.
    //
    // Blocks, on purpose: it decides whether this process starts at all, so it
    // runs before the event loop, where no Scheduler timer could fire, and its
    // caller exits right after a delivery; awaiting it on the event loop would
    // put the whole start-up behind it. Its limit is a blocking wait's and
    // comes from Timing like every other duration: tests pass short ones.
    static HandOver handOver(const QString &socketPath, const std::optional<QString> &link,
                             const Timing &timing = Timing::product());

    // A line that is a link the program can open: printable UTF-8 text with
    // a scheme. Empty means "no link".
    static bool isWellFormedLink(const QByteArray &line);

    // A launch that connects and says nothing for `limit` is dropped; that
    // limit runs on `scheduler`.
    explicit SingleInstance(std::chrono::milliseconds limit, QObject *parent = nullptr,
                            Scheduler &scheduler = Scheduler::system());
    ~SingleInstance() override;

    // Starts listening on `socketPath`, readable and writable only by this
    // user. A socket left by an instance that has gone is removed first; a
    // live one is left alone and listening fails.
    bool listen(const QString &socketPath);
    QString errorString() const { return m_error; }

Q_SIGNALS:
    // A later launch asked for the window, with its link when it had one.
    void activated(std::optional<QString> link);
    // A later launch asked for the downloads window.
    void downloadsRequested();

private:
    void accept();
    void readLine(QLocalSocket *socket);

    std::chrono::milliseconds m_limit;
    Scheduler &m_scheduler;
    QLocalServer *m_server = nullptr;
    // The idle limit of each connection still waiting for its line.
    QHash<QLocalSocket *, std::shared_ptr<ScheduledTask>> m_idleLimits;
    QString m_error;
};

// True when the peer at the other end of a connected local socket runs as
// this process's user.
bool peerIsSameUser(qintptr socketDescriptor);

// True when `path` is a directory (not a link) of this process's user that
// no one else may enter. With `makePrivate`, a missing one is created with
// mode 0700 first, and one of this user that others could enter is closed
// to them.
bool isPrivateDirectory(const QString &path, bool makePrivate = false);

} // namespace pexal
