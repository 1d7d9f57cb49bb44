#pragma once

#include "demo/server/loopback_request.h"
#include "demo/server/loopback_response.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <functional>

namespace pexal {

// A small HTTP/1.1 server on 127.0.0.1 for the demo web application and for
// tests. It serves files from mounted directories and answers registered
// routes, including misbehaving answers (see LoopbackResponse). Every request
// is recorded. One request per connection ("Connection: close"); everything
// runs on the owning thread's event loop.
class LoopbackHttpServer final : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<LoopbackResponse(const LoopbackRequest &)>;

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    // Listens on 127.0.0.1; 0 picks a free port. False with errorString() set
    // when the port is taken.
    bool listen(quint16 port = 0);
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;
    // http://127.0.0.1:<port> followed by `pathAndQuery`.
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;

    // Serves the files below `directory` under the URL path `prefix` (which
    // begins and ends with '/'; "/" serves the site root). A directory path
    // answers its index.html. The longest matching prefix wins.
    void mount(const QByteArray &prefix, const QString &directory);
    void setStaticRoot(const QString &directory) { mount("/", directory); }

    // Answers requests whose path (the target before '?', still percent-encoded)
    // equals `path`, whatever the method. Routes take precedence over files.
    void route(const QByteArray &path, Handler handler);
    void route(const QByteArray &path, LoopbackResponse response);
    void removeRoute(const QByteArray &path);

    // Larger request heads are answered with 431, larger bodies with 413.
    void setMaxHeaderBytes(qsizetype bytes) { m_maxHeaderBytes = bytes; }
    void setMaxBodyBytes(qint64 bytes) { m_maxBodyBytes = bytes; }

    // Every well-formed request in arrival order, malformed ones excluded.
    const QList<LoopbackRequest> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

Q_SIGNALS:
    void requestReceived(const pexal::LoopbackRequest &request);

private:
    void acceptPending();
    LoopbackResponse dispatch(const LoopbackRequest &request);
    LoopbackResponse serveFile(const LoopbackRequest &request) const;

    QTcpServer m_tcpServer;
    QHash<QByteArray, Handler> m_routes;
    // Sorted by descending prefix length so the most specific mount matches first.
    QList<std::pair<QByteArray, QString>> m_mounts;
    QList<LoopbackRequest> m_requests;
    qsizetype m_maxHeaderBytes = 64 * 1024;
    qint64 m_maxBodyBytes = 16 * 1024 * 1024;
};

} // namespace pexal
