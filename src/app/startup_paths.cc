/*
 * Decides at start-up whether the service may use its directories, store file and key, and turns a
 * group argument into an id. The checks run in a fixed order and the first failure becomes the
 * refusal, so later ones are not reached. The key comes last because its check may change the
 * file's mode, which should happen only once everything else has passed. Nothing here prints or
 * exits: the caller writes the notes and acts on the refusal.
 */
#include "app/startup_paths.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/descriptor.h"
#include "core/paths.h"
#include "platform/trusted_paths.h"

namespace mwk::app {
namespace {

std::string refusing(const std::string& path, const std::string& reason) {
  return "refusing " + path + ": " + reason;
}

// Device and inode together name a directory however its path is spelled, and stat follows links,
// so two routes to one directory compare equal. Absent when stat fails.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& directory) {
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0) return std::nullopt;
  return std::make_pair(info.st_dev, info.st_ino);
}

// Keeps the permission, set-id and sticky bits and drops the file type: 0100640 gives "0640".
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The key file's own checks; a missing key is made on first save, an unreadable one fails
// every save later with its own status.
void checkKey(const StartupPaths& paths, StartupCheck& check) {
  const platform::OwnFile key =
      platform::openOwnFile(paths.keyPath, O_RDONLY, 0, {.rootMayOwn = true, .oneName = false});
  if (!key.refusal.empty()) {
    check.refusal = refusing(paths.keyPath, key.refusal);
    return;
  }
  if (key.fd < 0) return;
  core::Descriptor file(key.fd);
  struct stat info;
  if (::fstat(file.get(), &info) != 0 || (info.st_mode & 077) == 0) return;
  const std::string mode = octal(info.st_mode);
  switch (paths.keySource) {
    case KeySource::kBesideStore:
      // Works on the open descriptor, so the file changed is the one just checked even if the path
      // has since been replaced.
      if (::fchmod(file.get(), 0600) == 0) {
        check.notes.push_back("made " + paths.keyPath + " private (mode 0600, was " + mode + ")");
        return;
      }
      // The mode could not be changed, so the key is still open to others and gets the warning
      // instead.
      [[fallthrough]];
    case KeySource::kNamed:
      check.notes.push_back("warning: key file " + paths.keyPath +
                            " is open to group or others (mode " + mode + ")");
      return;
    case KeySource::kCredential:
      return;
  }
}

}  // namespace

StartupCheck checkStartupPaths(const StartupPaths& paths) {
  StartupCheck check;
  const std::string guard = core::orWorkingDirectory(paths.guardDirectory);
  const std::string control = core::orWorkingDirectory(paths.controlDirectory);
  const std::string store = core::containingDirectory(paths.storePath);
  const std::pair<std::string, std::optional<uid_t>> kDirectories[] = {
      {guard, std::nullopt}, {control, paths.controlOwner}, {store, std::nullopt}};
  for (const auto& [directory, alsoOwner] : kDirectories) {
    if (auto reason = platform::untrustedDirectory(directory, alsoOwner)) {
      check.refusal = refusing(directory, *reason);
      return check;
    }
  }
  if (auto reason = platform::untrustedFile(paths.storePath)) {
    check.refusal = refusing(paths.storePath, *reason);
    return check;
  }
  if (paths.guardShared) {
    const auto guardIdentity = identity(guard);
    for (const std::string& other : {control, store, core::containingDirectory(paths.keyPath)}) {
      // The first test matters: two absent identities compare equal, which would refuse
      // directories that merely could not be examined.
      if (guardIdentity && guardIdentity == identity(other)) {
        check.refusal =
            "--guard-group needs a directory of its own for the guard socket, apart from the "
            "control socket and the store";
        return check;
      }
    }
  }
  checkKey(paths, check);
  return check;
}

std::optional<gid_t> lookupGroup(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    // 4294967295 has ten digits, so longer text is refused before stoull could overflow and throw.
    // Leading zeros count towards the length.
    if (text.size() > 10) return std::nullopt;
    const unsigned long long id = std::stoull(std::string(text));
    // chown takes the id -1 to mean "leave the group alone", so 4294967295 cannot stand for a real
    // group.
    if (id >= static_cast<gid_t>(-1)) return std::nullopt;
    return static_cast<gid_t>(id);
  }
  const std::string name(text);
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 1 MiB, which is tried
  // once before giving up; `found` then stays null and the group counts as unknown.
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

}  // namespace mwk::app
