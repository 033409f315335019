#include "platform/trusted_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/descriptor.h"

namespace mwk::platform {

using core::Descriptor;
namespace {

constexpr char kNotRegular[] = "not a regular file";

std::string ownedBy(uid_t owner) { return "owned by uid " + std::to_string(owner); }

// The owner and mode rules shared by directories and files; absent when `info` passes.
std::optional<std::string> untrustedOwnerOrMode(const struct stat& info,
                                                std::optional<uid_t> alsoOwner) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0 && info.st_uid != alsoOwner) {
    return ownedBy(info.st_uid);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> untrustedDirectory(const std::string& path,
                                              std::optional<uid_t> alsoOwner) {
  struct stat info;
  // What is not there, or is no directory, is made or fails later with its own error.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return untrustedOwnerOrMode(info, alsoOwner);
}

std::optional<std::string> untrustedFile(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) return "a symbolic link";
  if (!S_ISREG(info.st_mode)) return kNotRegular;
  return untrustedOwnerOrMode(info, std::nullopt);
}

OwnFile openOwnFile(const std::string& path, int flags, mode_t mode, OwnFileRule rule) {
  OwnFile result;
  // Truncated only once the file is known to be ours: never another file through a hard link.
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd =
      ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP) {
      result.refusal = "a symbolic link";
    } else if (errno == ENXIO) {
      // A FIFO that no one reads, a socket or a device without its driver.
      result.refusal = kNotRegular;
    } else {
      result.error = errno;
    }
    return result;
  }
  Descriptor file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    result.error = errno;
    return result;
  }
  if (S_ISDIR(info.st_mode)) {
    result.error = EISDIR;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.refusal = kNotRegular;
  } else if (info.st_uid != ::geteuid() && !(rule.rootMayOwn && info.st_uid == 0)) {
    result.refusal = ownedBy(info.st_uid);
  } else if (rule.oneName && info.st_nlink > 1) {
    result.refusal = "has another name (a hard link)";
  }
  if (!result.refusal.empty()) return result;
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      (truncate && ::ftruncate(fd, 0) != 0)) {
    result.error = errno;
    return result;
  }
  result.fd = fd;
  file.release();
  return result;
}

std::optional<std::string> shareDirectoryWithGroup(const std::string& path, gid_t group) {
  Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::fchown(directory.get(), static_cast<uid_t>(-1), group) != 0 ||
      ::fchmod(directory.get(), 0750) != 0) {
    return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace mwk::platform
