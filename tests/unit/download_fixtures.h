#pragma once

// Small helpers shared by the download store tests: real files under a
// temporary directory, and a way to finish a store task from a test body.

#include "app/downloads/download_store.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace pexal::test {

inline bool writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry under `root`, relative, sorted: a snapshot to show nothing changed.
inline QStringList treeOf(const QString &root) {
    QStringList out;
    const QDir base(root);
    std::function<void(const QString &)> walk = [&](const QString &path) {
        const auto entries = QDir(path).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo &entry : entries) {
            out.append(base.relativeFilePath(entry.absoluteFilePath()) + (entry.isDir() ? "/" : ""));
            if (entry.isDir() && !entry.isSymLink())
                walk(entry.absoluteFilePath());
        }
    };
    walk(root);
    return out;
}

// Runs the event loop until `task` has finished (bounded), and gives its result.
template <typename T> std::optional<T> finish(QCoro::Task<T> task, int boundMs = 10000) {
    std::optional<T> result;
    auto wrapper = [](QCoro::Task<T> inner, std::optional<T> *out) -> QCoro::Task<> {
        out->emplace(co_await std::move(inner));
    }(std::move(task), &result);
    QElapsedTimer timer;
    timer.start();
    while (!result && timer.elapsed() < boundMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return result;
}

// Puts `bytes` where the store keeps `url`'s download and gives the path.
inline QString storeFile(const QString &root, const QString &url, const QByteArray &bytes) {
    const auto name = storedFileName(url);
    if (!name)
        return {};
    const QString path = downloadFileDirectory(root, name->firstLevel, name->secondLevel) + QLatin1Char('/') +
                         name->hashedName;
    return writeFile(path, bytes) ? path : QString();
}

// Stores a file for `url` and adds its record, as a finished transfer does.
inline std::optional<DownloadRecord> completeDownload(DownloadStore &store, const QString &url,
                                                      const QByteArray &bytes = "data") {
    const QString path = storeFile(*store.storageDirectory(), url, bytes);
    auto record = DownloadRecord::forDownload(url, path, 1700000000000);
    if (path.isEmpty() || !record)
        return std::nullopt;
    const auto added = finish(store.addOrUpdateDownload(record->hashedUrl, *record));
    if (!added || !added->ok())
        return std::nullopt;
    return *record;
}

inline QStringList databaseKeys(const QString &root) {
    const auto database = DownloadDatabase::load(root + "/.pexal_downloads_db.json");
    QStringList keys;
    if (database)
        for (const auto &entry : database->entries())
            keys.append(entry.key);
    return keys;
}

} // namespace pexal::test
