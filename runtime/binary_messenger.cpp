#include "runtime/binary_messenger.h"

#include "runtime/async.h"

#include <QCoreApplication>
#include <QDebug>
#include <exception>
#include <utility>

namespace pexal {

// The sender's side of one message: answered at most once, and answered empty
// when the last holder lets go without answering (no handler, a handler that
// dropped its reply, a receiving end that closed with the message queued).
class BinaryMessenger::PendingReply final {
public:
    PendingReply(BinaryMessenger *origin, ReplyCallback callback, QObject *context)
        : m_origin(origin), m_callback(std::move(callback)), m_context(context),
          m_hasContext(context != nullptr) {}

    PendingReply(const PendingReply &) = delete;
    PendingReply &operator=(const PendingReply &) = delete;

    ~PendingReply() { answer(QByteArray()); }

    void answer(QByteArray reply) {
        if (m_answered)
            return;
        m_answered = true;
        if (!m_callback || !m_origin)
            return;
        // Queued on the sending end: when that end or the context is gone by
        // the time it runs, the answer has nobody left to tell.
        QMetaObject::invokeMethod(
            m_origin.data(),
            [origin = m_origin, callback = std::move(m_callback), context = m_context,
             hasContext = m_hasContext, reply = std::move(reply)]() {
                if (!origin || origin->m_closed || (hasContext && !context))
                    return;
                try {
                    callback(reply);
                } catch (...) {
                    reportAsyncError(std::current_exception());
                }
            },
            Qt::QueuedConnection);
    }

private:
    QPointer<BinaryMessenger> m_origin;
    ReplyCallback m_callback;
    QPointer<QObject> m_context;
    bool m_hasContext = false;
    bool m_answered = false;
};

BinaryMessenger::Pair BinaryMessenger::createPair() {
    // An end is closed at once when its last reference goes, but freed on the
    // event loop: the reference may be dropped from inside one of its own
    // queued calls.
    const auto release = [](BinaryMessenger *end) {
        end->close();
        if (QCoreApplication::instance())
            end->deleteLater();
        else
            delete end;
    };
    Pair pair{std::shared_ptr<BinaryMessenger>(new BinaryMessenger, release),
              std::shared_ptr<BinaryMessenger>(new BinaryMessenger, release)};
    pair.host->m_peer = pair.app.get();
    pair.app->m_peer = pair.host.get();
    return pair;
}

BinaryMessenger::~BinaryMessenger() {
    close();
}

void BinaryMessenger::close() {
    if (m_closed)
        return;
    m_closed = true;
    if (m_peer && m_peer->m_peer == this)
        m_peer->m_peer = nullptr;
    m_peer = nullptr;
    // Handlers may hold unanswered replies; dropping them answers empty.
    const auto handlers = std::exchange(m_handlers, {});
}

void BinaryMessenger::send(const QString &channel, QByteArray message, ReplyCallback onReply,
                           QObject *context) {
    auto pending = std::make_shared<PendingReply>(this, std::move(onReply), context);
    if (m_closed || !m_peer)
        return; // `pending` answers empty as it goes
    QMetaObject::invokeMethod(
        m_peer.data(),
        [peer = m_peer, channel, message = std::move(message), pending = std::move(pending)]() mutable {
            if (peer)
                peer->deliver(channel, std::move(message), std::move(pending));
        },
        Qt::QueuedConnection);
}

void BinaryMessenger::setMessageHandler(const QString &channel, MessageHandler handler, QObject *context) {
    if (m_closed)
        return;
    if (!handler) {
        m_handlers.remove(channel);
        return;
    }
    m_handlers.insert(channel, HandlerEntry{std::move(handler), context, context != nullptr});
}

bool BinaryMessenger::hasMessageHandler(const QString &channel) const {
    const auto it = m_handlers.constFind(channel);
    return it != m_handlers.constEnd() && (!it->hasContext || it->context);
}

void BinaryMessenger::deliver(const QString &channel, QByteArray message,
                              std::shared_ptr<PendingReply> pending) {
    if (m_closed)
        return;
    const auto it = m_handlers.find(channel);
    if (it == m_handlers.end())
        return;
    if (it->hasContext && !it->context) {
        m_handlers.erase(it);
        return;
    }
    // A copy: the handler may replace or remove itself, or close this end.
    const MessageHandler handler = it->handler;
    Reply reply = [pending = std::move(pending)](QByteArray bytes) { pending->answer(std::move(bytes)); };
    try {
        handler(std::move(message), std::move(reply));
    } catch (...) {
        // The reply, if the handler did not keep it, answers empty.
        reportAsyncError(std::current_exception());
    }
}

} // namespace pexal
