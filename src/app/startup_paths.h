#pragma once
// The paths the service is about to use, checked once at start, before it binds a socket or
// opens its store: every directory it keeps files in, the store file and the store's key must
// be its own (see platform/trusted_paths.h). Checks by stat and lstat only; the store file is
// never opened here, so SQLite alone ever holds it open.
// Thread-safety: call on the main thread during start-up.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::app {

// Where the store's sealing key comes from, which decides what a key open to others gets.
enum class KeySource {
  kBesideStore,  // The default file beside the store: made private (0600).
  kNamed,        // MWK_KEYCHAIN_KEY: left as it is, with a warning.
  kCredential,   // A credential handed over by the service manager: left alone.
};

struct StartupPaths {
  std::string guardDirectory;  // Directory parts of the socket paths ("" is the working one).
  std::string controlDirectory;
  std::optional<uid_t> controlOwner;  // --control-owner: may own the control directory too.
  bool guardShared = false;           // --guard-group: the guard needs a directory of its own.
  std::string storePath;
  std::string keyPath;
  KeySource keySource = KeySource::kBesideStore;
};

struct StartupCheck {
  std::optional<std::string> refusal;  // The one line to write before ending with status 1.
  std::vector<std::string> notes;      // Lines to write before going on.
};

// Refuses a directory (the sockets', the store's) or an existing store file that belongs to
// another user (root and the control socket's owner excepted) or that group or others may
// write, and a key file that is not a regular file of the service's user or root. A key file
// that group or others may read is made private or warned about (KeySource). With
// `guardShared`, refuses a guard directory that is also the control socket's or the store's.
StartupCheck checkStartupPaths(const StartupPaths& paths);

// A group given by name or as a decimal id; absent when there is no such group.
std::optional<gid_t> lookupGroup(std::string_view text);

}  // namespace mwk::app
