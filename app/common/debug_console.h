#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace pexal {

// Writes one line to the process's debug output. Lines keep their order; every
// console line of the application, timestamped or not, goes through here,
// with its control characters escaped (escapeControlCharacters()).
void writeConsoleLine(const QString &line);

// `text` with every control character (C0 and C1 controls, DEL, the line and
// paragraph separators) written as a \uXXXX escape: a text from outside (a
// request, a page, a message) can never end a log line, forge another one or
// reach the terminal as a command.
QString escapeControlCharacters(const QString &text);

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
