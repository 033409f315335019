// mwk-store-peer: another process on a secret store file, for the end-to-end tests. It opens
// the database, does one thing, closes it and exits, as an operator's tool would:
//   mwk-store-peer sql DB SQL                   runs SQL; prints the first column of each row
//   mwk-store-peer save DB KEY ACCOUNT DATA     saves DATA under ACCOUNT, sealed with KEY
//   mwk-store-peer remove DB KEY ACCOUNT        deletes the item under ACCOUNT
// Exit status 0 when it worked, 1 otherwise (with the reason on standard error).
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"
#include "store/store.h"

namespace {

int runSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  const auto print = [](void*, int columns, char** values, char**) {
    std::printf("%s\n", columns > 0 && values[0] ? values[0] : "");
    return 0;
  };
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), print, nullptr, &error);
  if (rc != SQLITE_OK) std::fprintf(stderr, "sql: %s\n", error ? error : "failed");
  sqlite3_free(error);
  sqlite3_close_v2(db);
  return rc == SQLITE_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "sql") return runSql(args[1], args[2]);
  if ((args.size() == 5 && args[0] == "save") || (args.size() == 4 && args[0] == "remove")) {
    mwk::platform::SystemRandom random;
    mwk::platform::SqliteSecretStore secrets({args[1], args[2], false}, random);
    const int status = args[0] == "save"
                           ? secrets.save(mwk::store::kKeychainService, args[3], args[4])
                           : secrets.remove(mwk::store::kKeychainService, args[3]);
    if (status != mwk::platform::kSuccess) std::fprintf(stderr, "%s: status %d\n", argv[1], status);
    return status == mwk::platform::kSuccess ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: mwk-store-peer sql DB SQL | save DB KEY ACCOUNT DATA | remove DB KEY "
               "ACCOUNT\n");
  return 2;
}
