#pragma once

#include "runtime/binary_messenger.h"
#include "runtime/standard_codec.h"

#include <QCoroTask>
#include <QLatin1String>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

namespace pexal {

// Named method calls over one end of a BinaryMessenger, encoded with
// StandardMethodCodec. The channel of the same name on the other end is the
// peer: what one invokes, the other's handler answers.
class MethodChannel final : public QObject {
    Q_OBJECT
public:
    using MethodCallHandler = std::function<QCoro::Task<MethodResult>(MethodCall call)>;

    // Error codes of results the channel makes itself rather than the peer.
    static constexpr QLatin1String kHandlerFailed{"handler_failed"}; // the handler threw
    static constexpr QLatin1String kBadCall{"bad_call"};             // the call could not be decoded
    static constexpr QLatin1String kBadResult{"bad_result"};         // the handler's result cannot be encoded
    static constexpr QLatin1String kBadArguments{"bad_arguments"};   // our arguments cannot be encoded
    static constexpr QLatin1String kBadReply{"bad_reply"};           // the peer's reply could not be decoded

    MethodChannel(QString name, std::shared_ptr<BinaryMessenger> messenger, QObject *parent = nullptr);

    const QString &name() const { return m_name; }

    // Calls `method` on the peer. Completes with the peer's result, with
    // notImplemented when the peer has no handler (or goes away first), or
    // with one of the error codes above. Never throws.
    QCoro::Task<MethodResult> invokeMethod(QString method, QVariant arguments = {});

    // Installs the handler for calls from the peer, replacing any earlier one
    // on this channel name; an empty function removes it. The handler may take
    // its time: calls in progress run to the end and are answered even after
    // the handler is replaced. A handler that throws answers an error result.
    // Calls stop reaching the handler once this channel is destroyed.
    void setMethodCallHandler(MethodCallHandler handler);

private:
    static QCoro::Task<> handleCall(MethodCallHandler handler, QByteArray message,
                                    BinaryMessenger::Reply reply);

    QString m_name;
    std::shared_ptr<BinaryMessenger> m_messenger;
};

} // namespace pexal
