#pragma once
// SqliteSecretStore: the secret store as one SQLite file, every value sealed with
// XChaCha20-Poly1305 (libsodium). Row format: version byte 0x01, 24-byte nonce, ciphertext
// with tag; associated data: service, NUL, account.
// Thread-safety: safe for concurrent use; each call takes a connection from a small pool.
#include <memory>
#include <optional>
#include <string>

#include "platform/random_source.h"
#include "platform/secret_store.h"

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

class SqliteSecretStore final : public SecretStore {
 public:
  // Nothing is opened until first use; `random` makes nonces and a missing key, and must
  // outlive the store.
  SqliteSecretStore(SecretStoreLocation location, RandomSource& random);
  ~SqliteSecretStore() override;

  Accounts copyAccounts(const std::string& service) override;
  Data copyData(const std::string& service, const std::string& account) override;
  int update(const std::string& service, const std::string& account,
             const std::string& data) override;
  int add(const std::string& service, const std::string& account,
          const std::string& data) override;
  int save(const std::string& service, const std::string& account,
           const std::string& data) override;
  int remove(const std::string& service, const std::string& account) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mwk::platform
