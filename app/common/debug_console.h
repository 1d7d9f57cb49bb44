#pragma once

#include <QString>

#include <functional>

namespace pexal {

// Writes one line to the process's debug output. Lines keep their order; every
// console line of the application, timestamped or not, goes through here.
void writeConsoleLine(const QString &line);

// Redirects console lines to `sink` (tests capture the log this way); an empty
// function restores the process's standard error.
void setConsoleSink(std::function<void(const QString &)> sink);

} // namespace pexal
