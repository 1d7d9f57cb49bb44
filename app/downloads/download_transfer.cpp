#include "app/downloads/download_transfer.h"

#include "app/common/debug_console.h"
#include "app/downloads/download_store.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <filesystem>
#include <system_error>

namespace pexal {

namespace {

constexpr int lastAttempt = 3;

std::filesystem::path fsPath(const QString &path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString systemErrorText(const std::error_code &error) { return QString::fromLocal8Bit(error.message()); }

Expected<void> makeDirectory(const QString &path) {
    if (QFileInfo(path).isDir())
        return {};
    std::error_code error;
    std::filesystem::create_directories(fsPath(path), error);
    if (error)
        return fail(QStringLiteral("%1: %2").arg(path, systemErrorText(error)));
    if (!QFileInfo(path).isDir())
        return fail(QStringLiteral("%1 is not a directory").arg(path));
    return {};
}

Expected<QString> platformDocumentsDirectory() {
    const std::shared_ptr<PathService> paths = services().paths;
    if (!paths)
        return fail(QStringLiteral("no path service"));
    return paths->documentsDirectory();
}

// One GET streamed into a partial file. Owned by the waiting attempt; tells
// it through `notifier` once the exchange has ended one way or the other.
class BodyReader final {
public:
    using ProgressReport = std::function<void(qint64 received, qint64 declared)>;

    BodyReader(QNetworkReply *reply, QString partialPath, const Timing &timing, ProgressReport report)
        : m_reply(reply), m_file(std::move(partialPath)), m_timing(timing), m_report(std::move(report)),
          m_buffer(DownloadTransfer::readBufferSize, Qt::Uninitialized) {
        // Bounds what Qt buffers ahead of us, so a fast server and a slow disk
        // do not pile the body up in memory.
        reply->setReadBufferSize(DownloadTransfer::readBufferSize);
        QObject *context = &m_notifier;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [this] {
            if (!m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid())
                m_connectLimit.stop();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, context, [this] { readAvailable(); });
        QObject::connect(reply, &QNetworkReply::finished, context, [this] { finish(); });
        QObject::connect(reply, &QObject::destroyed, context, [this] { failWith(QStringLiteral("the request was dropped")); });
        // The limit covers connecting and waiting for the response head; the
        // body may take as long as it takes.
        m_connectLimit.setSingleShot(true);
        QObject::connect(&m_connectLimit, &QTimer::timeout, context, [this] {
            failWith(QStringLiteral("no response within %1 ms").arg(m_timing.downloadConnectLimit.count()));
        });
        m_connectLimit.start(m_timing.downloadConnectLimit);
    }

    ~BodyReader() {
        m_connectLimit.stop();
        if (m_reply) {
            QObject::disconnect(m_reply, nullptr, &m_notifier, nullptr);
            stopReply();
            m_reply->deleteLater();
        }
    }

    BodyReader(const BodyReader &) = delete;
    BodyReader &operator=(const BodyReader &) = delete;

    bool isDone() const { return m_done; }
    detail::LimitNotifier *notifier() { return &m_notifier; }
    // Empty when the body arrived whole and sits flushed and closed in the partial file.
    const std::optional<QString> &failure() const { return m_failure; }

private:
    // Checks the response head and opens the partial file; false when the
    // exchange has failed.
    bool begin() {
        if (m_started)
            return true;
        m_connectLimit.stop();
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            failWith(m_reply->errorString());
            return false;
        }
        if (status.toInt() != 200) {
            // Qt reports an error status itself once the reply ends; deleting
            // the reply, not aborting it, stops the transfer of the error body.
            m_abortOnFailure = false;
            failWith(QStringLiteral("HTTP status %1").arg(status.toInt()));
            return false;
        }
        m_started = true;
        bool known = false;
        const qint64 declared = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        m_declared = known ? declared : -1;
        // Qt decodes compressed bodies: the declared length then counts the
        // encoded bytes and cannot be checked against what we write.
        const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
        m_lengthCheckable = known && (encoding.isEmpty() || encoding == "identity");
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            failWith(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
            return false;
        }
        m_sinceReport.start();
        return true;
    }

    // Moves what has arrived into the file. False when the file refused it.
    bool drain() {
        while (m_reply->bytesAvailable() > 0) {
            const qint64 read = m_reply->read(m_buffer.data(), m_buffer.size());
            if (read <= 0)
                break;
            if (m_file.write(m_buffer.constData(), read) != read) {
                failWith(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
                return false;
            }
            m_received += read;
        }
        return true;
    }

    void readAvailable() {
        if (m_done || !begin() || !drain())
            return;
        if (m_sinceReport.elapsed() > m_timing.downloadProgressInterval.count()) {
            if (m_declared > 0)
                m_report(m_received, m_declared);
            m_sinceReport.restart();
        }
    }

    void finish() {
        if (m_done)
            return;
        if (!begin() || !drain())
            return;
        if (m_reply->error() != QNetworkReply::NoError) {
            failWith(m_reply->errorString());
            return;
        }
        if (m_lengthCheckable && m_received != m_declared) {
            failWith(QStringLiteral("received %1 of %2 declared bytes").arg(m_received).arg(m_declared));
            return;
        }
        if (!m_file.flush()) {
            failWith(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
            return;
        }
        m_file.close();
        if (m_file.error() != QFileDevice::NoError) {
            failWith(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
            return;
        }
        m_done = true;
        Q_EMIT m_notifier.done();
    }

    void failWith(const QString &reason) {
        if (m_done)
            return;
        m_done = true;
        m_failure = reason;
        m_connectLimit.stop();
        m_file.close();
        stopReply();
        Q_EMIT m_notifier.done();
    }

    void stopReply() {
        // abort() finishes the reply at once; m_done keeps us out of finish().
        if (m_abortOnFailure && m_reply && !m_reply->isFinished() && m_reply->error() == QNetworkReply::NoError)
            m_reply->abort();
    }

    QPointer<QNetworkReply> m_reply;
    QFile m_file;
    const Timing m_timing;
    ProgressReport m_report;
    QByteArray m_buffer;
    detail::LimitNotifier m_notifier;
    QTimer m_connectLimit;
    QElapsedTimer m_sinceReport;
    qint64 m_received = 0;
    qint64 m_declared = -1;
    bool m_lengthCheckable = false;
    bool m_started = false;
    bool m_done = false;
    bool m_abortOnFailure = true;
    std::optional<QString> m_failure;
};

} // namespace

// One file being fetched, shared by every request that joined it.
struct DownloadTransfer::Run {
    QString url;                 // the URL of the first request: the one fetched
    QStringList progressUrls;    // every distinct URL the page asked with
    DirectoryPin pin;            // keeps the store's directories from maintenance
    bool finished = false;
    bool stored = false;
    QString failureReason;       // "exception" or "error" when the page is to be told; else empty
    detail::LimitNotifier notifier;
};

struct DownloadTransfer::AttemptOutcome {
    enum class Kind { Stored, NoStore, PreparationFailed, ExchangeFailed, Abandoned };
    Kind kind = Kind::Abandoned;
    QString error;
};

struct DownloadTransfer::RunOutcome {
    bool stored = false;
    QString failureReason;
};

DownloadTransfer::DownloadTransfer(DownloadStore *store, DownloadEvents *events, const Timing &timing,
                                   QObject *parent)
    : QObject(parent), m_store(store), m_events(events), m_timing(timing),
      m_documentsDirectory(platformDocumentsDirectory), m_network(new QNetworkAccessManager(this)) {}

DownloadTransfer::~DownloadTransfer() = default;

void DownloadTransfer::setDocumentsDirectory(std::function<Expected<QString>()> documentsDirectory) {
    m_documentsDirectory = documentsDirectory ? std::move(documentsDirectory) : platformDocumentsDirectory;
}

QCoro::Task<Expected<bool>> DownloadTransfer::handleDownloadEvent(QJsonArray arguments) {
    if (arguments.isEmpty())
        co_return Expected<bool>(false);
    const QJsonObject event = arguments.at(0).toObject();
    const QJsonValue url = event.value(QLatin1String("url"));
    const QJsonValue token = event.value(QLatin1String("token"));
    if (!url.isString() || !token.isString())
        co_return Expected<bool>(
            fail(QStringLiteral("onDownloadEvent expects an object whose members \"url\" and \"token\" are strings")));
    const QString text = url.toString();
    if (text.isEmpty())
        co_return Expected<bool>(false);
    if (m_store) {
        if (const auto found = m_store->findDownload(text); found && QFileInfo(found->filePath).isFile()) {
            if (m_events->pageAlive())
                m_events->complete(text, true, QStringLiteral("exists"));
            co_return Expected<bool>(true);
        }
    }
    auto task = download(text);
    const bool stored = co_await std::move(task);
    co_return Expected<bool>(stored);
}

QCoro::Task<bool> DownloadTransfer::download(QString url) {
    QPointer<DownloadTransfer> self(this);
    const auto name = storedFileName(url);
    const QString key = name ? name->urlHash : QString();
    std::shared_ptr<Run> run = key.isEmpty() ? nullptr : m_running.value(key);
    if (run) {
        if (!run->progressUrls.contains(url))
            run->progressUrls.append(url);
    } else {
        run = std::make_shared<Run>();
        run->url = url;
        run->progressUrls.append(url);
        if (!key.isEmpty())
            m_running.insert(key, run);
        runDetached(drive(run, key));
    }
    if (!run->finished) {
        detail::LimitNotifier *notifier = &run->notifier;
        co_await qCoro(notifier, &detail::LimitNotifier::done);
    }
    if (!self)
        co_return false;
    // Every request is told its own end, under the URL it asked with.
    if (m_events->pageAlive()) {
        if (run->stored)
            m_events->complete(url, true, QString());
        else if (!run->failureReason.isEmpty())
            m_events->complete(url, false, run->failureReason);
    }
    const bool stored = run->stored;
    co_return stored;
}

QCoro::Task<> DownloadTransfer::drive(std::shared_ptr<Run> run, QString key) {
    QPointer<DownloadTransfer> self(this);
    auto task = attempts(run);
    const RunOutcome outcome = co_await std::move(task);
    run->stored = outcome.stored;
    run->failureReason = outcome.failureReason;
    run->finished = true;
    run->pin.release();
    if (self && !key.isEmpty() && m_running.value(key) == run)
        m_running.remove(key);
    // Also when the engine is gone: the requests waiting here must end.
    Q_EMIT run->notifier.done();
}

QCoro::Task<DownloadTransfer::RunOutcome> DownloadTransfer::attempts(std::shared_ptr<Run> run) {
    QPointer<DownloadTransfer> self(this);
    for (int attempt = 0; attempt <= lastAttempt; ++attempt) {
        auto task = attemptOnce(run);
        const AttemptOutcome outcome = co_await std::move(task);
        if (!self)
            co_return RunOutcome{};
        QString reason;
        switch (outcome.kind) {
        case AttemptOutcome::Kind::Stored:
            co_return RunOutcome{true, QString()};
        case AttemptOutcome::Kind::NoStore:
        case AttemptOutcome::Kind::Abandoned:
            co_return RunOutcome{};
        case AttemptOutcome::Kind::PreparationFailed:
            writeConsoleLine(QStringLiteral("Download error: ") + outcome.error);
            reason = QStringLiteral("exception");
            break;
        case AttemptOutcome::Kind::ExchangeFailed:
            reason = QStringLiteral("error");
            break;
        }
        if (attempt >= lastAttempt)
            co_return RunOutcome{false, reason};
        // Retries stop once the page has gone; nobody is told then.
        if (!m_events->pageAlive())
            co_return RunOutcome{};
        const std::chrono::milliseconds delay = m_timing.downloadRetryBase * (1 << attempt);
        Q_EMIT retryScheduled(run->url, attempt + 1, delay.count());
        co_await QCoro::sleepFor(delay);
        if (!self || !m_events->pageAlive())
            co_return RunOutcome{};
    }
    co_return RunOutcome{};
}

Expected<QString> DownloadTransfer::prepareDirectory(const QString &root, const QString &firstLevel,
                                                     const QString &secondLevel) {
    const QString primary = downloadFileDirectory(root, firstLevel, secondLevel);
    const auto created = makeDirectory(primary);
    if (created)
        return primary;
    writeConsoleLine(QStringLiteral("Error creating directory: ") + created.error());
    const auto documents = m_documentsDirectory();
    if (!documents)
        return fail(documents.error());
    const QString fallback = *documents + QStringLiteral("/pexal_downloads/") + firstLevel + QLatin1Char('/') +
                             secondLevel;
    const auto fallbackCreated = makeDirectory(fallback);
    if (fallbackCreated)
        return fallback;
    writeConsoleLine(QStringLiteral("Error in fallback directory creation: ") + fallbackCreated.error());
    return *documents;
}

QCoro::Task<DownloadTransfer::AttemptOutcome> DownloadTransfer::attemptOnce(std::shared_ptr<Run> run) {
    using Kind = AttemptOutcome::Kind;
    QPointer<DownloadTransfer> self(this);
    if (!m_store)
        co_return AttemptOutcome{Kind::Abandoned, {}};
    const std::optional<QString> root = m_store->storageDirectory();
    if (!root)
        co_return AttemptOutcome{Kind::NoStore, {}};

    // Preparation.
    const auto name = storedFileName(run->url);
    if (!name)
        co_return AttemptOutcome{Kind::PreparationFailed, name.error()};
    if (!run->pin.isActive())
        run->pin = m_store->pinDirectories(name->firstLevel, name->secondLevel);
    const auto directory = prepareDirectory(*root, name->firstLevel, name->secondLevel);
    if (!directory)
        co_return AttemptOutcome{Kind::PreparationFailed, directory.error()};
    const QString target = *directory + QLatin1Char('/') + name->hashedName;
    // A fixed name, so the leftovers of an interrupted attempt are replaced
    // by the next one rather than piling up.
    const QString partial = target + QStringLiteral(".part");
    if (QFileInfo::exists(partial) || QFileInfo(partial).isSymLink()) {
        QFile stale(partial);
        if (!stale.remove())
            co_return AttemptOutcome{Kind::PreparationFailed,
                                     QStringLiteral("cannot delete %1: %2").arg(partial, stale.errorString())};
    }

    // The exchange. The request is the URL exactly as the page gave it: no
    // credentials, no headers of ours.
    QNetworkRequest request{QUrl(run->url)};
    QNetworkReply *reply = m_network->get(request);
    std::weak_ptr<Run> weakRun = run;
    auto reader = std::make_unique<BodyReader>(reply, partial, m_timing,
                                               [this, weakRun](qint64 received, qint64 declared) {
                                                   if (const auto current = weakRun.lock())
                                                       reportProgress(*current, received, declared);
                                               });
    if (!reader->isDone()) {
        detail::LimitNotifier *notifier = reader->notifier();
        co_await qCoro(notifier, &detail::LimitNotifier::done);
    }
    if (!self)
        co_return AttemptOutcome{Kind::Abandoned, {}};
    const std::optional<QString> failure = reader->failure();
    reader.reset();
    if (failure) {
        QFile::remove(partial);
        co_return AttemptOutcome{Kind::ExchangeFailed, *failure};
    }

    // The body is whole: it becomes the stored file in one step, replacing
    // any older file of the same name.
    std::error_code renameError;
    std::filesystem::rename(fsPath(partial), fsPath(target), renameError);
    if (renameError) {
        QFile::remove(partial);
        co_return AttemptOutcome{Kind::ExchangeFailed,
                                 QStringLiteral("cannot store %1: %2").arg(target, systemErrorText(renameError))};
    }
    const auto record = DownloadRecord::forDownload(run->url, target, QDateTime::currentMSecsSinceEpoch());
    if (record && m_store) {
        // A record that cannot be saved has been written to the console by
        // the store; the file itself is stored and found by its URL.
        const QString key = record->hashedUrl;
        const DownloadRecord value = *record;
        auto added = m_store->addOrUpdateDownload(key, value);
        co_await std::move(added);
    }
    co_return AttemptOutcome{Kind::Stored, {}};
}

void DownloadTransfer::reportProgress(const Run &run, qint64 received, qint64 declared) {
    if (!m_events->pageAlive())
        return;
    const double fraction = static_cast<double>(received) / static_cast<double>(declared);
    for (const QString &url : run.progressUrls)
        m_events->progress(url, fraction);
}

} // namespace pexal
