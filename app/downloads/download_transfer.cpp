#include "app/downloads/download_transfer.h"

#include "app/common/debug_console.h"
#include "app/downloads/download_store.h"
#include "app/downloads/native_path.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>

#include <filesystem>
#include <system_error>

namespace pexal {

namespace {

constexpr int lastAttempt = 3;

QString systemErrorText(const std::error_code &error) { return QString::fromLocal8Bit(error.message()); }

Expected<void> makeDirectory(const QString &path) {
    if (QFileInfo(path).isDir())
        return {};
    std::error_code error;
    std::filesystem::create_directories(nativePath(path), error);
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

// How to continue a download whose partial file holds `offset` bytes: ask
// for the rest only if the file is still the one the server described by
// `validator` (an ETag, else a Last-Modified date), `total` bytes long.
struct ResumePlan {
    qint64 offset = 0; // 0: a plain request for the whole body
    QByteArray validator;
    QByteArray validatorKind; // "etag" or "last-modified"
    qint64 total = -1;
};

// What a response promised about its file, to resume it later.
struct ResumeInfo {
    QByteArray validator;
    QByteArray validatorKind;
    qint64 total = -1;
    bool usable() const { return !validator.isEmpty() && total > 0; }
};

// The validator a later range request can be guarded with: a strong ETag,
// else the Last-Modified date. Weak ETags cannot guard a range.
ResumeInfo resumeInfoOf(const QNetworkReply *reply) {
    ResumeInfo info;
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !etag.startsWith("W/")) {
        info.validator = etag;
        info.validatorKind = "etag";
    } else if (const QByteArray modified = reply->rawHeader("Last-Modified").trimmed(); !modified.isEmpty()) {
        info.validator = modified;
        info.validatorKind = "last-modified";
    }
    return info;
}

// "bytes first-last/total"; false for anything else, "*" totals included.
bool parseContentRange(const QByteArray &header, qint64 &first, qint64 &last, qint64 &total) {
    const QByteArray text = header.trimmed();
    if (!text.startsWith("bytes "))
        return false;
    const QByteArray spec = text.mid(6).trimmed();
    const qsizetype dash = spec.indexOf('-');
    const qsizetype slash = spec.indexOf('/');
    if (dash <= 0 || slash <= dash + 1)
        return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    first = spec.left(dash).toLongLong(&ok1);
    last = spec.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
    total = spec.mid(slash + 1).toLongLong(&ok3);
    return ok1 && ok2 && ok3 && first >= 0 && last >= first && total > last;
}

// One GET streamed into a partial file, continuing it when `plan` says so.
// Owned by the waiting attempt; tells it through `notifier` once the exchange
// has ended one way or the other.
class BodyReader final {
public:
    using ProgressReport = std::function<void(qint64 received, qint64 declared)>;
    using ResumeRecorder = std::function<void(const ResumeInfo &)>;

    // Why an exchange ended without a whole body.
    enum class Failure {
        None,
        Interrupted, // the body stopped short; what arrived is good to continue from
        Refused,     // the server refused the request (status, connection); the partial file is untouched
        Corrupt,     // the partial file cannot be trusted: start over from zero
    };

    BodyReader(QNetworkReply *reply, QString partialPath, ResumePlan plan, const Timing &timing,
               Scheduler &scheduler, ProgressReport report, ResumeRecorder recordResume)
        : m_reply(reply), m_file(partialPath), m_plan(std::move(plan)), m_timing(timing),
          m_report(std::move(report)), m_recordResume(std::move(recordResume)),
          m_buffer(DownloadTransfer::writeChunkSize, Qt::Uninitialized) {
        // Bounds what Qt buffers ahead of us, so a fast server and a slow disk
        // do not pile the body up in memory.
        reply->setReadBufferSize(DownloadTransfer::readBufferSize);
        QObject *context = &m_notifier;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [this] {
            if (!m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid())
                m_connectLimit.cancel();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, context, [this] { readAvailable(); });
        QObject::connect(reply, &QNetworkReply::finished, context, [this] { finish(); });
        QObject::connect(reply, &QObject::destroyed, context,
                         [this] { failWith(Failure::Interrupted, QStringLiteral("the request was dropped")); });
        // The limit covers connecting and waiting for the response head; the
        // body may take as long as it takes.
        m_connectLimit = scheduler.callAfter(m_timing.downloadConnectLimit, context, [this] {
            failWith(Failure::Refused,
                     QStringLiteral("no response within %1 ms").arg(m_timing.downloadConnectLimit.count()));
        });
    }

    ~BodyReader() {
        m_connectLimit.cancel();
        if (m_reply) {
            QObject::disconnect(m_reply, nullptr, &m_notifier, nullptr);
            stopReply();
            m_reply->deleteLater();
        }
    }

    BodyReader(const BodyReader &) = delete;
    BodyReader &operator=(const BodyReader &) = delete;

    bool isDone() const { return m_done; }
    CompletionNotifier *notifier() { return &m_notifier; }
    Failure failure() const { return m_failure; }
    // Why the exchange failed; empty when the body arrived whole and sits
    // flushed and closed in the partial file.
    const QString &failureText() const { return m_failureText; }

private:
    // Checks the response head and opens the partial file at the offset the
    // body continues from; false when the exchange has failed.
    bool begin() {
        if (m_started)
            return true;
        m_connectLimit.cancel();
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            failWith(Failure::Refused, m_reply->errorString());
            return false;
        }
        const int code = status.toInt();
        bool known = false;
        const qint64 declared = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        // Qt decodes compressed bodies: the declared length then counts the
        // encoded bytes and cannot be checked against what we write.
        const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
        const bool identity = encoding.isEmpty() || encoding == "identity";
        ResumeInfo offered = resumeInfoOf(m_reply);
        qint64 offset = 0;
        if (code == 200) {
            // A whole body: the answer to a plain request, or a server that
            // ignores ranges or whose file changed since the partial one.
            m_total = known ? declared : -1;
            m_lengthCheckable = known && identity;
            offered.total = m_lengthCheckable ? m_total : -1;
        } else if (code == 206 && m_plan.offset > 0) {
            qint64 first = 0, last = 0, total = 0;
            if (!parseContentRange(m_reply->rawHeader("Content-Range"), first, last, total) ||
                first != m_plan.offset || last != total - 1 || total != m_plan.total ||
                (known && declared != last - first + 1) || !identity) {
                failWith(Failure::Corrupt, QStringLiteral("the range answered does not continue the partial file"));
                return false;
            }
            if (!offered.validator.isEmpty() && offered.validatorKind == m_plan.validatorKind &&
                offered.validator != m_plan.validator) {
                failWith(Failure::Corrupt, QStringLiteral("the file changed on the server"));
                return false;
            }
            offset = m_plan.offset;
            m_total = total;
            m_lengthCheckable = true;
            offered = ResumeInfo{m_plan.validator, m_plan.validatorKind, total};
        } else if (code == 416 && m_plan.offset > 0) {
            failWith(Failure::Corrupt, QStringLiteral("the server cannot continue the partial file"));
            return false;
        } else {
            // Qt reports an error status itself once the reply ends; deleting
            // the reply, not aborting it, stops the transfer of the error body.
            m_abortOnFailure = false;
            failWith(Failure::Refused, QStringLiteral("HTTP status %1").arg(code));
            return false;
        }
        m_started = true;
        if (!openPartialFile(offset)) {
            failWith(Failure::Refused,
                     QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
            return false;
        }
        m_offset = offset;
        m_resumable = offered.usable();
        m_recordResume(m_resumable ? offered : ResumeInfo{});
        m_sinceReport.start();
        return true;
    }

    // Opens the partial file positioned at `offset`, the bytes before it kept.
    // A body from zero goes into a new file rather than a truncated one: ext4
    // treats a file cut to zero length and written again as a replacement
    // and writes all of it out when it is closed, and the database's sync
    // that follows then waits for the whole body to reach the disk (a second
    // or more per GiB).
    bool openPartialFile(qint64 offset) {
        if (offset == 0) {
            if ((m_file.exists() || QFileInfo(m_file.fileName()).isSymLink()) && !m_file.remove())
                return false;
            return m_file.open(QIODevice::WriteOnly);
        }
        return m_file.open(QIODevice::ReadWrite) && (m_file.size() == offset || m_file.resize(offset)) &&
               m_file.seek(offset);
    }

    // Moves what has arrived into the file. False when the file refused it.
    bool drain() {
        while (m_reply->bytesAvailable() > 0) {
            const qint64 read = m_reply->read(m_buffer.data(), m_buffer.size());
            if (read <= 0)
                break;
            if (m_file.write(m_buffer.constData(), read) != read) {
                failWith(Failure::Interrupted,
                         QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
                return false;
            }
            m_received += read;
            if (m_lengthCheckable && m_offset + m_received > m_total) {
                failWith(Failure::Corrupt, QStringLiteral("the body is longer than the %1 bytes declared")
                                               .arg(m_total));
                return false;
            }
        }
        return true;
    }

    void readAvailable() {
        if (m_done || !begin() || !drain())
            return;
        if (m_sinceReport.elapsed() > m_timing.downloadProgressInterval.count()) {
            if (m_total > 0)
                m_report(m_offset + m_received, m_total);
            m_sinceReport.restart();
        }
    }

    void finish() {
        if (m_done)
            return;
        if (!begin() || !drain())
            return;
        if (m_reply->error() != QNetworkReply::NoError) {
            failWith(Failure::Interrupted, m_reply->errorString());
            return;
        }
        if (m_lengthCheckable && m_offset + m_received != m_total) {
            failWith(Failure::Interrupted, QStringLiteral("received %1 of %2 declared bytes")
                                               .arg(m_offset + m_received)
                                               .arg(m_total));
            return;
        }
        if (!m_file.flush()) {
            failWith(Failure::Interrupted,
                     QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
            return;
        }
        const qint64 size = m_file.size();
        m_file.close();
        if (m_file.error() != QFileDevice::NoError) {
            failWith(Failure::Interrupted,
                     QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
            return;
        }
        // What lies on disk is what the server declared, whatever the steps
        // that led here: a continued file is checked like a whole one.
        if (m_lengthCheckable && size != m_total) {
            failWith(Failure::Corrupt,
                     QStringLiteral("the file has %1 bytes, the server declared %2").arg(size).arg(m_total));
            return;
        }
        m_done = true;
        Q_EMIT m_notifier.done();
    }

    void failWith(Failure failure, const QString &reason) {
        if (m_done)
            return;
        m_done = true;
        // Bytes that arrived without a way to check or continue them are as
        // good as none.
        if (failure == Failure::Interrupted && !m_started)
            failure = Failure::Refused; // nothing of the partial file was touched
        else if (failure == Failure::Interrupted && !m_resumable)
            failure = Failure::Corrupt;
        m_failure = failure;
        m_failureText = reason;
        m_connectLimit.cancel();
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
    const ResumePlan m_plan;
    const Timing m_timing;
    ProgressReport m_report;
    ResumeRecorder m_recordResume;
    QByteArray m_buffer;
    CompletionNotifier m_notifier;
    ScheduledTask m_connectLimit;
    QElapsedTimer m_sinceReport;
    qint64 m_offset = 0;   // bytes the partial file held before this body
    qint64 m_received = 0; // bytes of this body
    qint64 m_total = -1;   // the whole file's declared length
    bool m_lengthCheckable = false;
    bool m_resumable = false;
    bool m_started = false;
    bool m_done = false;
    bool m_abortOnFailure = true;
    Failure m_failure = Failure::None;
    QString m_failureText;
};

} // namespace

// One file being fetched, shared by every request that joined it.
struct DownloadTransfer::Run {
    QString url;                 // the URL of the first request: the one fetched
    QString title;               // what the page calls the file; may be empty
    qint64 received = 0;         // bytes on disk, those of earlier attempts included
    qint64 total = -1;           // the declared length, when known
    QStringList progressUrls;    // every distinct URL the page asked with
    DirectoryPin pin;            // keeps the store's directories from maintenance
    bool finished = false;
    bool stored = false;
    QString failureReason;       // "exception" or "error" when the page is to be told; else empty
    CompletionNotifier notifier;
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
                                   QObject *parent, Scheduler &scheduler)
    : QObject(parent), m_store(store), m_events(events), m_timing(timing), m_scheduler(scheduler),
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
    const QString title = event.value(QLatin1String("title")).toString().simplified().left(500);
    if (m_store) {
        if (const auto found = m_store->findDownload(text); found && QFileInfo(found->filePath).isFile()) {
            if (m_events->pageAlive())
                m_events->complete(text, true, QStringLiteral("exists"));
            co_return Expected<bool>(true);
        }
    }
    auto task = download(text, title);
    const bool stored = co_await std::move(task);
    co_return Expected<bool>(stored);
}

QList<DownloadTransfer::ActiveTransfer> DownloadTransfer::activeTransferList() const {
    QList<ActiveTransfer> out;
    for (const auto &run : m_running)
        out.append(ActiveTransfer{run->url, run->title, run->received, run->total});
    return out;
}

QCoro::Task<bool> DownloadTransfer::download(QString url, QString title) {
    QPointer<DownloadTransfer> self(this);
    const auto name = storedFileName(url);
    const QString key = name ? name->urlHash : QString();
    std::shared_ptr<Run> run = key.isEmpty() ? nullptr : m_running.value(key);
    if (run) {
        if (!run->progressUrls.contains(url))
            run->progressUrls.append(url);
        if (run->title.isEmpty())
            run->title = title;
    } else {
        run = std::make_shared<Run>();
        run->url = url;
        run->title = title;
        run->progressUrls.append(url);
        if (!key.isEmpty())
            m_running.insert(key, run);
        runDetached(drive(run, key));
        Q_EMIT transferChanged(url);
    }
    if (!run->finished) {
        CompletionNotifier *notifier = &run->notifier;
        co_await qCoro(notifier, &CompletionNotifier::done);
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
    if (self && !key.isEmpty() && m_running.value(key) == run) {
        m_running.remove(key);
        Q_EMIT transferChanged(run->url);
    }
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
        auto wait = sleepFor(m_scheduler, delay);
        co_await wait;
        if (!self || !m_events->pageAlive())
            co_return RunOutcome{};
    }
    co_return RunOutcome{};
}

Expected<QString> DownloadTransfer::prepareDirectory(const QString &root, const QString &firstLevel,
                                                     const QString &secondLevel) {
    const QString primary = downloadFileDirectory(root, firstLevel, secondLevel);
    // A hash directory that is a symbolic link would send the body wherever
    // the link points: such a directory counts as one that cannot be created.
    Expected<void> created;
    if (const QString first = root + QLatin1Char('/') + firstLevel; QFileInfo(first).isSymLink())
        created = fail(QStringLiteral("%1 is a symbolic link").arg(first));
    else if (QFileInfo(primary).isSymLink())
        created = fail(QStringLiteral("%1 is a symbolic link").arg(primary));
    else
        created = makeDirectory(primary);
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

namespace {

Expected<void> removeIfPresent(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return {};
    QFile file(path);
    if (!file.remove())
        return fail(QStringLiteral("cannot delete %1: %2").arg(path, file.errorString()));
    return {};
}

// The resume information kept beside a partial file: which file of which
// server the bytes belong to.
std::optional<ResumeInfo> readResumeInfo(const QString &path, const QString &hashInput) {
    if (QFileInfo(path).isSymLink())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > qint64{64} * 1024)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    ResumeInfo info;
    info.validator = object.value(QLatin1String("validator")).toString().toLatin1();
    info.validatorKind = object.value(QLatin1String("kind")).toString().toLatin1();
    info.total = object.value(QLatin1String("total")).toInteger(-1);
    if (object.value(QLatin1String("url")).toString() != hashInput || !info.usable() ||
        (info.validatorKind != "etag" && info.validatorKind != "last-modified"))
        return std::nullopt;
    return info;
}

bool writeResumeInfo(const QString &path, const QString &hashInput, const ResumeInfo &info) {
    const QJsonObject object{{QLatin1String("url"), hashInput},
                             {QLatin1String("validator"), QString::fromLatin1(info.validator)},
                             {QLatin1String("kind"), QString::fromLatin1(info.validatorKind)},
                             {QLatin1String("total"), info.total}};
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) > 0 &&
           file.commit();
}

} // namespace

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
    // Short fixed names derived from the hash: they fit the file system's
    // name limit whenever the stored name does, and an interrupted attempt's
    // bytes wait there for the next attempt, in this run or a later one.
    const QString partial = *directory + QLatin1Char('/') + partialFileName(name->urlHash);
    const QString infoPath = *directory + QLatin1Char('/') + resumeInfoFileName(name->urlHash);
    if (QFileInfo(partial).isSymLink() || QFileInfo(infoPath).isSymLink()) {
        for (const QString &path : {partial, infoPath})
            if (const auto removed = removeIfPresent(path); !removed)
                co_return AttemptOutcome{Kind::PreparationFailed, removed.error()};
    }

    // The exchange: the URL exactly as the page gave it, no credentials. A
    // partial file is continued with a range request guarded by the
    // validator its server gave; anything doubtful starts over from zero,
    // once per attempt.
    QString failure;
    for (int exchange = 0; exchange < 2; ++exchange) {
        ResumePlan plan;
        const QFileInfo partialInfo(partial);
        const std::optional<ResumeInfo> info =
            exchange == 0 && partialInfo.isFile() ? readResumeInfo(infoPath, name->hashInput) : std::nullopt;
        if (info && partialInfo.size() > 0 && partialInfo.size() < info->total)
            plan = ResumePlan{partialInfo.size(), info->validator, info->validatorKind, info->total};
        else if (partialInfo.exists() || QFileInfo::exists(infoPath)) {
            // Nothing to continue from: no validator, an empty file, or more
            // bytes than the whole file has.
            for (const QString &path : {partial, infoPath})
                if (const auto removed = removeIfPresent(path); !removed)
                    co_return AttemptOutcome{Kind::PreparationFailed, removed.error()};
        }

        QNetworkRequest request{QUrl(run->url)};
        if (plan.offset > 0) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(plan.offset) + '-');
            request.setRawHeader("If-Range", plan.validator);
            // A range of a compressed body cannot be joined to the bytes on disk.
            request.setRawHeader("Accept-Encoding", "identity");
        }
        QNetworkReply *reply = m_network->get(request);
        std::weak_ptr<Run> weakRun = run;
        const QString hashInput = name->hashInput;
        auto reader = std::make_unique<BodyReader>(
            reply, partial, plan, m_timing, m_scheduler,
            [this, weakRun](qint64 received, qint64 declared) {
                if (const auto current = weakRun.lock())
                    reportProgress(*current, received, declared);
            },
            [infoPath, hashInput, weakRun, this](const ResumeInfo &offered) {
                if (!offered.usable() || !writeResumeInfo(infoPath, hashInput, offered))
                    QFile::remove(infoPath);
                if (const auto current = weakRun.lock()) {
                    current->total = offered.total;
                    Q_EMIT transferChanged(current->url);
                }
            });
        if (!reader->isDone()) {
            CompletionNotifier *notifier = reader->notifier();
            co_await qCoro(notifier, &CompletionNotifier::done);
        }
        if (!self)
            co_return AttemptOutcome{Kind::Abandoned, {}};
        const BodyReader::Failure kind = reader->failure();
        failure = reader->failureText();
        reader.reset();
        if (kind == BodyReader::Failure::None) {
            failure.clear();
            break;
        }
        if (kind == BodyReader::Failure::Corrupt) {
            QFile::remove(partial);
            QFile::remove(infoPath);
            if (plan.offset > 0) {
                writeConsoleLine(QStringLiteral("Download starts over: ") + failure);
                continue;
            }
        }
        // Interrupted bytes stay for the next attempt; refused requests
        // leave the partial file as it was.
        co_return AttemptOutcome{Kind::ExchangeFailed, failure};
    }
    if (!failure.isEmpty())
        co_return AttemptOutcome{Kind::ExchangeFailed, failure};

    // The body is whole: it becomes the stored file in one step, replacing
    // any older file of the same name.
    QFile::remove(infoPath);
    std::error_code renameError;
    std::filesystem::rename(nativePath(partial), nativePath(target), renameError);
    if (renameError) {
        QFile::remove(partial);
        co_return AttemptOutcome{Kind::ExchangeFailed,
                                 QStringLiteral("cannot store %1: %2").arg(target, systemErrorText(renameError))};
    }
    auto record = DownloadRecord::forDownload(run->url, target, QDateTime::currentMSecsSinceEpoch());
    if (record && m_store) {
        // A record that cannot be saved has been written to the console by
        // the store; the file itself is stored and found by its URL.
        const QString key = record->hashedUrl;
        DownloadRecord value = record.value();
        value.title = run->title;
        auto added = m_store->addOrUpdateDownload(key, value);
        co_await std::move(added);
    }
    co_return AttemptOutcome{Kind::Stored, {}};
}

void DownloadTransfer::reportProgress(Run &run, qint64 received, qint64 declared) {
    run.received = received;
    run.total = declared;
    Q_EMIT transferChanged(run.url);
    if (!m_events->pageAlive())
        return;
    const double fraction = static_cast<double>(received) / static_cast<double>(declared);
    for (const QString &url : run.progressUrls)
        m_events->progress(url, fraction);
}

} // namespace pexal
