/*
 * Turns environment variables into the paths of the database and its key, treating an empty
 * variable like an unset one. The database path is settled first because the default key path is
 * derived from it. Only that default allows a key to be created; a key supplied from outside is
 * expected to exist.
 */
#include "platform/secret_store_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mwk::platform {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string homeDirectory() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are checked. pw_dir points into
  // `buffer`, and the returned string copies it before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string pendingKeyPath(const SecretStoreLocation& location) {
  return location.keyPath + ".new";
}

SecretStoreLocation secretStoreLocationFromEnvironment() {
  SecretStoreLocation location;
  location.databasePath = environment("MWK_KEYCHAIN");
  if (location.databasePath.empty()) {
    std::string dataHome = environment("XDG_DATA_HOME");
    // Relative values are invalid and ignored.
    if (dataHome.empty() || dataHome.front() != '/') dataHome = homeDirectory() + "/.local/share";
    location.databasePath = dataHome + "/moonwicket/keychain.db";
  }
  const std::string keyFile = environment("MWK_KEYCHAIN_KEY");
  const std::string credentials = environment("CREDENTIALS_DIRECTORY");
  // An explicit key path is taken without looking for the file, while the credential counts only
  // when its file exists.
  if (!keyFile.empty()) {
    location.keyPath = keyFile;
    location.createKey = false;
  } else if (!credentials.empty() && fileExists(credentials + "/mwk-keychain-key")) {
    location.keyPath = credentials + "/mwk-keychain-key";
    location.createKey = false;
  } else {
    location.keyPath = location.databasePath + ".key";
    location.createKey = true;
  }
  return location;
}

}  // namespace mwk::platform
