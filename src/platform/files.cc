#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "platform/descriptor.h"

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

}  // namespace

std::optional<std::string> PosixFiles::readAll(const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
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
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

Files::AppendResult PosixFiles::append(const std::string& path, const std::string& bytes) {
  AppendResult result;
  Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file.valid()) return result;
  result.opened = true;
  // A failed write is not reported: the size below still tells the caller where the file is.
  writeAll(file.get(), bytes);
  struct stat info;
  if (::fstat(file.get(), &info) == 0 && info.st_size >= 0) {
    result.size = static_cast<std::uint64_t>(info.st_size);
  }
  return result;
}

bool PosixFiles::replace(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".tmp-XXXXXX";
  // mkostemp creates with O_EXCL and mode 0600 under a name no one else holds.
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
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
      // mkdir narrows the mode by the umask; a made level gets exactly `mode`.
      ::chmod(level.c_str(), static_cast<mode_t>(mode));
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return isDirectory(path);
}

}  // namespace mwk::platform
