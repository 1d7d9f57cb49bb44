#pragma once

#include "demo/server/loopback_request.h"
#include "demo/server/loopback_response.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

namespace pexal {

// One accepted connection of LoopbackHttpServer: reads a single request, hands
// it to the server and writes the answer, then closes (every answer carries
// "Connection: close", so there is no keep-alive bookkeeping). It deletes
// itself once the peer is gone; the server's destruction ends the rest.
class LoopbackHttpConnection final : public QObject {
public:
    using Dispatcher = std::function<LoopbackResponse(const LoopbackRequest &)>;

    struct Limits {
        qsizetype maxHeaderBytes = 64 * 1024;
        qint64 maxBodyBytes = 16 * 1024 * 1024;
    };

    LoopbackHttpConnection(QTcpSocket *socket, Limits limits, Dispatcher dispatcher, QObject *parent);
    ~LoopbackHttpConnection() override;

private:
    enum class State { ReadingHead, ReadingBody, Responding };

    void readAvailable();
    // Parses the request line and header fields from m_buffer. Answers the
    // client itself and returns false when the request is malformed or too big.
    bool parseHead(qsizetype headEnd);
    void reject(int code);
    void respond(const LoopbackResponse &response);
    void writeHead(const LoopbackResponse &response, qint64 contentLength);
    void sendSlowChunk();
    void pumpFile();
    void finish();

    QPointer<QTcpSocket> m_socket;
    Limits m_limits;
    Dispatcher m_dispatcher;
    State m_state = State::ReadingHead;
    QByteArray m_buffer;
    LoopbackRequest m_request;
    qint64 m_bodyLength = 0;
    bool m_headOnly = false;

    // Slow bodies.
    QTimer m_slowTimer;
    qint64 m_slowSent = 0;
    qint64 m_slowTotal = 0;
    qint64 m_slowChunk = 0;
    QByteArray m_slowBody; // empty: pattern bytes

    // Streamed files.
    QFile m_file;
    qint64 m_fileRemaining = 0;
};

} // namespace pexal
