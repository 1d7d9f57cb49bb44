// The process that download_crash_test kills. It writes for as long as it
// lives and prints one line after each write that returned success:
//   download_crash_worker records ROOT FIRST   "saved N" per database record added
//   download_crash_worker transfers ROOT FIRST "stored N" per lesson fetched and renamed
// N counts up from FIRST. Transfers fetch from a loopback server inside this
// process, so the bodies are known to the test (crashLessonBody).

#include "app/downloads/download_store.h"
#include "app/downloads/download_transfer.h"
#include "demo/server/loopback_http_server.h"
#include "tests/integration/download_crash_fixture.h"
#include "tests/unit/download_fixtures.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

using namespace pexal;
using namespace pexal::test;

namespace {

class SilentPage final : public DownloadEvents {
public:
    void progress(const QString &, double) override {}
    void complete(const QString &, bool, const QString &) override {}
    bool pageAlive() const override { return true; }
};

void report(const char *what, int n) {
    std::printf("%s %d\n", what, n);
    std::fflush(stdout);
}

int addRecords(const QString &root, int first) {
    DownloadStore store(root);
    for (int n = first;; ++n) {
        const auto record = DownloadRecord::forDownload(crashRecordUrl(n), root + QStringLiteral("/f/") +
                                                                               QString::number(n), n);
        if (!record)
            return 2;
        const auto added = finish(store.addOrUpdateDownload(record->hashedUrl, *record));
        if (!added || !added->ok())
            return 3;
        report("saved", n);
    }
}

int fetchLessons(const QString &root, int first) {
    LoopbackHttpServer server;
    if (!server.listen())
        return 4;
    // Far more lessons than one life of this process gets to.
    constexpr int lessons = 500;
    for (int n = first; n < first + lessons; ++n)
        server.route(crashLessonPath(n), [n](const LoopbackRequest &) {
            return LoopbackResponse::ok(crashLessonBody(n), "application/octet-stream");
        });
    DownloadStore store(root);
    SilentPage page;
    Timing timing;
    timing.downloadRetryBase = std::chrono::milliseconds(1);
    DownloadTransfer transfer(&store, &page, timing);
    for (int n = first; n < first + lessons; ++n) {
        const QString url = server.url(QString::fromLatin1(crashLessonPath(n))).toString();
        const QJsonArray event{QJsonObject{{QStringLiteral("url"), url}, {QStringLiteral("token"), QStringLiteral("t")}}};
        const auto stored = finish(transfer.handleDownloadEvent(event));
        if (!stored || !stored->ok() || !stored->value())
            return 5;
        report("stored", n);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 1;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString root = QString::fromLocal8Bit(argv[2]);
    const int first = QByteArray(argv[3]).toInt();
    if (mode == QLatin1String("records"))
        return addRecords(root, first);
    if (mode == QLatin1String("transfers"))
        return fetchLessons(root, first);
    return 1;
}
