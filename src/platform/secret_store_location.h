#pragma once
// SecretStoreLocation: where the secret store's database and its sealing key live.
// Thread-safety: stateless; secretStoreLocationFromEnvironment reads the environment, which
// no other thread may change meanwhile.
#include <string>

namespace mwk::platform {

struct SecretStoreLocation {
  std::string databasePath;
  std::string keyPath;  // The file holding the 32-byte sealing key.
  bool createKey = true;  // Create keyPath with fresh random bytes when it is missing.
};

// Where the store lives, from the environment: MWK_KEYCHAIN (else $XDG_DATA_HOME or
// ~/.local/share, then moonwicket/keychain.db); key from MWK_KEYCHAIN_KEY, else
// $CREDENTIALS_DIRECTORY/mwk-keychain-key when that file exists, else the database path + ".key".
SecretStoreLocation secretStoreLocationFromEnvironment();

// The file beside the key file that holds the new key while the key changes: keyPath + ".new".
std::string pendingKeyPath(const SecretStoreLocation& location);

}  // namespace mwk::platform
