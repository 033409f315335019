#pragma once
// Files: the few file operations the service needs, behind one seam. The files it reads and
// appends to are its own: a link, a FIFO, a file of another user or one with a second name is
// refused (platform/trusted_paths.h), with the reason.
// Thread-safety: the real implementation is safe to call from any thread; callers serialise
// access to any one path themselves.
#include <cstdint>
#include <optional>
#include <string>

namespace mwk::platform {

class Files {
 public:
  virtual ~Files() = default;
  // The whole file's bytes; absent when it is missing, unreadable or refused.
  struct ReadResult {
    std::optional<std::string> bytes;
    std::string refusal;  // Why the file was refused ("a symbolic link"); empty otherwise.
  };
  virtual ReadResult readAll(const std::string& path) = 0;
  // Appends `bytes` at the end with one write(2), creating the file with mode 0600 when
  // missing; the file is opened and closed around the write.
  struct AppendResult {
    bool opened = false;                // False when the file could not be opened or made.
    std::optional<std::uint64_t> size;  // The size after the write; absent when unknown.
    std::string refusal;                // Why the file was refused; empty otherwise.
  };
  virtual AppendResult append(const std::string& path, const std::string& bytes) = 0;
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
  AppendResult append(const std::string& path, const std::string& bytes) override;
  bool replace(const std::string& path, const std::string& bytes) override;
  bool createDirectories(const std::string& path, unsigned mode) override;
};

}  // namespace mwk::platform
