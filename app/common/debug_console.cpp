#include "app/common/debug_console.h"

#include <cstdio>

namespace pexal {

namespace {
std::function<void(const QString &)> &consoleSink() {
    static std::function<void(const QString &)> sink;
    return sink;
}
} // namespace

void writeConsoleLine(const QString &line) {
    if (const auto &sink = consoleSink()) {
        sink(line);
        return;
    }
    // One write per line, so lines from one thread never interleave.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void setConsoleSink(std::function<void(const QString &)> sink) { consoleSink() = std::move(sink); }

} // namespace pexal
