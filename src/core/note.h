#pragma once
// note: the service's one diagnostic output, one line on standard error per call; fatal: the
// one fatal path. Both may be called from any thread.
#include <string>
#include <string_view>

namespace mwk::core {

// `message` made safe for one line: control characters (C0, DEL, C1) and the Unicode line and
// paragraph separators are written as escapes (\n, \r, \t, \xHH, \uHHHH); invalid UTF-8 bytes
// become \xHH. A message with none of them comes back unchanged.
std::string escapeForLine(std::string_view message);

// Writes escapeForLine(message) and one line feed to standard error in a single write(2).
void note(std::string_view message);

// note(message), then ends the process at once with status 1 (no destructors, no atexit).
[[noreturn]] void fatal(std::string_view message);

// Ends the process at once with `status`, without running destructors or atexit handlers, so
// that busy worker threads cannot race static destruction.
[[noreturn]] void exitNow(int status);

}  // namespace mwk::core
