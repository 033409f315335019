/*
 * Runs secretStoreLocationFromEnvironment over a table of environments and compares all three
 * fields of the result. Each case sets or unsets the five variables the function reads, through a
 * ScopedEnvironment that puts the old values back, so neither the machine's settings nor an
 * earlier case can affect the outcome.
 */
#include "platform/secret_store_location.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace mwk::platform {
namespace {

using testing::writeFile;

// Changes environment variables and restores them when it goes. The environment belongs to the
// whole process, so no other thread may use it meanwhile.
class ScopedEnvironment {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    // Only the first change of a name saves its value; a second set would otherwise record the
    // test's own value as the one to restore.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional marks a variable that was not set, so that it is unset again rather than
  // left as an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SecretStoreLocationTest, ComesFromTheEnvironment) {
  testing::TempDir credentials;
  writeFile(credentials.file("mwk-keychain-key"), std::string(32, 'k'));
  testing::TempDir emptyCredentials;
  const std::string withKey = credentials.path();
  const std::string withoutKey = emptyCredentials.path();
  using Env = std::optional<std::string>;
  struct Case {
    const char* name;
    // An empty optional unsets the variable. The "explicit key" case also has a usable credential,
    // which shows that MWK_KEYCHAIN_KEY wins, and its /keys/k is never created here.
    Env keychain, dataHome, home, keyFile, credentialsDirectory;
    std::string databasePath, keyPath;
    bool createKey;
  };
  const Case kCases[] = {
      {"home only",
       {},
       {},
       "/h",
       {},
       {},
       "/h/.local/share/moonwicket/keychain.db",
       "/h/.local/share/moonwicket/keychain.db.key",
       true},
      {"data home",
       {},
       "/d",
       "/h",
       {},
       {},
       "/d/moonwicket/keychain.db",
       "/d/moonwicket/keychain.db.key",
       true},
      {"relative data home is ignored",
       {},
       "d",
       "/h",
       {},
       {},
       "/h/.local/share/moonwicket/keychain.db",
       "/h/.local/share/moonwicket/keychain.db.key",
       true},
      {"explicit keychain", "/k/kc.db", "/d", "/h", {}, {}, "/k/kc.db", "/k/kc.db.key", true},
      {"explicit key", "/k/kc.db", {}, "/h", "/keys/k", withKey, "/k/kc.db", "/keys/k", false},
      {"credential present",
       "/k/kc.db",
       {},
       "/h",
       {},
       withKey,
       "/k/kc.db",
       withKey + "/mwk-keychain-key",
       false},
      {"credential absent", "/k/kc.db", {}, "/h", {}, withoutKey, "/k/kc.db", "/k/kc.db.key", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so its destructor restores the environment before the next case.
    ScopedEnvironment environment;
    environment.set("MWK_KEYCHAIN", c.keychain);
    environment.set("XDG_DATA_HOME", c.dataHome);
    environment.set("HOME", c.home);
    environment.set("MWK_KEYCHAIN_KEY", c.keyFile);
    environment.set("CREDENTIALS_DIRECTORY", c.credentialsDirectory);
    const SecretStoreLocation location = secretStoreLocationFromEnvironment();
    EXPECT_EQ(location.databasePath, c.databasePath);
    EXPECT_EQ(location.keyPath, c.keyPath);
    EXPECT_EQ(location.createKey, c.createKey);
  }
}

}  // namespace
}  // namespace mwk::platform
