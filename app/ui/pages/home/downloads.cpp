/*
 * Glue between the home page's web view and the download store and transfer engine. Bridge
 * handlers take the page's calls and pass them to the store or the transfer, holding both weakly.
 * Transfer events come back as small scripts that the page evaluates without waiting.
 * HomeDownloads owns both ends: it shares the store, owns the transfer, and runs at most one store
 * maintenance at a time. File contents go back as raw JSON in pieces, so a large file is never
 * built into one JSON value.
 */
#include "app/ui/pages/home/downloads.h"

#include "app/common/debug_console.h"
#include "app/common/json_text.h"
#include "app/downloads/download_maintenance.h"
#include "app/downloads/download_store.h"
#include "app/ui/pages/home/page_script.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"
#include "runtime/platform_services.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>

#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

namespace pexal {

namespace {

// The page's callbacks run as the body of an async function: the page's
// exceptions stay in the page and nobody waits for a result.
QString asAsyncBody(const QString &statement) {
    // Wraps the statement in a call that starts at once: "f(1)" becomes "(async function () { f(1)
    // })();", so a throw inside f rejects the unawaited promise rather than failing the
    // evaluation.
    return QStringLiteral("(async function () { ") + statement + QStringLiteral(" })();");
}

// Converts the store's and transfer's yes/no results to a bridge answer; a failure passes through
// unchanged.
Expected<QJsonValue> jsonAnswer(const Expected<bool> &result) {
    if (!result)
        return fail(result.error());
    return QJsonValue(*result);
}

// The four handlers hold the objects weakly: a call that arrives while the
// page goes away answers like a page without downloads.
QCoro::Task<Expected<QJsonValue>> handleDownloadEvent(QPointer<DownloadTransfer> transfer, QJsonArray arguments) {
    // The page has gone, so the answer is false and nothing is forwarded.
    if (!transfer)
        co_return QJsonValue(false);
    auto task = transfer->handleDownloadEvent(std::move(arguments));
    const Expected<bool> answer = co_await std::move(task);
    co_return jsonAnswer(answer);
}

// The page turns the answer into one array of numbers; the web engine cannot
// build an array of more than about 128 Mi elements and its renderer dies
// trying. Larger files are refused with a clear rejection instead.
constexpr qint64 largestFileForThePage = 120LL * 1024 * 1024;

QCoro::Task<Expected<RawJsonAnswer>> handleGetFileContent(QPointer<DownloadStore> store, QJsonArray arguments) {
    if (!store)
        co_return fileContentAnswer(FileContentReply::noAnswer());
    // The size check runs only when the first argument is an object with a string "url" that the
    // store knows. In every other case the store's own handler below decides the answer.
    if (!arguments.isEmpty() && arguments.first().isObject()) {
        const QString key = QStringLiteral("url");
        const QJsonValue url = arguments.first().toObject().value(key);
        if (url.isString()) {
            if (const auto found = store->findDownload(url.toString())) {
                // QFileInfo reports 0 for a missing file, so a vanished file passes this check and
                // the store reports the problem itself.
                const qint64 size = QFileInfo(found->filePath).size();
                // The limit is 125829120 bytes; for example, a 130 MiB file (136314880 bytes) is
                // refused here before any of it is read.
                if (size > largestFileForThePage) {
                    const QString why = QStringLiteral("getFileContent: the file has %1 bytes, more than the %2 a "
                                                       "page can take as one array")
                                            .arg(size)
                                            .arg(largestFileForThePage);
                    writeConsoleLine(QStringLiteral("Error reading downloaded file: ") + why);
                    Failure tooLarge{why};
                    co_return tooLarge;
                }
            }
        }
    }
    // The same arguments go to the store, which does its own lookup and reading.
    Expected<FileContentReply> reply = store->handleGetFileContent(arguments);
    if (!reply) {
        Failure failed{reply.error()};
        co_return failed;
    }
    co_return fileContentAnswer(std::move(reply).value());
}

QCoro::Task<Expected<QJsonValue>> handleRemoveDownloadedFile(QPointer<DownloadStore> store, QJsonArray arguments) {
    if (!store)
        co_return QJsonValue(false);
    co_return jsonAnswer(store->handleRemoveDownloadedFile(arguments));
}

QCoro::Task<Expected<QJsonValue>> handleCheckFileExists(QPointer<DownloadStore> store, QJsonArray arguments) {
    if (!store)
        co_return QJsonValue(false);
    co_return jsonAnswer(store->handleCheckFileExists(arguments));
}

} // namespace

DownloadStoreOptions downloadStoreOptions(const Timing &timing) {
    DownloadStoreOptions options;
    options.stalePartialAge = timing.stalePartialAge;
    return options;
}

// Infinity and NaN have no JavaScript number literal that the page scripts could take, so they
// become the literal null.
QString shortestNumberText(double value) {
    if (!std::isfinite(value))
        return QStringLiteral("null");
    // std::to_chars without a precision gives the shortest text that reads
    // back as the same double.
    char buffer[64];
    // 64 characters is more than the longest shortest-form double, so the conversion always fits
    // and the result pointer marks its end.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

// For example, the URL "a" at 0.5 gives a script that calls window.onDownloadProgress("a", 0.5),
// as built by jsonStringLiteral, inside asAsyncBody.
QString downloadProgressScript(const QString &url, double fraction) {
    return asAsyncBody(QStringLiteral("if(window.onDownloadProgress) window.onDownloadProgress(") +
                       jsonStringLiteral(url) + QStringLiteral(", ") + shortestNumberText(fraction) +
                       QStringLiteral(")"));
}

QString downloadCompleteScript(const QString &url, bool success, const QString &reason) {
    QString call = QStringLiteral("if(window.onDownloadComplete) window.onDownloadComplete(") +
                   jsonStringLiteral(url) + (success ? QStringLiteral(", true") : QStringLiteral(", false"));
    // The reason becomes a third argument only when it is non-empty; a failure without a reason is
    // also a two-argument call.
    if (!reason.isEmpty())
        call += QStringLiteral(", ") + jsonStringLiteral(reason);
    return asAsyncBody(call + QStringLiteral(")"));
}

QString downloadRemovedScript(const QString &url) {
    return asAsyncBody(QStringLiteral("window.dispatchEvent(new CustomEvent('pexal-download-removed', {detail: {url: ") +
                       jsonStringLiteral(url) + QStringLiteral("}}))"));
}

// The script comes from the Qt resource file, and the placeholder is swapped for the JavaScript
// literal null before it is evaluated.
QString downloadManagerScript() {
    QString script = pageScriptResource(QStringLiteral(":/home/download_manager.js"));
    // The application offers no offline media server: its configuration is null.
    script.replace(QStringLiteral("__PEXAL_OFFLINE_MEDIA_SERVER_CONFIG__"), QStringLiteral("null"));
    return script;
}

QCoro::Task<> injectDownloadManagerScript(WebViewController *controller) {
    if (!controller)
        co_return;
    // The controller is used only for this one injection; the result is awaited so that a failure
    // can be logged.
    auto injection = injectPageScript(controller, downloadManagerScript(), QStringLiteral("download manager"));
    const Expected<void> injected = co_await std::move(injection);
    if (!injected)
        writeConsoleLine(QStringLiteral("Error injecting download manager script: ") + injected.error());
}

RawJsonAnswer fileContentAnswer(FileContentReply reply) {
    // When there is no answer, the first call gives the JSON text null and every later call gives
    // an empty piece. The shared flag lets the lambda, which is not mutable, remember the first
    // call, and copies of it share that memory.
    if (reply.isNoAnswer()) {
        auto sent = std::make_shared<bool>(false);
        return RawJsonAnswer{[sent]() -> Expected<QByteArray> {
            if (std::exchange(*sent, true))
                return QByteArray();
            return QByteArrayLiteral("null");
        }};
    }
    // The page receives a string that it parses itself. The array's digits,
    // commas and brackets (and the text null) need no escaping inside a JSON
    // string, so the pieces go between the quotes as they are.
    enum class Stage { OpeningQuote, Text, Done };
    // The reply and the stage sit behind shared pointers so the lambda, which is not mutable, can
    // move through its stages between calls.
    auto source = std::make_shared<FileContentReply>(std::move(reply));
    auto stage = std::make_shared<Stage>(Stage::OpeningQuote);
    // One piece per call: the opening quote, then the reply's chunks, then the closing quote, then
    // empty pieces from then on.
    return RawJsonAnswer{[source, stage]() -> Expected<QByteArray> {
        switch (*stage) {
        case Stage::OpeningQuote:
            *stage = Stage::Text;
            return QByteArrayLiteral("\"");
        case Stage::Text:
            // If the reply is already at its end, nothing is read and the closing quote follows
            // straight after the opening one.
            if (!source->atEnd()) {
                auto piece = source->nextChunk();
                // A failed chunk is returned as the failure and ends the stream; the closing quote
                // is never produced.
                if (!piece) {
                    *stage = Stage::Done;
                    return piece;
                }
                // An empty chunk is taken as the end of the content, and the closing quote is
                // given in its place.
                if (!piece->isEmpty())
                    return piece;
            }
            *stage = Stage::Done;
            return QByteArrayLiteral("\"");
        case Stage::Done:
            break;
        }
        return QByteArray();
    }};
}

// m_store is declared before m_transfer, so the store exists when the transfer is built with its
// raw pointer. The transfer reports to this object through DownloadEvents.
HomeDownloads::HomeDownloads(std::optional<QString> root, std::function<WebViewController *()> controller,
                             const Timing &timing, QObject *parent, Scheduler &scheduler)
    : QObject(parent), m_controller(std::move(controller)),
      m_store(DownloadStore::forDirectory(std::move(root), downloadStoreOptions(timing))),
      m_transfer(new DownloadTransfer(m_store.get(), this, timing, this, scheduler)) {}

// The transfer is a QObject child and would otherwise be deleted by ~QObject, which runs after the
// members. By then m_store has already released its share of the store.
HomeDownloads::~HomeDownloads() {
    // The transfers first: they report to this object and write to the store.
    delete m_transfer;
}

std::optional<QString> HomeDownloads::supportDirectory() {
    const std::shared_ptr<PathService> paths = services().paths;
    if (!paths)
        return std::nullopt;
    const Expected<QString> directory = paths->supportDirectory();
    // An empty directory counts as none, just like a failed lookup.
    if (!directory || directory->isEmpty())
        return std::nullopt;
    return *directory;
}

void HomeDownloads::registerHandlers(WebViewController *controller) {
    if (!controller)
        return;
    // The handlers keep QPointers, not the shared store, so a handler never keeps the store or the
    // transfer alive. Once either object is gone, its handlers answer as if the page had no
    // downloads.
    const QPointer<DownloadTransfer> transfer(m_transfer);
    const QPointer<DownloadStore> store(m_store.get());
    controller->registerBridgeHandler(QStringLiteral("onDownloadEvent"), [transfer](QJsonArray arguments) {
        return handleDownloadEvent(transfer, std::move(arguments));
    });
    controller->registerRawJsonBridgeHandler(QStringLiteral("getFileContent"), [store](QJsonArray arguments) {
        return handleGetFileContent(store, std::move(arguments));
    });
    controller->registerBridgeHandler(QStringLiteral("removeDownloadedFile"), [store](QJsonArray arguments) {
        return handleRemoveDownloadedFile(store, std::move(arguments));
    });
    controller->registerBridgeHandler(QStringLiteral("checkFileExists"), [store](QJsonArray arguments) {
        return handleCheckFileExists(store, std::move(arguments));
    });
    // "showDownloads" always answers with an undefined value; it does nothing once this object is
    // gone or no opener is set.
    const QPointer<HomeDownloads> self(this);
    controller->registerBridgeHandler(QStringLiteral("showDownloads"), [self](QJsonArray) -> QCoro::Task<QJsonValue> {
        if (self && self->m_showDownloads)
            self->m_showDownloads();
        co_return QJsonValue();
    });
}

void HomeDownloads::setShowDownloads(std::function<void()> show) { m_showDownloads = std::move(show); }

// The removal is started before the first suspension, so the key moves into the store at once;
// this object may be destroyed while the removal runs.
QCoro::Task<bool> HomeDownloads::removeStoredDownload(QString key) {
    QPointer<HomeDownloads> self(this);
    auto removal = m_store->removeStoredDownload(std::move(key));
    const StoredRemoval removed = co_await std::move(removal);
    // Every outcome other than Removed counts as nothing removed. The self check comes before
    // m_controller is touched.
    if (!self || removed.outcome != StoredRemoval::Outcome::Removed)
        co_return false;
    // An event rather than onDownloadComplete: a page that knows no
    // "removed" status would report a failed download.
    if (!removed.url.isEmpty())
        if (WebViewController *controller = m_controller ? m_controller() : nullptr)
            controller->evaluateWithoutWaiting(downloadRemovedScript(removed.url));
    co_return true;
}

void HomeDownloads::performMaintenance() {
    if (m_maintenanceRunning)
        return;
    // The flag is set inside runMaintenance, so a call that arrives while a run is still awaited
    // returns here without starting another.
    runDetached(runMaintenance());
}

QCoro::Task<> HomeDownloads::runMaintenance() {
    QPointer<HomeDownloads> self(this);
    // Set before the store's run is awaited, which is what performMaintenance checks.
    m_maintenanceRunning = true;
    auto run = m_store->performMaintenance();
    co_await std::move(run);
    // If this object has been destroyed in the meantime, nothing is written to it.
    if (self)
        m_maintenanceRunning = false;
}

void HomeDownloads::progress(const QString &url, double fraction) {
    // Nothing is sent when no controller getter was given or it returns null, that is, before the
    // web view exists or after the page is disposed.
    if (WebViewController *controller = m_controller ? m_controller() : nullptr)
        controller->evaluateWithoutWaiting(downloadProgressScript(url, fraction));
}

void HomeDownloads::complete(const QString &url, bool success, const QString &reason) {
    if (WebViewController *controller = m_controller ? m_controller() : nullptr)
        controller->evaluateWithoutWaiting(downloadCompleteScript(url, success, reason));
}

// The page counts as alive only while the getter exists and returns a controller.
bool HomeDownloads::pageAlive() const { return m_controller && m_controller() != nullptr; }

} // namespace pexal
