#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

namespace pexal {

// One end of an in-process link that carries byte messages on named channels
// between the host and App. Ends come in connected pairs; a message sent on
// one end goes to the handler the other end installed for that channel, and
// its answer comes back to the sender.
//
// Everything is delivered later on the event loop, never from inside send()
// or a reply call, so a handler can never re-enter its caller. Every message
// gets exactly one reply; an empty reply means "nobody handles this".
class BinaryMessenger final : public QObject {
    Q_OBJECT
public:
    // Answers a message. Call it once (later calls are ignored); when every
    // copy is dropped without a call, the sender gets the empty reply.
    using Reply = std::function<void(QByteArray reply)>;
    using MessageHandler = std::function<void(QByteArray message, Reply reply)>;
    using ReplyCallback = std::function<void(QByteArray reply)>;

    struct Pair {
        std::shared_ptr<BinaryMessenger> host;
        std::shared_ptr<BinaryMessenger> app;
    };

    // Two ends connected to each other. Dropping the last reference to an end
    // closes it at once: it takes no more messages, its handlers and pending
    // reply callbacks never run, and messages sent to it answer empty.
    static Pair createPair();

    ~BinaryMessenger() override;

    // Sends `message` to the other end's handler for `channel`. `onReply` runs
    // later with the answer, unless this end is closed or `context` (when
    // given) has been destroyed by then.
    void send(const QString &channel, QByteArray message, ReplyCallback onReply = {},
              QObject *context = nullptr);

    // Installs the handler for messages arriving on `channel`, replacing any
    // earlier one; an empty handler removes it. With a `context`, the handler
    // is dropped once the context is destroyed.
    void setMessageHandler(const QString &channel, MessageHandler handler, QObject *context = nullptr);

    bool hasMessageHandler(const QString &channel) const;

private:
    class PendingReply;
    struct HandlerEntry {
        MessageHandler handler;
        QPointer<QObject> context;
        bool hasContext = false;
    };

    BinaryMessenger() = default;
    void close();
    void deliver(const QString &channel, QByteArray message, std::shared_ptr<PendingReply> pending);

    QPointer<BinaryMessenger> m_peer;
    QHash<QString, HandlerEntry> m_handlers;
    bool m_closed = false;
};

} // namespace pexal
