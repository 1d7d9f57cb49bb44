// Download store costs at realistic sizes: adding a record to a large
// database, a maintenance run over it, and streaming lesson-sized files as
// JSON byte arrays.

#include "app/downloads/download_maintenance.h"
#include "app/downloads/download_store.h"
#include "app/downloads/file_content_encoder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <optional>
#include <sys/resource.h>

using namespace pexal;

namespace {

constexpr int recordCount = 10000;

template <typename T> std::optional<T> finish(QCoro::Task<T> task) {
    std::optional<T> result;
    auto wrapper = [](QCoro::Task<T> inner, std::optional<T> *out) -> QCoro::Task<> {
        out->emplace(co_await std::move(inner));
    }(std::move(task), &result);
    QElapsedTimer timer;
    timer.start();
    while (!result && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return result;
}

QString urlFor(int i) {
    return QStringLiteral("https://cdn.example.com/courses/%1/lesson-%2.mp4").arg(i / 40).arg(i);
}

// A store whose database lists `recordCount` downloads, each with its file.
void fillStore(const QString &root) {
    DownloadDatabase database;
    for (int i = 0; i < recordCount; ++i) {
        const QString url = urlFor(i);
        const auto name = storedFileName(url).value();
        const QString directory = downloadFileDirectory(root, name.firstLevel, name.secondLevel);
        QDir().mkpath(directory);
        const QString path = directory + QLatin1Char('/') + name.hashedName;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("x");
        const auto record = DownloadRecord::forDownload(url, path, 1700000000000 + i).value();
        database.insertOrReplace(record.hashedUrl, record.toJson());
    }
    database.save(root + QLatin1Char('/') + QLatin1String(downloadsDbFileName));
}

long maxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_EncodeFileContent(benchmark::State &state) {
    const qint64 size = state.range(0) * 1024 * 1024;
    QTemporaryDir dir;
    const QString path = dir.filePath("lesson.mp4");
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 131) ^ (i >> 7)); // every byte value, mixed widths
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block);
    }
    const long rssBefore = maxRssKiB();
    qint64 textBytes = 0;
    for (auto _ : state) {
        auto encoder = FileContentEncoder::open(path).value();
        textBytes = 0;
        while (!encoder.atEnd()) {
            const QByteArray chunk = encoder.nextChunk().value();
            textBytes += chunk.size();
            benchmark::DoNotOptimize(chunk.constData());
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["text_MB"] = static_cast<double>(textBytes) / (1024 * 1024);
    state.counters["peak_rss_growth_MB"] = static_cast<double>(maxRssKiB() - rssBefore) / 1024;
}
BENCHMARK(BM_EncodeFileContent)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_AddRecordTo10kDatabase(benchmark::State &state) {
    QTemporaryDir root;
    fillStore(root.path());
    DownloadStore store(root.path());
    const auto record =
        DownloadRecord::forDownload("https://cdn.example.com/new.mp4", "/x/new.mp4", 1).value();
    for (auto _ : state) {
        const auto added = finish(store.addOrUpdateDownload(record.hashedUrl, record));
        if (!added || !added->ok())
            state.SkipWithError("the record was not saved");
    }
    state.counters["db_KiB"] =
        static_cast<double>(QFileInfo(root.filePath(QLatin1String(downloadsDbFileName))).size()) / 1024;
}
BENCHMARK(BM_AddRecordTo10kDatabase)->Unit(benchmark::kMillisecond);

void BM_MaintenanceRun10k(benchmark::State &state) {
    QTemporaryDir root;
    fillStore(root.path());
    DownloadStore store(root.path());
    for (auto _ : state) {
        const auto report = finish(store.performMaintenance());
        if (!report || report->keptRecords != recordCount || !report->directoriesCleaned)
            state.SkipWithError("the run did not keep every record");
    }
}
BENCHMARK(BM_MaintenanceRun10k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
