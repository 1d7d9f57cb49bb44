// Download store costs at 1,000, 10,000 and 100,000 records: adding a record,
// a lookup, a maintenance run, the memory the store holds; and streaming
// lesson-sized files as JSON byte arrays.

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
#include <map>
#include <memory>
#include <optional>
#include <malloc.h>
#include <sys/resource.h>

using namespace pexal;

namespace {

template <typename T> std::optional<T> finish(QCoro::Task<T> task) {
    std::optional<T> result;
    auto wrapper = [](QCoro::Task<T> inner, std::optional<T> *out) -> QCoro::Task<> {
        out->emplace(co_await std::move(inner));
    }(std::move(task), &result);
    QElapsedTimer timer;
    timer.start();
    while (!result && timer.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return result;
}

QString urlFor(int i) {
    return QStringLiteral("https://cdn.example.com/courses/%1/lesson-%2.mp4").arg(i / 40).arg(i);
}

// A support directory whose database lists `count` downloads, each with its
// file; made once per size and shared by the benchmarks.
QString filledStore(int count) {
    static std::map<int, std::unique_ptr<QTemporaryDir>> stores;
    auto &slot = stores[count];
    if (slot)
        return slot->path();
    slot = std::make_unique<QTemporaryDir>();
    const QString root = slot->path();
    DownloadDatabase database;
    for (int i = 0; i < count; ++i) {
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
    return root;
}

// Heap bytes in use now (glibc): what a structure kept alive costs.
double heapInUseMiB() {
    return static_cast<double>(mallinfo2().uordblks) / (1024 * 1024);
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

// Adding one record to a database of state.range(0) records, as a finished
// download does (the database is loaded and saved whole by the store).
void BM_AddRecord(benchmark::State &state) {
    const QString root = filledStore(static_cast<int>(state.range(0)));
    DownloadStore store(root);
    const QString file = root + QStringLiteral("/new.mp4");
    const auto record = DownloadRecord::forDownload("https://cdn.example.com/new.mp4", file, 1).value();
    const double heapBefore = heapInUseMiB();
    // The first add reads the database; the figure is what the store keeps after it.
    finish(store.addOrUpdateDownload(record.hashedUrl, record));
    state.counters["store_heap_MiB"] = heapInUseMiB() - heapBefore;
    for (auto _ : state) {
        const auto added = finish(store.addOrUpdateDownload(record.hashedUrl, record));
        if (!added || !added->ok())
            state.SkipWithError("the record was not saved");
    }
    state.counters["db_KiB"] =
        static_cast<double>(QFileInfo(root + QLatin1Char('/') + QLatin1String(downloadsDbFileName)).size()) / 1024;
}
BENCHMARK(BM_AddRecord)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Looking a URL up, as "getFileContent", "checkFileExists" and a download request do.
void BM_Lookup(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const QString root = filledStore(count);
    DownloadStore store(root);
    int i = 0;
    for (auto _ : state) {
        const auto found = store.findDownload(urlFor(i++ % count) + QStringLiteral("?token=abc"));
        if (!found)
            state.SkipWithError("a stored download was not found");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_Lookup)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One maintenance run over a database whose files all exist.
void BM_MaintenanceRun(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const QString root = filledStore(count);
    DownloadStore store(root);
    for (auto _ : state) {
        const auto report = finish(store.performMaintenance());
        if (!report || report->keptRecords < count || !report->directoriesCleaned)
            state.SkipWithError("the run did not keep every record");
    }
}
BENCHMARK(BM_MaintenanceRun)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
