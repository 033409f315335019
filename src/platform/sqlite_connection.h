#pragma once
// Connection: one SQLite connection to the store's database with its prepared statements, how
// it is opened (WAL mode, the items table), and a single use of one of its statements.
// Thread-safety: a connection is used by one thread at a time; it may move between threads.
#include <sqlite3.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/secret_store.h"

namespace mwk::platform {

inline constexpr int kBusyTimeoutMs = 5000;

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
int execute(sqlite3* db, const char* sql);

// Opens the database (never through a symbolic link, creating it when missing) in WAL mode,
// makes the table and prepares the statements. Returns kSuccess or the failure code.
int openConnection(const std::string& path, std::unique_ptr<Connection>& out);

// Moves the WAL's pages into the database and empties the WAL, so that a replaced or removed
// secret's old pages do not linger there. Best effort: the write itself has been committed.
void checkpoint(Connection& connection);

// Runs `sql` and collects the first `columns` columns of every row as bytes. Returns kSuccess
// or the failure code.
int queryRows(sqlite3* db, const char* sql, int columns,
              std::vector<std::vector<std::string>>& rows);

}  // namespace mwk::platform
