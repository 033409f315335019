#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/trusted_paths.h"

namespace mwk::platform {
namespace {

// The directory part of `path`: "." for a bare name, "/" for a name in the root.
std::string directoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(std::string path, int fd, const struct stat& info)
      : path_(std::move(path)), file_(fd), device_(info.st_dev), inode_(info.st_ino),
        owner_(info.st_uid) {}

  Appended append(std::string_view bytes) override {
    struct stat info;
    // Still this file, still the service's own: a rename over it, a removal, a link put in its
    // place or a second name all show here.
    if (::lstat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_ ||
        !S_ISREG(info.st_mode) || info.st_uid != owner_ || info.st_nlink != 1) {
      return {Status::kMoved, std::nullopt};
    }
    if (!writeAll(file_.get(), bytes)) return {Status::kFailed, std::nullopt};
    std::optional<std::uint64_t> size;
    if (info.st_size >= 0) size = static_cast<std::uint64_t>(info.st_size) + bytes.size();
    return {Status::kWritten, size};
  }

 private:
  const std::string path_;
  Descriptor file_;
  const dev_t device_;
  const ino_t inode_;
  const uid_t owner_;
};

}  // namespace

Files::ReadResult PosixFiles::readAll(const std::string& path) {
  OwnFile opened = openOwnFile(path, O_RDONLY);
  if (opened.fd < 0) return {std::nullopt, std::move(opened.refusal)};
  Descriptor file(opened.fd);
  std::string bytes;
  struct stat info;
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return {std::move(bytes), {}};
}

Files::AppendOpen PosixFiles::openForAppend(const std::string& path) {
  AppendOpen result;
  OwnFile opened = openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  result.refusal = std::move(opened.refusal);
  Descriptor file(opened.fd);
  struct stat info;
  if (file.valid() && ::fstat(file.get(), &info) == 0) {
    result.file = std::make_unique<PosixAppendFile>(path, file.release(), info);
  }
  return result;
}

bool PosixFiles::replace(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".tmp-XXXXXX";
  // mkostemp creates with O_EXCL and mode 0600 under a name no one else holds (never through a
  // link, never a FIFO).
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return false;
  bool written =
      ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
  bool closed = file.close();
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Makes the rename itself durable; the replacement has happened whatever this returns.
  Descriptor directory(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
  return true;
}

bool PosixFiles::createDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // Every prefix that ends before a slash, then the whole path.
  std::vector<std::string> levels;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] != '/') levels.push_back(path.substr(0, slash));
  }
  if (path.back() != '/') levels.push_back(path);
  for (const std::string& level : levels) {
    if (::mkdir(level.c_str(), static_cast<mode_t>(mode)) == 0) {
      // mkdir narrows the mode by the umask; a made level gets exactly `mode`, through a
      // descriptor, so that a link put in its place meanwhile is not followed.
      Descriptor made(::open(level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.valid()) ::fchmod(made.get(), static_cast<mode_t>(mode));
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return isDirectory(path);
}

}  // namespace mwk::platform
