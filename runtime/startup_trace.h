#pragma once

// Marks of how far start-up has come, for the start-up benchmark: with
// PEXAL_STARTUP_TRACE naming a file, each mark appends one line
// "<steady-clock microseconds> <mark>" to it. Without the variable a mark
// costs one branch. The clock is the system-wide monotonic one, so the
// process that started this one can place the marks on its own timeline.
// These marks are not diagnostics: the start-up log is left as it is.

namespace pexal {

void startupTraceMark(const char *mark);
// Whether marks are being written, to skip setting up what only marks need.
bool startupTraceEnabled();

} // namespace pexal
