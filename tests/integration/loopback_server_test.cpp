// The loopback HTTP server that the demo site and many tests stand on: real
// clients (QNetworkAccessManager, a raw QTcpSocket) against a real listening
// server on 127.0.0.1.

#include "demo/server/loopback_http_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using pexal::LoopbackHttpServer;
using pexal::LoopbackRequest;
using pexal::LoopbackResponse;

namespace {

// Upper bound in milliseconds for every wait in this file. A server that never answers then fails
// a check instead of stalling the run: fetch and rawExchange return whatever they had gathered
// when it passes, and the hang test uses it for its QTRY waits.
constexpr int kBoundMs = 10000;

// Everything a test checks about one reply, read once the wait loop ends. finished stays false
// when the bound passed first. status stays 0 when no HTTP status attribute came back. readyReads
// counts readyRead signals, which the chunked-body tests use to show that the body came in several
// pieces.
struct Fetched {
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray reason;
    QByteArray contentType;
    // Kept as a QVariant rather than a number so undeclaredLengthArrivesWhole can tell a missing
    // Content-Length header (an invalid variant) from a declared length.
    QVariant contentLength;
    QByteArray body;
    int readyReads = 0;
    QUrl finalUrl;
};

// Sends one request and runs the event loop until the reply finishes or the
// bound passes, collecting the body as it arrives.
Fetched fetch(QNetworkAccessManager &manager, const QUrl &url, const QByteArray &method = "GET",
              const QByteArray &body = {}, const QByteArray &contentType = {}) {
    QNetworkRequest request(url);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // The unique_ptr deletes the reply when fetch returns, whether it finished or was aborted.
    // sendCustomRequest lets this one helper send GET without a body and POST with one.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));

    Fetched out;
    // Reading on each readyRead drains the reply as bytes arrive, so readyReads counts delivery
    // chunks; the lambda captures out and reply by reference, and both outlive the connection.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] {
        out.body += reply->readAll();
        ++out.readyReads;
    });
    QElapsedTimer timer;
    timer.start();
    // Nothing runs the event loop here but this call, so network I/O only advances inside it.
    // WaitForMoreEvents blocks for up to 50 ms per pass instead of spinning.
    while (!reply->isFinished() && timer.elapsed() < kBoundMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    out.finished = reply->isFinished();
    // Picks up bytes that arrived after the last readyRead; without it the tail of a body could be
    // missing from out.body.
    out.body += reply->readAll();
    out.error = reply->error();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    out.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    out.contentLength = reply->header(QNetworkRequest::ContentLengthHeader);
    // redirectIsFollowed expects this to be the address the reply ended at after following the
    // redirect, not the one requested.
    out.finalUrl = reply->url();
    // An unfinished transfer is aborted before the unique_ptr deletes the reply. Callers then see
    // finished == false, which their first QVERIFY reports.
    if (!out.finished)
        reply->abort();
    return out;
}

// Writes `request` byte for byte and returns everything the server sends
// until it closes the connection (or the bound passes).
QByteArray rawExchange(quint16 port, const QByteArray &request, int boundMs = kBoundMs) {
    // Bypasses QNetworkAccessManager so malformed or unnormalised request lines reach the server
    // byte for byte. QTcpSocket buffers the write until the connection is up, so there is no wait
    // for connected first.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write(request);
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    // Ends only when the server closes the connection or the bound passes. A server that left the
    // connection open would make every call wait the full bound before returning what it got.
    while (socket.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < boundMs) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        received += socket.readAll();
    }
    // Adds bytes that came in during the same pass that closed the socket.
    return received + socket.readAll();
}

// Everything before the first CRLF, which is the HTTP status line of a raw response.
QByteArray statusLineOf(const QByteArray &response) {
    return response.left(response.indexOf("\r\n"));
}

// Creates missing parent directories first, so nested paths such as site/sub/style.css can be
// written. The QVERIFY and QCOMPARE here return from this helper only, not from initTestCase.
void writeFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

} // namespace

// init builds a fresh server for every test function, and cleanup destroys it, so routes and
// recorded requests never carry over from one test to the next. The site files on disk are written
// once, in initTestCase.
class LoopbackServerTest final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_site;
    // Kept so streamsLargeFilesWhole can compare the received body with exactly what was written.
    QByteArray m_largeFile;
    // Held by pointer so cleanup can destroy the server, and so the hang test can destroy it
    // mid-test to see open connections close.
    std::unique_ptr<LoopbackHttpServer> m_server;
    QNetworkAccessManager m_manager;

private Q_SLOTS:
    void initTestCase() {
        // site/ is served; secret.txt next to it must stay out of reach.
        QVERIFY(m_dir.isValid());
        m_site = m_dir.filePath(QStringLiteral("site"));
        writeFile(m_site + QStringLiteral("/index.html"), "<p>home</p>");
        writeFile(m_site + QStringLiteral("/sub/style.css"), "p { color: red; }");
        writeFile(m_site + QStringLiteral("/docs/index.html"), "<p>docs</p>");
        writeFile(m_dir.filePath(QStringLiteral("secret.txt")), "secret");
        // escape.txt lies inside the served root but points at secret.txt outside it. The root
        // check must therefore judge the resolved file, not just the request path.
        QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("secret.txt")),
                            m_site + QStringLiteral("/escape.txt")));
        // Large enough that the server must refill the socket many times.
        m_largeFile = LoopbackResponse::pattern(7, 3 * 1024 * 1024 + 123);
        writeFile(m_site + QStringLiteral("/big.mp4"), m_largeFile);
    }

    void init() {
        m_server = std::make_unique<LoopbackHttpServer>();
        m_server->setStaticRoot(m_site);
        // The port must be non-zero afterwards, because url() and rawExchange both build on it.
        QVERIFY2(m_server->listen(), qPrintable(m_server->errorString()));
        QVERIFY(m_server->port() != 0);
    }

    void cleanup() { m_server.reset(); }

    void servesStaticFiles_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("root is index.html")
            << "/" << 200 << QByteArray("text/html; charset=utf-8") << QByteArray("<p>home</p>");
        // The query string plays no part in choosing the file: /sub/style.css?v=3 serves
        // sub/style.css.
        QTest::newRow("query is ignored")
            << "/sub/style.css?v=3" << 200 << QByteArray("text/css; charset=utf-8")
            << QByteArray("p { color: red; }");
        QTest::newRow("directory answers its index")
            << "/docs/" << 200 << QByteArray("text/html; charset=utf-8") << QByteArray("<p>docs</p>");
        QTest::newRow("missing file") << "/nothing.txt" << 404 << QByteArray() << QByteArray();
        // sub/ holds only style.css, so the answer is 404 and no directory listing is sent.
        QTest::newRow("directory without index") << "/sub/" << 404 << QByteArray() << QByteArray();
    }

    void servesStaticFiles() {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);

        const Fetched reply = fetch(m_manager, m_server->url(path));
        QVERIFY(reply.finished);
        QCOMPARE(reply.status, status);
        // Only the 200 rows compare type and body. QNetworkAccessManager reports an HTTP 404 as
        // ContentNotFoundError.
        if (status == 200) {
            QCOMPARE(reply.error, QNetworkReply::NoError);
            QCOMPARE(reply.contentType, contentType);
            QCOMPARE(reply.body, body);
        } else {
            QCOMPARE(reply.error, QNetworkReply::ContentNotFoundError);
        }
    }

    void streamsLargeFilesWhole() {
        const Fetched reply = fetch(m_manager, m_server->url(QStringLiteral("/big.mp4")));
        QVERIFY(reply.finished);
        QCOMPARE(reply.error, QNetworkReply::NoError);
        QCOMPARE(reply.contentType, QByteArray("video/mp4"));
        // Content-Length must equal the file size. The size check comes before the byte
        // comparison, so a short body fails with the two sizes.
        QCOMPARE(reply.contentLength.toLongLong(), m_largeFile.size());
        QCOMPARE(reply.body.size(), m_largeFile.size());
        QVERIFY(reply.body == m_largeFile);
    }

    void rejectsPathsOutsideTheRoot_data() {
        // Sent raw: a client library would normalise these paths away.
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("dot-dot") << QByteArray("/../secret.txt");
        // Climbs out of sub and then out of the root: /sub/.. is /, and one more .. reaches
        // secret.txt beside site.
        QTest::newRow("dot-dot below a directory") << QByteArray("/sub/../../secret.txt");
        QTest::newRow("encoded dots") << QByteArray("/%2e%2e/secret.txt");
        // %2F must not be decoded into a separator that lets the dot segments climb.
        QTest::newRow("encoded slash") << QByteArray("/sub/..%2F..%2Fsecret.txt");
        QTest::newRow("encoded backslash") << QByteArray("/..%5csecret.txt");
        QTest::newRow("symbolic link to outside") << QByteArray("/escape.txt");
    }

    void rejectsPathsOutsideTheRoot() {
        QFETCH(QByteArray, target);
        const QByteArray response =
            rawExchange(m_server->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // Escapes get the same 404 as a missing file. The body must not carry the secret's
        // content.
        QCOMPARE(statusLineOf(response), QByteArray("HTTP/1.1 404 Not Found"));
        QVERIFY(!response.contains("secret"));
    }

    void sendsStatusLineAsGiven_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QByteArray>("statusLine");

        QTest::newRow("with reason") << 404 << QByteArray("Not Found")
                                     << QByteArray("HTTP/1.1 404 Not Found");
        // An empty reason still leaves the space after the code, and a white-space reason is sent
        // unchanged. The client must report the same reason text.
        QTest::newRow("without reason") << 502 << QByteArray() << QByteArray("HTTP/1.1 502 ");
        QTest::newRow("white-space reason") << 502 << QByteArray("  ") << QByteArray("HTTP/1.1 502   ");
        QTest::newRow("unusual reason") << 500 << QByteArray("Kaput") << QByteArray("HTTP/1.1 500 Kaput");
    }

    void sendsStatusLineAsGiven() {
        QFETCH(int, code);
        QFETCH(QByteArray, reason);
        QFETCH(QByteArray, statusLine);
        m_server->route("/status", LoopbackResponse::status(code, reason, "error page"));

        const QByteArray raw = rawExchange(m_server->port(), "GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
        QCOMPARE(statusLineOf(raw), statusLine);
        // The body follows the blank line with nothing added.
        QVERIFY(raw.endsWith("\r\n\r\nerror page"));

        const Fetched reply = fetch(m_manager, m_server->url(QStringLiteral("/status")));
        QVERIFY(reply.finished);
        QCOMPARE(reply.status, code);
        QCOMPARE(reply.reason, reason);
        QCOMPARE(reply.body, QByteArray("error page"));
    }

    void recordsRequests_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("body");

        // The target keeps its percent-encoding: the server must record it exactly as sent, as the
        // comparison with target.toUtf8() below requires.
        QTest::newRow("form post") << QByteArray("POST") << "/echo?lang=fa&x=%20"
                                   << QByteArray("name=%D8%B9%D9%84%DB%8C&message=a+b");
        // Arrives over many reads: the body must be gathered, not cut at the first.
        QTest::newRow("large post") << QByteArray("POST") << "/echo"
                                    << LoopbackResponse::pattern(0, 600 * 1024);
        QTest::newRow("get without body") << QByteArray("GET") << "/echo?q=1" << QByteArray();
    }

    void recordsRequests() {
        QFETCH(QByteArray, method);
        QFETCH(QString, target);
        QFETCH(QByteArray, body);
        // Echoes the recorded body back, so the reply shows that the server gathered the whole
        // body before routing.
        m_server->route("/echo", [](const LoopbackRequest &request) {
            return LoopbackResponse::ok(request.body, "application/octet-stream");
        });
        QSignalSpy received(m_server.get(), &LoopbackHttpServer::requestReceived);

        const Fetched reply =
            fetch(m_manager, m_server->url(target), method, body, "application/x-www-form-urlencoded");
        QVERIFY(reply.finished);
        QCOMPARE(reply.error, QNetworkReply::NoError);
        QVERIFY(reply.body == body);

        // One request produces exactly one record and one requestReceived signal. path() drops the
        // query, so /echo?q=1 gives /echo.
        QCOMPARE(m_server->requests().size(), 1);
        const LoopbackRequest &request = m_server->requests().first();
        QCOMPARE(request.method, method);
        QCOMPARE(request.target, target.toUtf8());
        QCOMPARE(request.path(), QByteArray("/echo"));
        QVERIFY(request.body == body);
        if (method == "POST")
            QCOMPARE(request.header("content-type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().value<LoopbackRequest>().target, target.toUtf8());

        // clearRequests empties the record that requests() returns.
        m_server->clearRequests();
        QVERIFY(m_server->requests().isEmpty());
    }

    void answersMalformedRequestsWithoutRecording_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");

        QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
        // An absolute-form target is refused; only a path starting at the root is accepted.
        QTest::newRow("absolute target") << QByteArray("GET http://example.com/ HTTP/1.1\r\n\r\n")
                                         << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("unknown version")
            << QByteArray("GET / HTTP/9.9\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("header without colon")
            << QByteArray("GET / HTTP/1.1\r\nHost x\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("folded header")
            << QByteArray("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("bad length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\nbody")
                                    << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("conflicting lengths")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody!")
            << QByteArray("HTTP/1.1 400 Bad Request");
        // 99999999999 bytes is refused with 413 from the header alone, so the test sends no body.
        QTest::newRow("body over the limit")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n")
            << QByteArray("HTTP/1.1 413 Content Too Large");
        // A 70 * 1024 = 71680 byte header line must be refused with 431.
        QTest::newRow("head over the limit")
            << QByteArray("GET / HTTP/1.1\r\nX-Big: " + QByteArray(70 * 1024, 'x') + "\r\n\r\n")
            << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    }

    void answersMalformedRequestsWithoutRecording() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        QCOMPARE(statusLineOf(rawExchange(m_server->port(), request)), statusLine);
        // Malformed requests are answered but never recorded.
        QVERIFY(m_server->requests().isEmpty());
    }

    void dropMidBodyFailsAfterPartialData() {
        // Declares 10000 bytes and stops after sending 2500. The client sees 200 and the declared
        // length, then an error, and keeps the 2500 bytes, which must equal pattern(0, 2500).
        m_server->route("/drop", LoopbackResponse::dropMidBody(10000, 2500));
        const Fetched reply = fetch(m_manager, m_server->url(QStringLiteral("/drop")));
        QVERIFY(reply.finished);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.contentLength.toLongLong(), 10000);
        QVERIFY(reply.error != QNetworkReply::NoError);
        QCOMPARE(reply.body, LoopbackResponse::pattern(0, 2500));
    }

    void slowBodyArrivesInSeveralChunks() {
        m_server->route("/slow", LoopbackResponse::slowBody(4000, 800, 80));
        const Fetched reply = fetch(m_manager, m_server->url(QStringLiteral("/slow")));
        QVERIFY(reply.finished);
        QCOMPARE(reply.error, QNetworkReply::NoError);
        QCOMPARE(reply.contentLength.toLongLong(), 4000);
        QCOMPARE(reply.body, LoopbackResponse::pattern(0, 4000));
        // At least three readyRead signals show that the 4000 bytes did not arrive in one read.
        QVERIFY2(reply.readyReads >= 3, qPrintable(QString::number(reply.readyReads)));
    }

    void trickledBodyArrivesWholeInSeveralChunks() {
        QByteArray body(4000, Qt::Uninitialized);
        for (qsizetype i = 0; i < body.size(); ++i)
            body[i] = char(i * 7 % 251);
        m_server->route("/trickle", LoopbackResponse::trickle(body, 800, 80, "audio/wav"));
        const Fetched reply = fetch(m_manager, m_server->url(QStringLiteral("/trickle")));
        QVERIFY(reply.finished);
        QCOMPARE(reply.error, QNetworkReply::NoError);
        QCOMPARE(reply.contentType, QByteArray("audio/wav"));
        QCOMPARE(reply.contentLength.toLongLong(), 4000);
        QCOMPARE(reply.body, body);
        QVERIFY2(reply.readyReads >= 3, qPrintable(QString::number(reply.readyReads)));
    }

    void undeclaredLengthArrivesWhole() {
        const QByteArray body = LoopbackResponse::pattern(3, 200 * 1024);
        m_server->route("/undeclared", LoopbackResponse::undeclaredLength(body));

        const QByteArray raw = rawExchange(m_server->port(), "GET /undeclared HTTP/1.1\r\n\r\n");
        // The header section, everything before the blank line, must not contain Content-Length,
        // so the client can only find the end of the body when the connection closes.
        QVERIFY(!raw.left(raw.indexOf("\r\n\r\n")).contains("Content-Length"));

        const Fetched reply = fetch(m_manager, m_server->url(QStringLiteral("/undeclared")));
        QVERIFY(reply.finished);
        QCOMPARE(reply.error, QNetworkReply::NoError);
        QVERIFY(!reply.contentLength.isValid());
        QVERIFY(reply.body == body);
    }

    void redirectIsFollowed() {
        // The reply follows the 302 to /docs/ and ends there, with status 200 and the docs index
        // page as its body.
        m_server->route("/old", LoopbackResponse::redirect(302, "/docs/"));
        const Fetched reply = fetch(m_manager, m_server->url(QStringLiteral("/old")));
        QVERIFY(reply.finished);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.finalUrl, m_server->url(QStringLiteral("/docs/")));
        QCOMPARE(reply.body, QByteArray("<p>docs</p>"));
    }

    void hangAnswersNothingUntilTheServerGoes() {
        m_server->route("/hang", LoopbackResponse::hang());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server->port());
        socket.write("GET /hang HTTP/1.1\r\n\r\n");
        // The request is taken in, and then nothing comes back.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests().size(), 1, kBoundMs);
        // Gives the server 300 ms in which to answer if it were going to; the socket must still be
        // connected with nothing to read.
        QTest::qWait(300);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(socket.bytesAvailable(), 0);

        // Destroying the server must close the held connection without sending any bytes.
        m_server.reset();
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, kBoundMs);
        QVERIFY(socket.readAll().isEmpty());
    }
};

// A QCoreApplication is enough here: the tests use only sockets and the network manager, no
// widgets.
QTEST_GUILESS_MAIN(LoopbackServerTest)
#include "loopback_server_test.moc"
