#pragma once
// note: the service's one diagnostic output, one line on standard error per call; fatal: the
// one fatal path. Both may be called from any thread; neither waits for standard error to take
// a line (see core/line_writer.h), and every exit through exitNow writes what waits first.
#include <cstdint>
#include <string>
#include <string_view>

namespace mwk::core {

// `message` made safe for one line: control characters (C0, DEL, C1) and the Unicode line and
// paragraph separators are written as escapes (\n, \r, \t, \xHH, \uHHHH); invalid UTF-8 bytes
// become \xHH. A message with none of them comes back unchanged.
std::string escapeForLine(std::string_view message);

// Hands escapeForLine(message) to the process's writer of standard error as one line; returns
// at once. The writer starts with the first line.
void note(std::string_view message);

// Waits until every line noted so far is written, or standard error has taken nothing for a
// second; false then.
bool flushNotes();

// Lines that note() dropped since the start because standard error did not take them.
std::uint64_t droppedNotes();

// note(message), then exitNow(1).
[[noreturn]] void fatal(std::string_view message);

// Ends the process with `status` after flushNotes(), without running destructors or atexit
// handlers, so that busy worker threads cannot race static destruction.
[[noreturn]] void exitNow(int status);

}  // namespace mwk::core
