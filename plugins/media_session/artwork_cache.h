#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace pexal {

// Keeps the artwork of the media items as local files, because desktops show
// a file:// art URL but not every one fetches a web address. Fetches run in
// the background; a file is written whole once its bytes are an image.
// At most `maxFiles` files of at most `maxFileBytes` each are kept; the least
// recently used go first.
class ArtworkCache final : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxFileBytes = qint64{4} * 1024 * 1024;
        int maxFiles = 8;
        std::chrono::milliseconds transferTimeout{15000};
    };

    ArtworkCache(QString directory, Limits limits, QObject *parent = nullptr);
    ~ArtworkCache() override;

    // The local file for `source` when it is cached (and marks it as used).
    std::optional<QUrl> cachedFile(const QUrl &source);
    // Starts fetching `source` unless it is cached or already on its way.
    // Only http and https are fetched; anything else fails at once.
    void fetch(const QUrl &source);

    const QString &directory() const { return m_directory; }

Q_SIGNALS:
    void fetched(const QUrl &source, const QUrl &file);
    void failed(const QUrl &source, const QString &reason);

private:
    QString pathFor(const QUrl &source) const;
    void finish(QNetworkReply *reply, const QUrl &source);
    void trim(const QString &keep);

    QString m_directory;
    Limits m_limits;
    QNetworkAccessManager *m_network;
    QHash<QUrl, QPointer<QNetworkReply>> m_pending;
};

} // namespace pexal
