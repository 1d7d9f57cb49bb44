#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace pexal {

// Writes one line to the process's debug output. Lines keep their order; every
// console line of the application, timestamped or not, goes through here.
void writeConsoleLine(const QString &line);

// Redirects console lines to `sink` (tests capture the log this way); an empty
// function restores the process's standard error.
void setConsoleSink(std::function<void(const QString &)> sink);

// Routes Qt's own messages (qWarning() and the like, from Qt and from the web
// engine) into the console lines, so they reach the same sink as the
// application's lines and the tests see them. Messages from other threads are
// handed to the main thread. Returns the handler it replaced.
QtMessageHandler installQtMessageRouting();

// The console line for one Qt message: "Qt warning [category]: text", on one line.
QString qtMessageLine(QtMsgType type, const char *category, const QString &message);

} // namespace pexal
