#include "platform/sqlite_secret_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "core/paths.h"
#include "platform/environment.h"
#include "platform/store_lock.h"
#include "platform/trusted_paths.h"

namespace mwk::platform {
namespace {

constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kSealOverhead = 1 + kNonceSize + kTagSize;
constexpr int kBusyTimeoutMs = 5000;
// Idle connections kept for reuse; more concurrent callers get connections of their own,
// closed again when they are done.
constexpr std::size_t kMaxIdleConnections = 8;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS items (service TEXT NOT NULL, account TEXT NOT NULL, data BLOB "
    "NOT NULL, PRIMARY KEY (service, account))";

std::string environment(const char* name) { return processEnvironment(name).value_or(""); }

std::string homeDirectory() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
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

// Creates every missing directory above the file `path`, mode 0700; true when the parent is
// a directory afterwards. Existing directories keep their mode.
bool createParentDirectories(const std::string& path) {
  const std::string directory = core::containingDirectory(path);
  for (std::size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
    const std::string prefix = directory.substr(0, end);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
  }
  struct stat st {};
  return stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void closeDescriptor(int fd) {
  while (close(fd) != 0 && errno == EINTR) {
  }
}

// Makes a name made or changed in the directory above `path` durable.
bool syncParentDirectory(const std::string& path) {
  const int directory =
      open(core::containingDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  const bool synced = fsync(directory) == 0;
  closeDescriptor(directory);
  return synced;
}

enum class KeyRead { kRead, kMissing, kUnusable };

// Reads the sealing key into `key`; the file must hold exactly kKeySize bytes, and be a
// regular file of this user or root, never reached through a link (a FIFO is not waited on).
KeyRead readKeyFile(const std::string& path, unsigned char* key) {
  const OwnFile opened = openOwnFile(path, O_RDONLY, 0, {.rootMayOwn = true, .oneName = false});
  const int fd = opened.fd;
  if (fd < 0) {
    return opened.error == ENOENT ? KeyRead::kMissing : KeyRead::kUnusable;
  }
  unsigned char buffer[kKeySize + 1];
  std::size_t size = 0;
  bool failed = false;
  while (size < sizeof buffer) {
    const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  closeDescriptor(fd);
  const bool usable = !failed && size == kKeySize;
  if (usable) std::memcpy(key, buffer, kKeySize);
  sodium_memzero(buffer, sizeof buffer);
  return usable ? KeyRead::kRead : KeyRead::kUnusable;
}

// Writes `key` to a new file at `path`, never replacing one: the bytes go to a temporary file
// (mode 0600, synced) that is then linked to `path`, so that the name never shows a partial
// key; the new name is made durable. 0, or the errno of the failure (EEXIST: `path` exists).
int writeKeyFile(const std::string& path, const unsigned char* key) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  const bool written =
      fchmod(fd, 0600) == 0 &&
      core::writeAll(fd, std::string_view(reinterpret_cast<const char*>(key), kKeySize)) &&
      fsync(fd) == 0;
  int error = written ? 0 : errno;
  closeDescriptor(fd);
  if (written && link(temporary.c_str(), path.c_str()) != 0) error = errno;
  unlink(temporary.c_str());
  // Make the new name durable: losing the key loses every stored value.
  if (error == 0) syncParentDirectory(path);
  return error;
}

// Makes the key file from fresh random bytes, exclusively. When another process won the race,
// its key is read instead.
bool createKeyFile(const std::string& path, RandomSource& random, unsigned char* key) {
  unsigned char fresh[kKeySize];
  const int error = random.fill(fresh, sizeof fresh) ? writeKeyFile(path, fresh) : EIO;
  if (error == 0) std::memcpy(key, fresh, kKeySize);
  sodium_memzero(fresh, sizeof fresh);
  return error == 0 || (error == EEXIST && readKeyFile(path, key) == KeyRead::kRead);
}

// Key bytes in locked memory, wiped and freed when they go. get() is null when no memory could
// be had.
class KeyBuffer {
 public:
  KeyBuffer() : bytes_(static_cast<unsigned char*>(sodium_malloc(kKeySize))) {}
  ~KeyBuffer() {
    if (bytes_ != nullptr) sodium_free(bytes_);
  }
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  unsigned char* get() const { return bytes_; }

 private:
  unsigned char* bytes_;
};

// Associated data binding a sealed value to its row: service, NUL, account.
std::string associatedData(const std::string& service, const std::string& account) {
  std::string data = service;
  data.push_back('\0');
  data += account;
  return data;
}

// Version byte, nonce, ciphertext with tag; absent when no nonce could be drawn.
std::optional<std::string> seal(const unsigned char* key, RandomSource& random,
                                const std::string& service, const std::string& account,
                                const std::string& plaintext) {
  std::string sealed(kSealOverhead + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  out[0] = kVersion;
  if (!random.fill(out + 1, kNonceSize)) return std::nullopt;
  const std::string ad = associatedData(service, account);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + 1 + kNonceSize, &sealedSize, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      out + 1, key);
  return sealed;
}

// The plaintext of a sealed value; absent when it does not open under this key and row.
std::optional<std::string> unseal(const unsigned char* key, const std::string& service,
                                  const std::string& account, const std::string& sealed) {
  if (sealed.size() < kSealOverhead || static_cast<unsigned char>(sealed[0]) != kVersion) {
    return std::nullopt;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plaintext(sealed.size() - kSealOverhead, '\0');
  const std::string ad = associatedData(service, account);
  unsigned long long plaintextSize = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plaintext.data()), &plaintextSize, nullptr,
          in + 1 + kNonceSize, sealed.size() - 1 - kNonceSize,
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), in + 1, key) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

// One SQLite connection with its prepared statements. Used by one thread at a time.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  // Prepares `sql` once for the life of the connection.
  int prepare(const char* sql, sqlite3_stmt** statement) {
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
    if (rc != SQLITE_OK) return sqlite3_extended_errcode(db_);
    statements_.push_back(*statement);
    return SQLITE_OK;
  }

  sqlite3_stmt* selectData = nullptr;
  sqlite3_stmt* selectAccounts = nullptr;
  sqlite3_stmt* updateData = nullptr;
  sqlite3_stmt* insertItem = nullptr;
  sqlite3_stmt* deleteItem = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;

 private:
  sqlite3* db_;
  std::vector<sqlite3_stmt*> statements_;
};

// One use of a cached statement: binds, steps, and resets it (releasing its locks and bound
// pointers) when it goes.
class Use {
 public:
  Use(Connection& connection, sqlite3_stmt* statement)
      : db_(connection.db()), statement_(statement) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Binds the strings in order as text, except a blob at `blobIndex` (1-based; 0 for none).
  // The strings must outlive the Use. Returns SQLITE_OK or the failure code.
  int bind(std::initializer_list<const std::string*> values, int blobIndex = 0) {
    int index = 1;
    for (const std::string* value : values) {
      const int rc =
          index == blobIndex
              ? sqlite3_bind_blob64(statement_, index, value->data(), value->size(), SQLITE_STATIC)
              : sqlite3_bind_text64(statement_, index, value->data(), value->size(), SQLITE_STATIC,
                                    SQLITE_UTF8);
      if (rc != SQLITE_OK) return rc;
      ++index;
    }
    return SQLITE_OK;
  }
  // SQLITE_ROW, SQLITE_DONE, or the extended code of the failure.
  int step() {
    const int rc = sqlite3_step(statement_);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? rc : sqlite3_extended_errcode(db_);
  }
  // Runs a statement that returns no rows: kSuccess or the failure code.
  int run() {
    const int rc = step();
    return rc == SQLITE_DONE ? kSuccess : rc;
  }
  std::string column(int index) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, index));
    const int size = sqlite3_column_bytes(statement_, index);
    return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

// Runs `sql` (which may return rows, such as a pragma) on `db`.
int execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite3_extended_errcode(db);
  }
  return SQLITE_OK;
}

// Refuses a database path that is a symbolic link or anything but a regular file, and keeps
// the file private: SQLite gives the -wal and -shm files the database's mode. A missing file
// is fine. Looks at the path only: a descriptor of the file opened and closed here would drop
// every POSIX lock that this process's SQLite connections hold on it, and with them the sign
// to other processes that the database is in use.
int checkDatabaseFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? kSuccess : SQLITE_CANTOPEN;
  if (S_ISLNK(st.st_mode)) return SQLITE_CANTOPEN_SYMLINK;
  if (!S_ISREG(st.st_mode)) return SQLITE_CANTOPEN;
  if ((st.st_mode & 077) != 0) chmod(path.c_str(), 0600);
  return kSuccess;
}

// Opens the database (never through a symbolic link, creating it when missing) in WAL mode,
// makes the table and prepares the statements. Returns kSuccess or the failure code.
int openConnection(const std::string& path, std::unique_ptr<Connection>& out) {
  // Memory statistics take a process-wide mutex on every allocation: guard reads on several
  // threads would queue on it. Must be set before SQLite initialises.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  if (!createParentDirectories(path)) return SQLITE_CANTOPEN;
  int rc = checkDatabaseFile(path);
  if (rc != kSuccess) return rc;

  sqlite3* db = nullptr;
  rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    if (db != nullptr) rc = sqlite3_extended_errcode(db);
    sqlite3_close_v2(db);
    return rc;
  }
  // Again, now that SQLite may have made the file, and before the first read makes the -wal
  // and -shm files.
  if ((rc = checkDatabaseFile(path)) != kSuccess) {
    sqlite3_close_v2(db);
    return rc;
  }
  auto connection = std::make_unique<Connection>(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA secure_delete=ON", kSchema}) {
    if ((rc = execute(db, sql)) != SQLITE_OK) return rc;
  }
  Connection& c = *connection;
  const std::pair<const char*, sqlite3_stmt**> statements[] = {
      {"SELECT data FROM items WHERE service = ?1 AND account = ?2", &c.selectData},
      {"SELECT account FROM items WHERE service = ?1 ORDER BY account", &c.selectAccounts},
      {"UPDATE items SET data = ?3 WHERE service = ?1 AND account = ?2", &c.updateData},
      {"INSERT INTO items (service, account, data) VALUES (?1, ?2, ?3)", &c.insertItem},
      {"DELETE FROM items WHERE service = ?1 AND account = ?2", &c.deleteItem},
      {"BEGIN IMMEDIATE", &c.begin},
      {"COMMIT", &c.commit},
      {"ROLLBACK", &c.rollback},
  };
  for (const auto& [sql, statement] : statements) {
    if ((rc = c.prepare(sql, statement)) != SQLITE_OK) return rc;
  }
  out = std::move(connection);
  return kSuccess;
}

// Moves the WAL's pages into the database and empties the WAL, so that a replaced or removed
// secret's old pages do not linger there. Best effort: the write itself has been committed.
void checkpoint(Connection& connection) {
  sqlite3_wal_checkpoint_v2(connection.db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Runs `sql` and collects the first `columns` columns of every row as bytes. Returns kSuccess
// or the failure code.
int queryRows(sqlite3* db, const char* sql, int columns,
              std::vector<std::vector<std::string>>& rows) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    return sqlite3_extended_errcode(db);
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < columns; ++i) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
      const int size = sqlite3_column_bytes(statement, i);
      row.push_back(bytes == nullptr ? std::string() : std::string(bytes, size));
    }
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE ? kSuccess : sqlite3_extended_errcode(db);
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

struct SqliteSecretStore::Impl {
  Impl(SecretStoreLocation where, RandomSource& source)
      : location(std::move(where)), random(source) {}
  ~Impl() {
    if (unsigned char* loaded = key.load()) sodium_free(loaded);
  }

  // A connection for one call, returned to the pool when it goes.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl) { status_ = impl_.acquire(connection_); }
    ~Lease() {
      if (connection_) impl_.release(std::move(connection_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    int status() const { return status_; }
    Connection& operator*() const { return *connection_; }

   private:
    Impl& impl_;
    std::unique_ptr<Connection> connection_;
    int status_;
  };

  int acquire(std::unique_ptr<Connection>& out) {
    {
      std::lock_guard poolLock(poolMutex);
      if (!idle.empty()) {
        out = std::move(idle.back());
        idle.pop_back();
        return kSuccess;
      }
    }
    // Two connections setting up a new database at once (WAL mode, schema) can refuse each
    // other without waiting: set up one at a time here, and wait out another process.
    std::lock_guard lock(openMutex);
    int rc = openConnection(location.databasePath, out);
    for (int attempt = 0;
         attempt < 100 && ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rc = openConnection(location.databasePath, out);
    }
    return rc;
  }

  void release(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(poolMutex);
      if (idle.size() < kMaxIdleConnections) {
        idle.push_back(std::move(connection));
        return;
      }
    }
    connection.reset();  // Surplus: closed outside the lock.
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
      Lease lease(*this);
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

  std::mutex poolMutex;
  std::mutex openMutex;  // One connection set up at a time.
  // Guarded by poolMutex.
  std::vector<std::unique_ptr<Connection>> idle;

  std::mutex keyMutex;  // Serialises reading or making the key.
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
  Impl::Lease lease(*impl_);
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
    Impl::Lease lease(*impl_);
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
  Impl::Lease lease(*impl_);
  if (lease.status() != kSuccess) return lease.status();
  std::string sealed;
  if (const int rc = impl_->sealFor(service, account, data, sealed); rc != kSuccess) return rc;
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
  Impl::Lease lease(*impl_);
  if (lease.status() != kSuccess) return lease.status();
  std::string sealed;
  if (const int rc = impl_->sealFor(service, account, data, sealed); rc != kSuccess) return rc;
  Use use(*lease, (*lease).insertItem);
  if (const int rc = use.bind({&service, &account, &sealed}, 3); rc != SQLITE_OK) return rc;
  return use.run();
}

int SqliteSecretStore::save(const std::string& service, const std::string& account,
                            const std::string& data) {
  Impl::Lease lease(*impl_);
  if (lease.status() != kSuccess) return lease.status();
  Connection& connection = *lease;
  std::string sealed;
  if (const int rc = impl_->sealFor(service, account, data, sealed); rc != kSuccess) return rc;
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
  Impl::Lease lease(*impl_);
  if (lease.status() != kSuccess) return lease.status();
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
  Impl::Lease lease(*impl_);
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
    Impl::Lease lease(*impl_);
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

  Impl::Lease lease(impl);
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
