#pragma once
// Reading a secret (a real credential, a Cloudflare token) from standard input: everything up
// to the end of a pipe or file, or one line typed at a prompt without echo on a terminal.
// Call from one thread at a time (the prompt sets process-wide signal handlers for its
// duration); a terminal's settings are restored on every path, SIGINT, SIGTERM and SIGHUP
// included (the signal then ends the process as it would have).
#include <optional>
#include <string>
#include <string_view>

namespace mwk::cli {

// `text` without one trailing "\n" or "\r\n".
std::string withoutLineEnd(std::string text);

// All bytes of `fd` up to its end, without one trailing line end; absent on a read error.
std::optional<std::string> readAll(int fd);

// From `fd`: at a terminal, writes `prompt` to `promptFd`, reads one line with echo off and
// ends the prompt line; otherwise readAll. Absent on a read error.
std::optional<std::string> readSecret(int fd, int promptFd, std::string_view prompt);

}  // namespace mwk::cli
