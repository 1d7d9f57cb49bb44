/*
 * Accepts loopback connections and gives each its own LoopbackHttpConnection, which answers its
 * parsed request through dispatch(). dispatch() records the request and emits requestReceived. It
 * then uses a route whose path matches exactly, or otherwise looks for a file under the mounts,
 * longest prefix first. resolveBelow() keeps file lookups inside the mounted directory. The limit
 * setters affect only connections accepted after they are called, since each connection gets a
 * copy of the limits.
 */
#include "demo/server/loopback_http_server.h"

#include "demo/server/loopback_http_connection.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>

namespace pexal {

namespace {

LoopbackResponse notFound() {
    return LoopbackResponse::status(404, "Not Found", "Not Found");
}

// The local file for `relative` (the decoded URL path below a mount), or an
// empty string when the path is unsafe or names nothing servable. Rejects
// "." and ".." segments, backslashes and NUL bytes, and anything whose real
// location (symbolic links resolved) lies outside `directory`.
QString resolveBelow(const QString &directory, const QByteArray &relative) {
    if (relative.contains('\0') || relative.contains('\\'))
        return {};
    QStringList segments;
    // Empty segments from "//" or a trailing '/' are skipped, so "a//b/" becomes "a/b".
    for (const QByteArray &segment : relative.split('/')) {
        if (segment == "." || segment == "..")
            return {};
        if (!segment.isEmpty())
            segments.append(QString::fromUtf8(segment));
    }
    // canonicalPath() is empty for a directory that does not exist, and then every lookup under it
    // fails.
    const QString root = QDir(directory).canonicalPath();
    if (root.isEmpty())
        return {};
    QFileInfo info(root + QLatin1Char('/') + segments.join(QLatin1Char('/')));
    // With no segments this is the mount root's own index.html.
    if (info.isDir())
        info.setFile(info.absoluteFilePath() + QStringLiteral("/index.html"));
    if (!info.isFile())
        return {};
    const QString real = info.canonicalFilePath();
    // The comparison uses root plus '/', so a sibling like "/data/site2" does not pass for root
    // "/data/site", and the root directory itself is never served.
    if (!real.startsWith(root + QLatin1Char('/')))
        return {};
    return real;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent) {
    connect(&m_tcpServer, &QTcpServer::newConnection, this, [this] { acceptPending(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    m_tcpServer.close();
    // Connections are children: deleting them here, while the routes still
    // exist, closes hanging and trickling answers before anything else goes.
    qDeleteAll(findChildren<LoopbackHttpConnection *>(Qt::FindDirectChildrenOnly));
}

bool LoopbackHttpServer::listen(quint16 port) {
    return m_tcpServer.listen(QHostAddress::LocalHost, port);
}

bool LoopbackHttpServer::isListening() const {
    return m_tcpServer.isListening();
}

quint16 LoopbackHttpServer::port() const {
    return m_tcpServer.serverPort();
}

QString LoopbackHttpServer::errorString() const {
    return m_tcpServer.errorString();
}

QUrl LoopbackHttpServer::url(const QString &pathAndQuery) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void LoopbackHttpServer::mount(const QByteArray &prefix, const QString &directory) {
    // Remounting a prefix replaces its directory. stable_sort keeps equal-length prefixes in mount
    // order, and "/static/" is always tried before "/".
    m_mounts.removeIf([&](const auto &entry) { return entry.first == prefix; });
    m_mounts.append({prefix, directory});
    std::stable_sort(m_mounts.begin(), m_mounts.end(),
                     [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
}

void LoopbackHttpServer::route(const QByteArray &path, Handler handler) {
    // insert() replaces any handler already stored for this path.
    m_routes.insert(path, std::move(handler));
}

void LoopbackHttpServer::route(const QByteArray &path, LoopbackResponse response) {
    // Every request gets its own copy of the stored response.
    route(path, [response = std::move(response)](const LoopbackRequest &) { return response; });
}

void LoopbackHttpServer::removeRoute(const QByteArray &path) {
    m_routes.remove(path);
}

void LoopbackHttpServer::acceptPending() {
    // Drains all pending sockets on each signal. Each connection is parented to the server, which
    // is what keeps it reachable.
    while (QTcpSocket *socket = m_tcpServer.nextPendingConnection()) {
        new LoopbackHttpConnection(
            socket, {m_maxHeaderBytes, m_maxBodyBytes},
            [this](const LoopbackRequest &request) { return dispatch(request); }, this);
    }
}

LoopbackResponse LoopbackHttpServer::dispatch(const LoopbackRequest &request) {
    // Recording comes before routing, so a request answered by a hanging route still appears in
    // requests().
    m_requests.append(request);
    Q_EMIT requestReceived(request);

    // A handler may remove its own route (or others) while running: call a copy.
    const auto route = m_routes.constFind(request.path());
    if (route != m_routes.constEnd()) {
        const Handler handler = route.value();
        return handler(request);
    }
    return serveFile(request);
}

LoopbackResponse LoopbackHttpServer::serveFile(const LoopbackRequest &request) const {
    // Routes match the encoded path, but files match the decoded one, so "/a%20b.txt" finds "a
    // b.txt".
    const QByteArray path = QByteArray::fromPercentEncoding(request.path());
    for (const auto &[prefix, directory] : m_mounts) {
        if (!path.startsWith(prefix))
            continue;
        const QString file = resolveBelow(directory, path.mid(prefix.size()));
        // A matching prefix whose file is missing gives 404 without trying the shorter mounts.
        if (file.isEmpty())
            return notFound();
        // The method is checked only after the file is found, so a POST to a missing file gets 404
        // and a POST to an existing one gets 405.
        if (request.method != "GET" && request.method != "HEAD")
            return LoopbackResponse::status(405, "Method Not Allowed").withHeader("Allow", "GET, HEAD");
        return LoopbackResponse::file(file);
    }
    return notFound();
}

} // namespace pexal
