#include "platform/sqlite_secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sealing.h"
#include "platform/sealing_key.h"
#include "platform/sqlite_connection.h"
#include "platform/sqlite_connection_pool.h"
#include "platform/store_lock.h"

namespace mwk::platform {
namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void closeDescriptor(int fd) {
  while (close(fd) != 0 && errno == EINTR) {
  }
}

struct SealedItem {
  std::string service, account, sealed;
};

// Every item, by service and account: kSuccess or the failure code.
int readSealedItems(sqlite3* db, std::vector<SealedItem>& items) {
  std::vector<std::vector<std::string>> rows;
  const int rc =
      queryRows(db, "SELECT service, account, data FROM items ORDER BY service, account", 3, rows);
  for (auto& row : rows) items.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2])});
  return rc;
}

std::string sqliteFailure(int code) { return sqlite3_errstr(code); }

// "<path> exists already" or "<path>: <reason>" for a file that could not be made.
std::string creationFailure(const std::string& path, int error) {
  return error == EEXIST ? path + " exists already" : path + ": " + std::strerror(error);
}

// The reason a maintenance operation cannot start: the database is missing (and must not be
// made by it).
std::optional<std::string> missingStore(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  return "there is no store at " + path;
}

// Copies the database of `source` into the empty file `destination` with SQLite's online
// backup: one read transaction, so the copy is one consistent state while writers go on.
int copyDatabase(sqlite3* source, const std::string& destination, std::size_t& items) {
  sqlite3* opened = nullptr;
  int rc = sqlite3_open_v2(destination.c_str(), &opened,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> copy(opened, sqlite3_close_v2);
  if (rc != SQLITE_OK) return copy ? sqlite3_extended_errcode(copy.get()) : rc;
  sqlite3_extended_result_codes(copy.get(), 1);
  sqlite3_busy_timeout(copy.get(), kBusyTimeoutMs);
  if ((rc = execute(copy.get(), "PRAGMA synchronous=FULL")) != SQLITE_OK) return rc;
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source, "main");
  if (backup == nullptr) return sqlite3_extended_errcode(copy.get());
  for (int attempt = 0;; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt == 250) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return rc;
  if (finished != SQLITE_OK) return sqlite3_extended_errcode(copy.get());
  // The copy took the store's WAL mode along: back to one file without a journal.
  if ((rc = execute(copy.get(), "PRAGMA journal_mode=DELETE")) != SQLITE_OK) return rc;
  std::vector<std::vector<std::string>> count;
  if ((rc = queryRows(copy.get(), "SELECT count(*) FROM items", 1, count)) != kSuccess) return rc;
  items = count.empty() ? 0 : std::stoul(count.front().front());
  return kSuccess;
}

// fsync of the file at `path`, once no SQLite connection of this process holds it.
bool syncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  closeDescriptor(fd);
  return synced;
}

}  // namespace

struct SqliteSecretStore::Impl {
  Impl(SecretStoreLocation where, RandomSource& source)
      : location(std::move(where)), random(source) {}
  ~Impl() {
    if (unsigned char* loaded = key.load()) sodium_free(loaded);
  }

  // The sealing key, read once and then kept in locked memory; made on first need when
  // `create` and the location allows it. Null when it cannot be read or made.
  const unsigned char* sealingKey(bool create) {
    if (const unsigned char* loaded = key.load(std::memory_order_acquire)) return loaded;
    if (!sodiumReady) return nullptr;
    std::lock_guard lock(keyMutex);
    if (const unsigned char* loaded = key.load(std::memory_order_acquire)) return loaded;
    if (location.createKey && fileExists(pendingKeyPath(location))) {
      // Not while a key change is under way: it holds the lock exclusively.
      StoreLock storeLock(location.databasePath);
      if (storeLock.lock(StoreLock::Mode::kShared, /*wait=*/false) == StoreLock::State::kHeld) {
        settleKeyChange();
      }
    }
    auto* fresh = static_cast<unsigned char*>(sodium_malloc(kKeySize));
    if (fresh == nullptr) return nullptr;
    KeyRead read = readKeyFile(location.keyPath, fresh);
    if (read == KeyRead::kMissing && create && location.createKey &&
        createKeyFile(location.keyPath, random, fresh)) {
      read = KeyRead::kRead;
    }
    if (read != KeyRead::kRead) {
      sodium_free(fresh);
      return nullptr;
    }
    sodium_mprotect_readonly(fresh);
    key.store(fresh, std::memory_order_release);
    return fresh;
  }

  // A key change that ended before its new key file took the old one's place left that file
  // behind. The items open with one of the two keys (they change in one transaction), and that
  // key is kept: the new file is renamed over the old one, or removed. Nothing is decided when
  // neither key opens an item. REQUIRES: no key change under way; the key not yet read.
  void settleKeyChange() {
    const std::string pending = pendingKeyPath(location);
    KeyBuffer fresh, current;
    if (fresh.get() == nullptr || current.get() == nullptr) return;
    const KeyRead pendingRead = readKeyFile(pending, fresh.get());
    if (pendingRead == KeyRead::kMissing) return;
    if (pendingRead == KeyRead::kUnusable) {
      // Items are sealed with a new key only once its file is whole and durable.
      unlink(pending.c_str());
      syncParentDirectory(pending);
      return;
    }
    const bool haveCurrent = readKeyFile(location.keyPath, current.get()) == KeyRead::kRead;
    std::vector<SealedItem> items;
    {
      ConnectionPool::Lease lease(pool);
      if (lease.status() != kSuccess || readSealedItems((*lease).db(), items) != kSuccess) return;
    }
    std::optional<bool> keepNew;
    if (items.empty()) keepNew = !haveCurrent;
    for (const SealedItem& item : items) {
      if (haveCurrent && unseal(current.get(), item.service, item.account, item.sealed)) {
        keepNew = false;
        break;
      }
      if (unseal(fresh.get(), item.service, item.account, item.sealed)) {
        keepNew = true;
        break;
      }
    }
    if (!keepNew) return;
    if (*keepNew) {
      rename(pending.c_str(), location.keyPath.c_str());
    } else {
      unlink(pending.c_str());
    }
    syncParentDirectory(pending);
  }

  // The sealed form of `data` for this row, or the status that prevents sealing: the key
  // is missing, or no nonce could be drawn.
  int sealFor(const std::string& service, const std::string& account, const std::string& data,
              std::string& sealed) {
    const unsigned char* sealing = sealingKey(/*create=*/true);
    if (sealing == nullptr) return kKeyUnavailable;
    std::optional<std::string> result = seal(sealing, random, service, account, data);
    if (!result) return kKeyUnavailable;
    sealed = std::move(*result);
    return kSuccess;
  }

  const SecretStoreLocation location;
  RandomSource& random;
  bool sodiumReady = false;  // Set once by the constructor.

  ConnectionPool pool{location.databasePath};

  std::mutex keyMutex;  // Serialises reading or making the key.
  // Serialises this process's writes (and their checkpoints): its writers queue here in turn
  // instead of polling SQLite's lock, which a busy writer can keep from them past the busy
  // timeout on a slow disk. Other processes still meet the busy timeout.
  std::mutex writeMutex;
  // sodium_malloc'd and read-only once set; never changes afterwards.
  std::atomic<unsigned char*> key{nullptr};
};

SqliteSecretStore::SqliteSecretStore(SecretStoreLocation location, RandomSource& random)
    : impl_(std::make_unique<Impl>(std::move(location), random)) {
  // Safe to call more than once and from several threads; without it no key is ever used.
  impl_->sodiumReady = sodium_init() >= 0;
}

SqliteSecretStore::~SqliteSecretStore() = default;

SecretStore::Accounts SqliteSecretStore::copyAccounts(const std::string& service) {
  ConnectionPool::Lease lease(impl_->pool);
  if (lease.status() != kSuccess) return {lease.status(), {}};
  Use use(*lease, (*lease).selectAccounts);
  if (const int rc = use.bind({&service}); rc != SQLITE_OK) return {rc, {}};
  Accounts result;
  int rc;
  while ((rc = use.step()) == SQLITE_ROW) result.accounts.push_back(use.column(0));
  if (rc != SQLITE_DONE) return {rc, {}};
  if (result.accounts.empty()) result.status = kItemNotFound;
  return result;
}

SecretStore::Data SqliteSecretStore::copyData(const std::string& service,
                                              const std::string& account) {
  std::string sealed;
  {
    ConnectionPool::Lease lease(impl_->pool);
    if (lease.status() != kSuccess) return {lease.status(), {}};
    Use use(*lease, (*lease).selectData);
    if (const int rc = use.bind({&service, &account}); rc != SQLITE_OK) return {rc, {}};
    const int rc = use.step();
    if (rc == SQLITE_DONE) return {kItemNotFound, {}};
    if (rc != SQLITE_ROW) return {rc, {}};
    sealed = use.column(0);
  }
  // A value that does not open is indistinguishable from a missing one.
  const unsigned char* key = impl_->sealingKey(/*create=*/false);
  if (key == nullptr) return {kItemNotFound, {}};
  std::optional<std::string> data = unseal(key, service, account, sealed);
  if (!data) return {kItemNotFound, {}};
  return {kSuccess, std::move(*data)};
}

int SqliteSecretStore::update(const std::string& service, const std::string& account,
                              const std::string& data) {
  ConnectionPool::Lease lease(impl_->pool);
  if (lease.status() != kSuccess) return lease.status();
  std::string sealed;
  if (const int rc = impl_->sealFor(service, account, data, sealed); rc != kSuccess) return rc;
  std::lock_guard writing(impl_->writeMutex);
  {
    Use use(*lease, (*lease).updateData);
    if (const int rc = use.bind({&service, &account, &sealed}, 3); rc != SQLITE_OK) return rc;
    if (const int rc = use.run(); rc != kSuccess) return rc;
  }
  if (sqlite3_changes((*lease).db()) == 0) return kItemNotFound;
  checkpoint(*lease);
  return kSuccess;
}

int SqliteSecretStore::add(const std::string& service, const std::string& account,
                           const std::string& data) {
  ConnectionPool::Lease lease(impl_->pool);
  if (lease.status() != kSuccess) return lease.status();
  std::string sealed;
  if (const int rc = impl_->sealFor(service, account, data, sealed); rc != kSuccess) return rc;
  std::lock_guard writing(impl_->writeMutex);
  Use use(*lease, (*lease).insertItem);
  if (const int rc = use.bind({&service, &account, &sealed}, 3); rc != SQLITE_OK) return rc;
  return use.run();
}

int SqliteSecretStore::save(const std::string& service, const std::string& account,
                            const std::string& data) {
  ConnectionPool::Lease lease(impl_->pool);
  if (lease.status() != kSuccess) return lease.status();
  Connection& connection = *lease;
  std::string sealed;
  if (const int rc = impl_->sealFor(service, account, data, sealed); rc != kSuccess) return rc;
  std::lock_guard writing(impl_->writeMutex);
  if (const int rc = Use(connection, connection.begin).run(); rc != kSuccess) return rc;
  bool replaced = false;
  int rc = kSuccess;
  {
    Use use(connection, connection.updateData);
    rc = use.bind({&service, &account, &sealed}, 3);
    if (rc == SQLITE_OK) rc = use.run();
    replaced = rc == kSuccess && sqlite3_changes(connection.db()) > 0;
  }
  if (rc == kSuccess && !replaced) {
    Use use(connection, connection.insertItem);
    rc = use.bind({&service, &account, &sealed}, 3);
    if (rc == SQLITE_OK) rc = use.run();
  }
  if (rc == kSuccess) rc = Use(connection, connection.commit).run();
  if (rc != kSuccess) {
    // Rolls back unless SQLite already ended the transaction because of the failure.
    if (!sqlite3_get_autocommit(connection.db())) Use(connection, connection.rollback).run();
    return rc;
  }
  if (replaced) checkpoint(connection);
  return kSuccess;
}

int SqliteSecretStore::remove(const std::string& service, const std::string& account) {
  ConnectionPool::Lease lease(impl_->pool);
  if (lease.status() != kSuccess) return lease.status();
  std::lock_guard writing(impl_->writeMutex);
  {
    Use use(*lease, (*lease).deleteItem);
    if (const int rc = use.bind({&service, &account}); rc != SQLITE_OK) return rc;
    if (const int rc = use.run(); rc != kSuccess) return rc;
  }
  if (sqlite3_changes((*lease).db()) == 0) return kItemNotFound;
  checkpoint(*lease);
  return kSuccess;
}

SecretStoreMaintenance SqliteSecretStore::backup(const std::string& destination) {
  SecretStoreMaintenance result;
  if ((result.failure = missingStore(impl_->location.databasePath))) return result;
  ConnectionPool::Lease lease(impl_->pool);
  if (lease.status() != kSuccess) {
    result.failure = sqliteFailure(lease.status());
    return result;
  }
  // Made here, exclusively and private, before SQLite opens it: no connection can hold this
  // new file yet, so closing the descriptor drops no lock.
  const int fd =
      open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    result.failure = creationFailure(destination, errno);
    return result;
  }
  closeDescriptor(fd);
  const int rc = copyDatabase((*lease).db(), destination, result.items);
  if (rc != kSuccess || !syncFile(destination) || !syncParentDirectory(destination)) {
    result.failure = rc != kSuccess ? sqliteFailure(rc) : destination + ": " + std::strerror(errno);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      unlink((destination + suffix).c_str());
    }
  }
  return result;
}

SecretStoreInspection SqliteSecretStore::inspect() {
  SecretStoreInspection result;
  if ((result.failure = missingStore(impl_->location.databasePath))) return result;
  const unsigned char* key = impl_->sealingKey(/*create=*/false);
  result.keyRead = key != nullptr;
  std::vector<SealedItem> items;
  {
    ConnectionPool::Lease lease(impl_->pool);
    int rc = lease.status();
    std::vector<std::vector<std::string>> verdict;
    if (rc == kSuccess) rc = queryRows((*lease).db(), "PRAGMA integrity_check", 1, verdict);
    // A row may hold several lines.
    for (const auto& row : verdict) {
      for (std::size_t from = 0, end; from <= row.front().size(); from = end + 1) {
        end = std::min(row.front().find('\n', from), row.front().size());
        result.integrity.push_back(row.front().substr(from, end - from));
      }
    }
    if (rc == kSuccess) rc = readSealedItems((*lease).db(), items);
    if (rc != kSuccess) {
      result.failure = sqliteFailure(rc);
      return result;
    }
  }
  for (SealedItem& item : items) {
    std::optional<std::string> data;
    if (key != nullptr) data = unseal(key, item.service, item.account, item.sealed);
    result.items.push_back({std::move(item.service), std::move(item.account), std::move(data)});
  }
  return result;
}

SecretStoreMaintenance SqliteSecretStore::changeKey(
    const SecretStoreLocation& location, RandomSource& random, const std::string& newKey,
    const std::function<void(KeyChangeStep)>& reached) {
  SecretStoreMaintenance result;
  const auto fail = [&result](std::string text) {
    result.failure = std::move(text);
    return result;
  };
  const auto step = [&reached](KeyChangeStep reachedStep) {
    if (reached) reached(reachedStep);
  };
  if (auto missing = missingStore(location.databasePath)) return fail(*missing);
  SqliteSecretStore store(location, random);
  Impl& impl = *store.impl_;
  if (location.createKey) impl.settleKeyChange();
  const unsigned char* current = impl.sealingKey(/*create=*/false);
  if (current == nullptr) return fail("the key in " + location.keyPath + " cannot be read");
  KeyBuffer fresh;
  if (fresh.get() == nullptr || !random.fill(fresh.get(), kKeySize)) {
    return fail("no new key could be made");
  }

  ConnectionPool::Lease lease(impl.pool);
  if (lease.status() != kSuccess) {
    return fail(sqliteFailure(lease.status()));
  }
  Connection& connection = *lease;
  if (const int rc = Use(connection, connection.begin).run(); rc != kSuccess) {
    return fail(sqliteFailure(rc));
  }
  // Ends the transaction unless it was committed; removes the new key file once written.
  std::string written;
  const auto undo = [&](std::string text) {
    if (!sqlite3_get_autocommit(connection.db())) Use(connection, connection.rollback).run();
    if (!written.empty() && unlink(written.c_str()) == 0) syncParentDirectory(written);
    return fail(std::move(text));
  };

  std::vector<SealedItem> items;
  if (const int rc = readSealedItems(connection.db(), items); rc != kSuccess) {
    return undo(sqliteFailure(rc));
  }
  std::vector<std::string> plaintexts;
  std::size_t unopened = 0;
  for (const SealedItem& item : items) {
    std::optional<std::string> data = unseal(current, item.service, item.account, item.sealed);
    unopened += data ? 0 : 1;
    plaintexts.push_back(data.value_or(""));
  }
  if (unopened > 0) {
    return undo(std::to_string(unopened) + " of " + std::to_string(items.size()) +
                " items do not open with the current key");
  }

  const std::string target = newKey.empty() ? pendingKeyPath(location) : newKey;
  if (const int error = writeKeyFile(target, fresh.get()); error != 0) {
    return undo(creationFailure(target, error));
  }
  written = target;
  step(KeyChangeStep::kNewKeyWritten);

  for (std::size_t i = 0; i < items.size(); ++i) {
    const SealedItem& item = items[i];
    std::optional<std::string> sealed =
        seal(fresh.get(), random, item.service, item.account, plaintexts[i]);
    sodium_memzero(plaintexts[i].data(), plaintexts[i].size());
    if (!sealed) return undo("no nonce could be drawn");
    Use use(connection, connection.updateData);
    int rc = use.bind({&item.service, &item.account, &*sealed}, 3);
    if (rc == SQLITE_OK) rc = use.run();
    if (rc != kSuccess) return undo(sqliteFailure(rc));
  }
  step(KeyChangeStep::kItemsResealed);
  if (const int rc = Use(connection, connection.commit).run(); rc != kSuccess) {
    return undo(sqliteFailure(rc));
  }
  step(KeyChangeStep::kCommitted);
  result.items = items.size();

  if (newKey.empty()) {
    if (rename(target.c_str(), location.keyPath.c_str()) != 0) {
      return fail("the items are sealed with the new key in " + target +
                  ", which could not take the place of " + location.keyPath + ": " +
                  std::strerror(errno));
    }
    syncParentDirectory(location.keyPath);
    step(KeyChangeStep::kKeyReplaced);
  }
  // The items sealed with the old key leave the WAL.
  checkpoint(connection);
  return result;
}

}  // namespace mwk::platform
