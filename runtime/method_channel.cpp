#include "runtime/method_channel.h"

#include "runtime/async.h"

#include <coroutine>
#include <exception>
#include <utility>

namespace pexal {

namespace {

// Suspends until the messenger answers. The messenger answers every message
// exactly once (empty when nobody handles it), and the sending end is kept
// alive here, so the waiting frame is always resumed.
struct ReplyAwaiter {
    std::shared_ptr<BinaryMessenger> messenger;
    QString channel;
    QByteArray message;
    QByteArray reply;

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) {
        messenger->send(channel, std::move(message), [this, waiting](QByteArray answer) {
            reply = std::move(answer);
            waiting.resume();
        });
    }

    QByteArray await_resume() { return std::move(reply); }
};

QByteArray encodeOrFail(const MethodResult &result) {
    if (auto encoded = StandardMethodCodec::encodeResult(result))
        return std::move(encoded).value();
    else
        return StandardMethodCodec::encodeErrorEnvelope(MethodChannel::kBadResult, encoded.error(), {})
            .valueOr(QByteArray());
}

} // namespace

MethodChannel::MethodChannel(QString name, std::shared_ptr<BinaryMessenger> messenger, QObject *parent)
    : QObject(parent), m_name(std::move(name)), m_messenger(std::move(messenger)) {}

QCoro::Task<MethodResult> MethodChannel::invokeMethod(QString method, QVariant arguments) {
    auto encoded = StandardMethodCodec::encodeMethodCall(MethodCall{method, std::move(arguments)});
    if (!encoded)
        co_return MethodResult::error(kBadArguments, encoded.error());
    if (!m_messenger)
        co_return MethodResult::notImplemented();
    // Nothing of `this` is used after the wait: the channel may be gone by then.
    // A named awaiter on purpose: g++ 12 destroys an aggregate-initialised
    // temporary awaiter in a co_await expression twice (a double free).
    ReplyAwaiter awaiter{m_messenger, m_name, std::move(encoded).value(), {}};
    const QByteArray reply = co_await awaiter;
    auto result = StandardMethodCodec::decodeEnvelope(reply);
    if (!result)
        co_return MethodResult::error(kBadReply,
                                      QStringLiteral("reply to %1: %2").arg(method, result.error()));
    co_return std::move(result).value();
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!m_messenger)
        return;
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    m_messenger->setMessageHandler(
        m_name,
        [handler = std::move(handler)](QByteArray message, BinaryMessenger::Reply reply) {
            runDetached(handleCall(handler, std::move(message), std::move(reply)));
        },
        this);
}

QCoro::Task<> MethodChannel::handleCall(MethodCallHandler handler, QByteArray message,
                                        BinaryMessenger::Reply reply) {
    auto call = StandardMethodCodec::decodeMethodCall(message);
    if (!call) {
        reply(encodeOrFail(MethodResult::error(kBadCall, call.error())));
        co_return;
    }
    MethodResult result;
    try {
        // `handler` is this frame's own copy, so a lambda coroutine's captures
        // outlive the call even if the channel's handler is replaced meanwhile.
        result = co_await handler(std::move(call).value());
    } catch (...) {
        result = MethodResult::error(kHandlerFailed, describeException(std::current_exception()));
    }
    reply(encodeOrFail(result));
}

} // namespace pexal
