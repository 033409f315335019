#pragma once
// Trusted paths: what keeps the service from using a file or directory that someone else made.
// A directory that holds its sockets or its store must belong to its own user or root and be
// writable by no one else; a file it keeps as its own is opened without following a symbolic
// link or waiting on a FIFO, and must be a regular file of its own user with no other name.
// Refusals are short reasons ("owned by uid 1000"); callers put the path in front.
// Thread-safety: stateless; safe on any thread.
#include <sys/types.h>

#include <optional>
#include <string>

namespace mwk::platform {

// Why the directory at `path` (links followed) may not hold the service's files: "owned by uid
// N" (neither this process's user, root nor `alsoOwner`) or "writable by group or others"
// (sticky or not). Absent when it may, and when there is nothing at `path`.
std::optional<std::string> untrustedDirectory(const std::string& path,
                                              std::optional<uid_t> alsoOwner = std::nullopt);

// The same for an existing file that the service will hand to a library (links not followed):
// also "not a regular file". Absent when there is nothing at `path`.
std::optional<std::string> untrustedFile(const std::string& path);

// What a file must be to be opened as the service's own.
struct OwnFileRule {
  bool rootMayOwn = false;  // Root's files pass too (a key handed over by the system).
  bool oneName = true;      // A file with a second name (a hard link) is refused.
};

// A file opened as the service's own: `flags` as for open(2), with O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC added; O_NONBLOCK is taken off again once the file is known to be regular.
struct OwnFile {
  int fd = -1;          // The open descriptor, for the caller to close; -1 otherwise.
  int error = 0;        // errno when it could not be opened (ENOENT when missing, EISDIR).
  std::string refusal;  // Set (and `error` 0) when something other than the service's own
                        // file is there.
};
OwnFile openOwnFile(const std::string& path, int flags, mode_t mode = 0600, OwnFileRule rule = {});

// Gives the directory at `path` to `group` with mode 0750 (owner all, group read and search).
// The error text ("Operation not permitted") when that fails; absent when done.
std::optional<std::string> shareDirectoryWithGroup(const std::string& path, gid_t group);

}  // namespace mwk::platform
