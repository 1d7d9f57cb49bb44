/*
 * Downloads cover art over http or https into a folder of image files and reports each result
 * through fetched or failed. fetch answers from the folder when a file for the address exists;
 * otherwise it starts a request, and m_pending allows one live request per address. finish checks
 * size, errors and image format, writes the file atomically and trims the folder. File names come
 * from a hash of the address, and modification times, refreshed on each hit, decide which files
 * trim removes.
 */
#include "plugins/media_session/artwork_cache.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>

namespace pexal {

ArtworkCache::ArtworkCache(QString directory, Limits limits, QObject *parent)
    : QObject(parent), m_directory(std::move(directory)), m_limits(limits), m_network(new QNetworkAccessManager(this)) {}

// Requests still running are aborted; QPointer skips replies that are already deleted.
ArtworkCache::~ArtworkCache() {
    for (const QPointer<QNetworkReply> &reply : std::as_const(m_pending))
        if (reply)
            reply->abort();
}

QString ArtworkCache::pathFor(const QUrl &source) const {
    // The name says nothing about the address and cannot leave the folder.
    const QByteArray hash = QCryptographicHash::hash(source.toEncoded(), QCryptographicHash::Sha256).toHex();
    // The first 32 hex digits of the SHA-256 form the name, so the same address always maps to the
    // same file.
    return m_directory + u'/' + QString::fromLatin1(hash.left(32));
}

std::optional<QUrl> ArtworkCache::cachedFile(const QUrl &source) {
    const QString path = pathFor(source);
    QFile file(path);
    // Without a file, fetch downloads the artwork.
    if (!file.exists())
        return std::nullopt;
    // The modification time orders the files for trimming.
    file.open(QIODevice::ReadWrite);
    file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
    return QUrl::fromLocalFile(path);
}

void ArtworkCache::fetch(const QUrl &source) {
    const QString scheme = source.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        Q_EMIT failed(source, QStringLiteral("only http and https artwork is fetched"));
        return;
    }
    // A fetch while a request for the same address is alive is ignored, and the first request
    // answers both; an entry whose reply was deleted no longer blocks.
    if (m_pending.contains(source) && m_pending.value(source))
        return;
    if (const auto file = cachedFile(source)) {
        Q_EMIT fetched(source, *file);
        return;
    }
    QNetworkRequest request(source);
    request.setTransferTimeout(int(m_limits.transferTimeout.count()));
    // Redirects are followed, except from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_network->get(request);
    m_pending.insert(source, reply);
    // A body larger than the limit is dropped as soon as it shows.
    connect(reply, &QNetworkReply::downloadProgress, reply, [this, reply](qint64 received, qint64 total) {
        // Checks the declared total as well as the bytes received, so a server that announces more
        // than maxFileBytes is cut off at its first progress report.
        if (received > m_limits.maxFileBytes || total > m_limits.maxFileBytes) {
            // The mark lets finish report the size limit rather than the abort error.
            reply->setProperty("tooLarge", true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, source] { finish(reply, source); });
}

void ArtworkCache::finish(QNetworkReply *reply, const QUrl &source) {
    reply->deleteLater();
    // The entry is removed only while it still refers to this reply.
    if (m_pending.value(source) == reply)
        m_pending.remove(source);
    if (reply->property("tooLarge").toBool()) {
        Q_EMIT failed(source, QStringLiteral("the artwork is larger than %1 bytes").arg(m_limits.maxFileBytes));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        Q_EMIT failed(source, reply->errorString());
        return;
    }
    const QByteArray bytes = reply->readAll();
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The bytes decide, not what the server says they are: the file goes to
    // the desktop's image viewers as it is.
    if (bytes.isEmpty() || QImageReader::imageFormat(&buffer).isEmpty()) {
        Q_EMIT failed(source, QStringLiteral("the artwork is not an image"));
        return;
    }
    if (!QDir().mkpath(m_directory)) {
        Q_EMIT failed(source, QStringLiteral("cannot create the artwork folder"));
        return;
    }
    const QString path = pathFor(source);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        Q_EMIT failed(source, QStringLiteral("cannot write the artwork file: ") + file.errorString());
        return;
    }
    // Trims after the commit, so the new file is counted and protected.
    trim(path);
    Q_EMIT fetched(source, QUrl::fromLocalFile(path));
}

void ArtworkCache::trim(const QString &keep) {
    QDir dir(m_directory);
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Time);
    int kept = 0;
    for (const QFileInfo &info : files) {
        // The newest files come first. With maxFiles 3 and files A (keep), B, C, D: A is skipped,
        // B and C are kept with counts 1 and 2, and D is removed at count 3.
        if (info.absoluteFilePath() == QFileInfo(keep).absoluteFilePath() || ++kept < m_limits.maxFiles) {
            continue;
        }
        QFile::remove(info.absoluteFilePath());
    }
}

} // namespace pexal
