#pragma once
// Store: every persistent record as an item of the secret store under one service name;
// connections under their key id, "cloudflare-token", "tunnel:" + tunnel id.
// Thread-safety: keeps no state of its own; safe to call from any thread, concurrently.
// `secrets` must outlive the Store.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.h"
#include "store/entry.h"

namespace mwk::store {

inline constexpr char kKeychainService[] = "app.moonwicket.connections";

// The one failure of a save: the platform status of the failed call. what() is
// "keychain(" + code + ")".
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(std::int32_t code);
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

class Store {
 public:
  explicit Store(platform::SecretStore& secrets, std::string service = kKeychainService)
      : secrets_(secrets), service_(std::move(service)) {}

  // All accounts, sorted ascending, no duplicates; empty on any failure.
  std::vector<std::string> accounts() const;
  // The bytes under `account`; absent when missing or on any failure.
  std::optional<std::string> loadData(const std::string& account) const;
  // The connection under key id `id`; absent when missing, on failure, or when the bytes are
  // not an Entry.
  std::optional<Entry> load(const std::string& id) const;
  // Stores `data` under `account`, replacing or creating. Throws StoreError.
  void saveData(const std::string& account, const std::string& data) const;
  // Deletes the item under `account`; returns the platform status (0, -25300 or a failure).
  int remove(const std::string& account) const;

  const std::string& service() const { return service_; }

 private:
  platform::SecretStore& secrets_;
  std::string service_;
};

}  // namespace mwk::store
