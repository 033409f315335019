#pragma once
// Files: the few file operations the service needs, behind one seam. The files it reads and
// appends to are its own: a link, a FIFO, a file of another user or one with a second name is
// refused (platform/trusted_paths.h), with the reason.
// Thread-safety: the real implementation is safe to call from any thread; callers serialise
// access to any one path themselves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mwk::platform {

// A file kept open for appending (O_APPEND), bound to the path it was opened at.
// Thread-safety: used by one thread at a time.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  enum class Status {
    kWritten,  // Every byte written.
    kMoved,    // The path no longer names this file as the service's own; nothing written.
    kFailed,   // The write failed; part of the bytes may have landed.
  };
  struct Appended {
    Status status = Status::kFailed;
    std::optional<std::uint64_t> size;  // The size after the write; absent when unknown.
  };
  // Checks that the path still names this file (one lstat(2), which also gives the size), then
  // writes `bytes` at its end with one write(2), finishing a short write.
  virtual Appended append(std::string_view bytes) = 0;
};

class Files {
 public:
  virtual ~Files() = default;
  // The whole file's bytes; absent when it is missing, unreadable or refused.
  struct ReadResult {
    std::optional<std::string> bytes;
    std::string refusal;  // Why the file was refused ("a symbolic link"); empty otherwise.
  };
  virtual ReadResult readAll(const std::string& path) = 0;
  // Opens the file for appending, creating it with mode 0600 when missing.
  struct AppendOpen {
    std::unique_ptr<AppendFile> file;  // Null when it could not be opened or made, or was refused.
    std::string refusal;               // Why the file was refused; empty otherwise.
  };
  virtual AppendOpen openForAppend(const std::string& path) = 0;
  // Replaces the file at `path` with `bytes` atomically (a temporary file in the same
  // directory, then rename), mode 0600. False on any failure; the old file is then untouched.
  virtual bool replace(const std::string& path, const std::string& bytes) = 0;
  // Creates `path` and every missing parent, each made level with exactly `mode` (not narrowed
  // by the umask, and never through a link); true when `path` then exists as a directory.
  virtual bool createDirectories(const std::string& path, unsigned mode) = 0;
};

// POSIX files.
class PosixFiles final : public Files {
 public:
  ReadResult readAll(const std::string& path) override;
  AppendOpen openForAppend(const std::string& path) override;
  bool replace(const std::string& path, const std::string& bytes) override;
  bool createDirectories(const std::string& path, unsigned mode) override;
};

}  // namespace mwk::platform
