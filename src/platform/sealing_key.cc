#include "platform/sealing_key.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/trusted_paths.h"

namespace mwk::platform {
namespace {

std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void closeDescriptor(int fd) {
  while (close(fd) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Makes a name made or changed in the directory above `path` durable.
bool syncParentDirectory(const std::string& path) {
  const int directory = open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  const bool synced = fsync(directory) == 0;
  closeDescriptor(directory);
  return synced;
}

KeyRead readKeyFile(const std::string& path, unsigned char* key) {
  const OwnFile opened = openOwnFile(path, O_RDONLY, 0, {.rootMayOwn = true, .oneName = false});
  const int fd = opened.fd;
  if (fd < 0) {
    return opened.error == ENOENT ? KeyRead::kMissing : KeyRead::kUnusable;
  }
  unsigned char buffer[kKeySize + 1];
  std::size_t size = 0;
  bool failed = false;
  while (size < sizeof buffer) {
    const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  closeDescriptor(fd);
  const bool usable = !failed && size == kKeySize;
  if (usable) std::memcpy(key, buffer, kKeySize);
  sodium_memzero(buffer, sizeof buffer);
  return usable ? KeyRead::kRead : KeyRead::kUnusable;
}

// Writes `key` to a new file at `path`, never replacing one: the bytes go to a temporary file
// (mode 0600, synced) that is then linked to `path`, so that the name never shows a partial
// key; the new name is made durable. 0, or the errno of the failure (EEXIST: `path` exists).
int writeKeyFile(const std::string& path, const unsigned char* key) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  const bool written =
      fchmod(fd, 0600) == 0 &&
      writeAll(fd, std::string_view(reinterpret_cast<const char*>(key), kKeySize)) &&
      fsync(fd) == 0;
  int error = written ? 0 : errno;
  closeDescriptor(fd);
  if (written && link(temporary.c_str(), path.c_str()) != 0) error = errno;
  unlink(temporary.c_str());
  // Make the new name durable: losing the key loses every stored value.
  if (error == 0) syncParentDirectory(path);
  return error;
}

// Makes the key file from fresh random bytes, exclusively. When another process won the race,
// its key is read instead.
bool createKeyFile(const std::string& path, RandomSource& random, unsigned char* key) {
  unsigned char fresh[kKeySize];
  const int error = random.fill(fresh, sizeof fresh) ? writeKeyFile(path, fresh) : EIO;
  if (error == 0) std::memcpy(key, fresh, kKeySize);
  sodium_memzero(fresh, sizeof fresh);
  return error == 0 || (error == EEXIST && readKeyFile(path, key) == KeyRead::kRead);
}

}  // namespace mwk::platform
