// The page bridge's argument decoding and the downloads handlers' argument
// checks. The first input byte picks the handler name, the rest is the
// arguments' JSON text as a page sends it; "@URL@" stands for the address of
// a lesson that is stored. Properties:
// - arguments that are not one JSON array are refused with a text naming the
//   handler, before any handler runs;
// - every handler answers or refuses with a text, within its bound;
// - "checkFileExists" and "removeDownloadedFile" answer booleans, true only
//   for the stored lesson; "getFileContent" answers null or the JSON text of
//   exactly the stored bytes;
// - nothing outside the store is touched.
//
// Transfers that get as far as the network meet a proxy that refuses every
// connection, so nothing leaves the machine.

#include "fuzz_support.h"

#include "app/common/debug_console.h"

#include "app/common/timing.h"
#include "app/downloads/download_store.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/web_view_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QTemporaryDir>

using namespace pexal;

// The targets log what they refuse, thousands of times a second.
static const bool quietConsole = (setConsoleSink([](const QString &) {}), true);

namespace {

const QString storedUrl = QStringLiteral("https://cdn.example/lessons/one.mp3");
const QByteArray storedBytes("ID3\x00\xff\"\\", 7);

class HandlerView final : public WebViewController {
public:
    QHash<QString, BridgeHandler> handlers;
    void loadUrl(const QUrl &) override {}
    void reload() override {}
    void goBack() override {}
    bool canGoBack() const override { return false; }
    QUrl currentUrl() const override { return {}; }
    QCoro::Task<QVariant> evaluate(QString) override { co_return QVariant(); }
    void evaluateWithoutWaiting(const QString &) override {}
    void clearCaches() override {}
    void focus() override {}
    void registerBridgeHandler(const QString &name, BridgeHandler handler) override {
        handlers.insert(name, std::move(handler));
    }
};

struct Fixture {
    QTemporaryDir dir;
    QString root = dir.filePath(QStringLiteral("support"));
    QString sentinel = dir.filePath(QStringLiteral("outside/keep.txt"));
    QString storedPath;
    HandlerView view;
    HomeDownloads *downloads = nullptr;

    Fixture() {
        Timing timing;
        timing.downloadConnectLimit = std::chrono::milliseconds(500);
        timing.downloadRetryBase = std::chrono::milliseconds(1);
        timing.downloadProgressInterval = std::chrono::milliseconds(1);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
        // No web view to tell: transfers end after one attempt.
        downloads = new HomeDownloads(root, [] { return static_cast<WebViewController *>(nullptr); }, timing);
        downloads->registerHandlers(&view);
        const auto name = storedFileName(storedUrl);
        FUZZ_CHECK(name.ok());
        storedPath = downloadFileDirectory(root, name->firstLevel, name->secondLevel) + u'/' + name->hashedName;
    }

    void reset() {
        write(storedPath, storedBytes);
        write(sentinel, "keep");
    }

    static void write(const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
    }
};

Fixture &fixture() {
    fuzz::application();
    static Fixture *f = new Fixture;
    return *f;
}

struct Outcome {
    bool finished = false;
    std::optional<QJsonValue> answer;
    QString failure;
};

QCoro::Task<> call(BridgeHandler handler, QJsonArray arguments, Outcome *out) {
    try {
        auto task = handler(std::move(arguments));
        const Expected<QJsonValue> answer = co_await std::move(task);
        if (answer)
            out->answer = *answer;
        else
            out->failure = answer.error();
    } catch (const std::exception &e) {
        out->failure = QString::fromUtf8(e.what());
    } catch (...) {
        out->failure = QStringLiteral("unknown exception");
    }
    out->finished = true;
}

const QString names[] = {
    QStringLiteral("onDownloadEvent"),      QStringLiteral("getFileContent"),
    QStringLiteral("removeDownloadedFile"), QStringLiteral("checkFileExists"),
};

bool namesStoredLesson(const QJsonArray &arguments) {
    if (arguments.isEmpty())
        return false;
    const QJsonValue first = arguments.first();
    const QString url = first.isObject() ? first.toObject().value(QLatin1String("url")).toString() : first.toString();
    const auto a = storedFileName(url);
    const auto b = storedFileName(storedUrl);
    return a.ok() && a->hashInput == b->hashInput;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    Fixture &f = fixture();
    f.reset();
    const QString name = names[data[0] % std::size(names)];
    QString json = QString::fromUtf8(fuzz::bytes(data + 1, size - 1));
    json.replace(QLatin1String("@URL@"), storedUrl);

    const Expected<QJsonArray> arguments = decodeBridgeArguments(name, json);
    if (!arguments) {
        FUZZ_CHECK_MSG(arguments.error().contains(name), arguments.error());
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        FUZZ_CHECK(!document.isArray());
        return 0;
    }

    Outcome outcome;
    auto task = call(f.view.handlers.value(name), *arguments, &outcome);
    fuzz::runToEnd(std::move(task));
    FUZZ_CHECK(outcome.finished);
    FUZZ_CHECK(QFileInfo(f.sentinel).isFile());
    if (!outcome.answer) {
        FUZZ_CHECK_MSG(!outcome.failure.isEmpty(), name);
        return 0;
    }
    const QJsonValue answer = *outcome.answer;
    const bool stored = namesStoredLesson(*arguments);
    if (name == QLatin1String("getFileContent")) {
        if (answer.isNull())
            return 0;
        FUZZ_CHECK_MSG(answer.isString(), name);
        const QJsonDocument content = QJsonDocument::fromJson(answer.toString().toUtf8());
        if (!stored) {
            FUZZ_CHECK_MSG(answer.toString() == QLatin1String("null"), answer.toString().left(200));
            return 0;
        }
        FUZZ_CHECK(content.isArray());
        QByteArray bytes;
        for (const QJsonValue &v : content.array())
            bytes.append(static_cast<char>(v.toInt()));
        FUZZ_CHECK(bytes == storedBytes);
        return 0;
    }
    FUZZ_CHECK_MSG(answer.isBool(), name);
    if (name == QLatin1String("checkFileExists") || name == QLatin1String("removeDownloadedFile"))
        FUZZ_CHECK_MSG(answer.toBool() == stored, json);
    return 0;
}
