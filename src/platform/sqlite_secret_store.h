#pragma once
// SqliteSecretStore: the secret store as one SQLite file, every value sealed with
// XChaCha20-Poly1305 (libsodium). Row format: version byte 0x01, 24-byte nonce, ciphertext
// with tag; associated data: service, NUL, account. Also the operator's maintenance of that
// file: a backup, an inspection, a change of key.
// Thread-safety: safe for concurrent use; each calling thread reads and writes through a
// connection of its own, taken without a lock (see ConnectionPool). The database and its -wal
// and -shm files are touched only through SQLite, so that other processes may use them at the
// same time.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/random_source.h"
#include "platform/secret_store.h"
#include "platform/secret_store_location.h"

namespace mwk::platform {

// What SqliteSecretStore::inspect found.
struct SecretStoreInspection {
  std::optional<std::string> failure;  // Set when the database could not be read at all.
  std::vector<std::string> integrity;  // SQLite's integrity check: "ok" alone when sound.
  bool keyRead = false;                // The key could be read.
  struct Item {
    std::string service, account;
    std::optional<std::string> data;  // Absent when the item does not open with the key.
  };
  std::vector<Item> items;  // Every item of every service, by service, then account.
};

// The outcome of a backup or a key change: the number of items it covered, or why it failed
// (one line).
struct SecretStoreMaintenance {
  std::optional<std::string> failure;
  std::size_t items = 0;
};

// The steps of a key change, in the order they are reached.
enum class KeyChangeStep {
  kNewKeyCreated,  // The new key's file exists, still empty.
  kNewKeyWritten,  // The new key is durable in its file; no item has changed.
  kItemsResealed,  // Every item is sealed anew, not yet committed.
  kCommitted,      // Every item opens with the new key only.
  kKeyReplaced,    // The new key file has taken the old one's place.
};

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

  // Maintenance. Each is safe while other processes use the store, and none makes a database
  // that does not exist.

  // A consistent copy of the database into `destination`, a new file (an existing one is
  // refused) with mode 0600: one file without journal, synced. The key is not in it.
  SecretStoreMaintenance backup(const std::string& destination);
  // SQLite's integrity check and every item, opened with the key.
  SecretStoreInspection inspect();
  // Seals every item under a fresh key in one transaction. With `newKey` empty the fresh key
  // replaces the store's own key file: it is made durable at pendingKeyPath() before the
  // transaction and renamed over the key file after it; a store that later finds that file
  // before it reads its key keeps whichever of the two keys opens the items. Otherwise the
  // fresh key goes to `newKey`, a new file with mode 0600, and the key file stays as it is.
  // A crash at any step leaves a store that opens with one of the two keys, each in its file.
  // REQUIRES: the caller holds the store lock exclusively. `reached` sees every step.
  static SecretStoreMaintenance changeKey(
      const SecretStoreLocation& location, RandomSource& random, const std::string& newKey,
      const std::function<void(KeyChangeStep)>& reached = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mwk::platform
