#include "platform/sqlite_connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace mwk::platform {
namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS items (service TEXT NOT NULL, account TEXT NOT NULL, data BLOB "
    "NOT NULL, PRIMARY KEY (service, account))";

std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates every missing directory above the file `path`, mode 0700; true when the parent is
// a directory afterwards. Existing directories keep their mode.
bool createParentDirectories(const std::string& path) {
  const std::string directory = parentDirectory(path);
  for (std::size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
    const std::string prefix = directory.substr(0, end);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
  }
  struct stat st {};
  return stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

}  // namespace

int execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite3_extended_errcode(db);
  }
  return SQLITE_OK;
}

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

void checkpoint(Connection& connection) {
  sqlite3_wal_checkpoint_v2(connection.db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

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

}  // namespace mwk::platform
