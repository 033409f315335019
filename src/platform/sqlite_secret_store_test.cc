/*
 * Runs the SQLite secret store against real files in a temporary directory and checks both what
 * its calls return and what they leave on disk. Store objects built from the same location share
 * one database and one key file, so a second object stands in for a later start or another
 * process. A separate plain SQLite connection reads the sealed bytes, or damages them, between
 * store calls. The maintenance tests first fill a store with a fixed set of items and close it,
 * then back it up, inspect it or change its key. Interrupted key changes run in a forked child
 * that exits partway, and the parent then reopens what is left.
 */
#include "platform/sqlite_secret_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/fake_random.h"
#include "testing/temp_dir.h"

namespace mwk::platform {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::readFileFromAnotherProcess;
using testing::writeFile;

// This is SQLite's extended result code, 1555, or 19 | (6 << 8). A store that returned the plain
// SQLITE_CONSTRAINT, 19, from add() would not match it.
constexpr int kDuplicate = SQLITE_CONSTRAINT_PRIMARYKEY;

// A second, plain connection to the database file, to look behind the store's back.
class RawDatabase {
 public:
  // The open flags leave out SQLITE_OPEN_CREATE, so a store must have made the database before
  // this is constructed; a missing file fails the expectation instead of leaving an empty database
  // behind. EXPECT is used because a constructor cannot contain the return that ASSERT needs.
  explicit RawDatabase(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Waits up to five seconds for a lock, since a store under test may hold the same file open.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }

  // Returns nullopt when there is no such row, while a row holding an empty blob gives an empty
  // string, so a missing item and an emptied one stay distinct.
  std::optional<std::string> data(const std::string& service, const std::string& account) {
    const auto rows =
        query("SELECT data FROM items WHERE service = ?1 AND account = ?2", {service, account});
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  void setData(const std::string& service, const std::string& account, const std::string& data) {
    query("UPDATE items SET data = ?3 WHERE service = ?1 AND account = ?2",
          {service, account, data});
    // An UPDATE that matches no row still ends with SQLITE_DONE. The count catches a misspelled
    // service or account, which would otherwise leave a damage test with undamaged data.
    EXPECT_EQ(sqlite3_changes(db_), 1);
  }
  // The first column of every row of `sql`, with `values` bound in order (the third as a blob).
  std::vector<std::string> query(const std::string& sql, const std::vector<std::string>& values) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      // By convention ?3 is the sealed data in this class's statements. Binding it as a blob keeps
      // its storage class the one the store writes; the data column has BLOB affinity and would
      // keep text as text.
      if (index == 3) {
        sqlite3_bind_blob(statement, index, values[i].data(), static_cast<int>(values[i].size()),
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_text(statement, index, values[i].data(), static_cast<int>(values[i].size()),
                          SQLITE_TRANSIENT);
      }
    }
    std::vector<std::string> rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      // The pointer is fetched before sqlite3_column_bytes so that the size describes the same
      // representation. SQLite returns null for a zero-length blob, and a std::string must not be
      // built from null. An integer column arrives as its text, which is why count(*) can be
      // compared with "1".
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
      rows.emplace_back(bytes == nullptr ? ""
                                         : std::string(bytes, sqlite3_column_bytes(statement, 0)));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_);
    // Finalizing ends the statement's read. A read left open would pin the WAL and keep the store
    // from emptying it, which the trace test depends on.
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Sorted because readdir promises no order, so callers can compare with a literal list. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> directoryNames(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Stores are locals of the test bodies, so they are destroyed before these members; that keeps
// random_ alive for as long as a store may draw from it, and the directory in place until the
// stores have closed.
class SqliteSecretStoreTest : public ::testing::Test {
 protected:
  // A store location in its own subdirectory of the temporary directory.
  SecretStoreLocation location(const std::string& directory = "kc") const {
    // The last field, createKey, is true: a store at this location may make its own key on the
    // first write. Repeated calls with the same directory name give the same paths.
    return {temp_.file(directory + "/keychain.db"), temp_.file(directory + "/keychain.db.key"),
            true};
  }

  testing::TempDir temp_;
  SystemRandom random_;
};

TEST_F(SqliteSecretStoreTest, MissingItemsAndDuplicatesHaveTheirStatuses) {
  SqliteSecretStore store(location(), random_);
  // A service without items is reported as kItemNotFound, not as success with an empty list.
  const SecretStore::Accounts none = store.copyAccounts("svc");
  EXPECT_EQ(none.status, kItemNotFound);
  EXPECT_TRUE(none.accounts.empty());
  EXPECT_EQ(store.copyData("svc", "a").status, kItemNotFound);
  EXPECT_EQ(store.update("svc", "a", "v"), kItemNotFound);
  EXPECT_EQ(store.copyData("svc", "a").status, kItemNotFound) << "update must not create";
  EXPECT_EQ(store.remove("svc", "a"), kItemNotFound);

  EXPECT_EQ(store.add("svc", "a", "first"), kSuccess);
  EXPECT_EQ(store.add("svc", "a", "second"), kDuplicate);
  // The refused add must leave the first value untouched, unlike save(), which replaces.
  EXPECT_EQ(store.copyData("svc", "a").data, "first");
  EXPECT_EQ(store.copyData("other", "a").status, kItemNotFound);

  EXPECT_EQ(store.remove("svc", "a"), kSuccess);
  EXPECT_EQ(store.copyData("svc", "a").status, kItemNotFound);
  EXPECT_EQ(store.remove("svc", "a"), kItemNotFound);
  EXPECT_EQ(store.copyAccounts("svc").status, kItemNotFound);
}

TEST_F(SqliteSecretStoreTest, AccountsAreListedPerServiceInByteOrder) {
  SqliteSecretStore store(location(), random_);
  // Saved in an order that differs from the expected one, so insertion order cannot pass. By bytes
  // '0' (0x30) < 'Z' (0x5a) < 'c' (0x63) < 't' (0x74); a case-insensitive order would put "Zz"
  // last.
  for (const char* account : {"tunnel:x", "cloudflare-token", "Zz", "0abc1234"}) {
    ASSERT_EQ(store.save("svc", account, "v"), kSuccess);
  }
  // The other service's name begins with "svc", so a lookup by prefix instead of equality would
  // show up as a fifth account.
  ASSERT_EQ(store.save("svc-other", "zzz", "v"), kSuccess);
  const SecretStore::Accounts listed = store.copyAccounts("svc");
  EXPECT_EQ(listed.status, kSuccess);
  EXPECT_EQ(listed.accounts,
            (std::vector<std::string>{"0abc1234", "Zz", "cloudflare-token", "tunnel:x"}));
}

TEST_F(SqliteSecretStoreTest, SaveCreatesThenReplacesLeavingOneItem) {
  SqliteSecretStore store(location(), random_);
  // The length is given because the value starts with NUL, where a plain C string would end at
  // once: three control or high bytes, a space and five letters make 9.
  const std::string binary("\0\xff\x01 value", 9);
  ASSERT_EQ(store.save("svc", "a", binary), kSuccess);
  EXPECT_EQ(store.copyData("svc", "a").data, binary);
  // An empty value is still an item: it must read back as kSuccess with empty data, not as
  // kItemNotFound.
  ASSERT_EQ(store.save("svc", "a", ""), kSuccess);
  const SecretStore::Data replaced = store.copyData("svc", "a");
  EXPECT_EQ(replaced.status, kSuccess);
  EXPECT_EQ(replaced.data, "");
  ASSERT_EQ(store.update("svc", "a", "third"), kSuccess);
  EXPECT_EQ(store.copyData("svc", "a").data, "third");

  RawDatabase raw(location().databasePath);
  EXPECT_EQ(raw.query("SELECT count(*) FROM items", {}), std::vector<std::string>{"1"});
}

TEST_F(SqliteSecretStoreTest, SealedValueHasTheDocumentedLayout) {
  const SecretStoreLocation where = location();
  // A read sets up the directory and database without making a key, so the key file written next
  // is the one the second store finds. A save here would already have put a random key in place.
  SqliteSecretStore prepare(where, random_);
  ASSERT_EQ(prepare.copyAccounts("svc").status, kItemNotFound);  // Creates the directory.
  std::string key(32, '\0');
  // The bytes run from 0 to 31 * 7 = 217 without repeating, so a key read in the wrong order or
  // cut short would not open the value.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i * 7);
  writeFile(where.keyPath, key);

  std::vector<std::uint8_t> nonce(24);
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  // The script holds 24 bytes, enough for a single nonce. The save therefore has to take its key
  // from the file, and the nonce in the row can be predicted exactly.
  mwk::testing::ScriptedRandom scripted(nonce);
  SqliteSecretStore store(where, scripted);
  const std::string secret = "the-real-credential";
  ASSERT_EQ(store.save("svc", "acct", secret), kSuccess);

  RawDatabase raw(where.databasePath);
  const std::string sealed = raw.data("svc", "acct").value_or("");
  // The secret has 19 bytes, so the row has 1 + 24 + 19 + 16 = 60: version at 0, nonce at 1 to 24,
  // ciphertext at 25 to 43, tag at 44 to 59.
  ASSERT_EQ(sealed.size(), 1 + 24 + secret.size() + 16);
  EXPECT_EQ(sealed[0], '\x01');
  EXPECT_EQ(sealed.substr(1, 24), std::string(nonce.begin(), nonce.end()));
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  // Opening and closing the database directly in this process would drop the POSIX locks SQLite
  // holds on it, because such locks belong to the process and go with any close of the file. Hence
  // the read through another process.
  EXPECT_EQ(readFileFromAnotherProcess(where.databasePath).find(secret), std::string::npos);
  EXPECT_EQ(readFileFromAnotherProcess(where.databasePath + "-wal").find(secret),
            std::string::npos);

  // Opens with libsodium alone, given the key and the row's service NUL account.
  const std::string ad("svc\0acct", 8);
  std::string opened(secret.size(), '\0');
  unsigned long long openedSize = 0;
  // Decryption starts at offset 25, past version and nonce, and covers 35 bytes: 19 of ciphertext
  // and the 16-byte tag. It returns 0 only if the tag matches for this key, nonce and associated
  // data, so a different separator or order of service and account would fail here.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(opened.data()), &openedSize, nullptr,
                reinterpret_cast<const unsigned char*>(sealed.data()) + 25, sealed.size() - 25,
                reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                reinterpret_cast<const unsigned char*>(sealed.data()) + 1,
                reinterpret_cast<const unsigned char*>(key.data())),
            0);
  EXPECT_EQ(opened, secret);

  // The script is spent: with no nonce to draw, the save fails and the old value stays.
  EXPECT_EQ(store.save("svc", "acct", "new"), kKeyUnavailable);
  EXPECT_EQ(store.copyData("svc", "acct").data, secret);
}

TEST_F(SqliteSecretStoreTest, SealedValueMovedToAnotherRowDoesNotOpen) {
  SqliteSecretStore store(location(), random_);
  ASSERT_EQ(store.save("svc", "a", "alpha"), kSuccess);
  ASSERT_EQ(store.save("svc", "b", "beta"), kSuccess);
  ASSERT_EQ(store.save("svd", "a", "gamma"), kSuccess);
  {
    RawDatabase raw(location().databasePath);
    const std::string alpha = raw.data("svc", "a").value_or("");
    // One copy changes only the account and the other only the service, so each half of the
    // associated data is shown to matter. Both target rows held good values before, which means
    // the failure comes from the moved bytes.
    raw.setData("svc", "b", alpha);
    raw.setData("svd", "a", alpha);
  }
  EXPECT_EQ(store.copyData("svc", "a").data, "alpha");
  EXPECT_EQ(store.copyData("svc", "b").status, kItemNotFound);
  EXPECT_EQ(store.copyData("svd", "a").status, kItemNotFound);
}

TEST_F(SqliteSecretStoreTest, DamagedValuesReadAsMissing) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // "secret" seals to 1 + 24 + 6 + 16 = 47 bytes. Index 5 lies in the nonce, 25 is the first
  // ciphertext byte and the last byte belongs to the tag. The overhead alone is 41, so 40 bytes
  // cannot hold even an empty value.
  const Case kCases[] = {
      {"version 0x00", [](std::string& s) { s[0] = '\x00'; }},
      {"version 0x02", [](std::string& s) { s[0] = '\x02'; }},
      {"nonce byte", [](std::string& s) { s[5] ^= 0x01; }},
      {"ciphertext byte", [](std::string& s) { s[25] ^= 0x01; }},
      {"tag byte", [](std::string& s) { s.back() ^= 0x80; }},
      {"one byte short of the overhead", [](std::string& s) { s.resize(40); }},
      {"empty", [](std::string& s) { s.clear(); }},
  };
  SqliteSecretStore store(location(), random_);
  ASSERT_EQ(store.save("svc", "a", "secret"), kSuccess);
  RawDatabase raw(location().databasePath);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Saving again gives each case an intact row to damage, and shows that a damaged value can be
    // replaced through the store.
    ASSERT_EQ(store.save("svc", "a", "secret"), kSuccess);
    std::string sealed = raw.data("svc", "a").value_or("");
    c.damage(sealed);
    raw.setData("svc", "a", sealed);
    const SecretStore::Data read = store.copyData("svc", "a");
    EXPECT_EQ(read.status, kItemNotFound);
    EXPECT_EQ(read.data, "");
    // Listing reads account names without opening values, so a damaged item stays visible and can
    // be removed or overwritten.
    EXPECT_EQ(store.copyAccounts("svc").accounts, std::vector<std::string>{"a"});
  }
}

TEST_F(SqliteSecretStoreTest, KeyIsMadeOnFirstWriteAndSharedByLaterStores) {
  const SecretStoreLocation where = location();
  SqliteSecretStore first(where, random_);
  EXPECT_EQ(first.copyData("svc", "a").status, kItemNotFound);
  EXPECT_EQ(first.copyAccounts("svc").status, kItemNotFound);
  EXPECT_EQ(fileMode(where.keyPath), -1) << "a pure read must not make a key";

  ASSERT_EQ(first.save("svc", "a", "secret"), kSuccess);
  EXPECT_EQ(fileMode(where.keyPath), 0600);
  EXPECT_EQ(readFile(where.keyPath).size(), 32u);
  // The store's connection is still open, which is why the -wal and -shm files belong in this
  // exact list.
  EXPECT_EQ(directoryNames(temp_.file("kc")),
            (std::vector<std::string>{"keychain.db", "keychain.db-shm", "keychain.db-wal",
                                      "keychain.db.key"}))
      << "no temporary key file is left behind";

  SqliteSecretStore second(where, random_);
  EXPECT_EQ(second.copyData("svc", "a").data, "secret");

  // The key is read once and kept.
  ASSERT_EQ(unlink(where.keyPath.c_str()), 0);
  EXPECT_EQ(first.copyData("svc", "a").data, "secret");

  // A store whose key is missing reads the item as missing without making a key; once a
  // write made its key, it still cannot open the value, but lists it.
  SecretStoreLocation elsewhere = where;
  // Same database, different key file: the third store sees the rows of the first but holds no key
  // that opens them.
  elsewhere.keyPath = temp_.file("other.key");
  SqliteSecretStore third(elsewhere, random_);
  EXPECT_EQ(third.copyData("svc", "a").status, kItemNotFound);
  EXPECT_EQ(fileMode(elsewhere.keyPath), -1);
  ASSERT_EQ(third.save("svc", "b", "mine"), kSuccess);
  EXPECT_EQ(fileMode(elsewhere.keyPath), 0600);
  EXPECT_EQ(third.copyData("svc", "a").status, kItemNotFound);
  EXPECT_EQ(third.copyAccounts("svc").accounts, (std::vector<std::string>{"a", "b"}));
}

// Each store finds no key and may try to make one. They must settle on a single key: a store that
// went on sealing with a key that lost the race would report success, yet its value would be
// unreadable to the store opened afterwards.
TEST_F(SqliteSecretStoreTest, StoresStartingTogetherShareOneKey) {
  constexpr int kStores = 4;
  std::vector<std::unique_ptr<SqliteSecretStore>> stores;
  for (int i = 0; i < kStores; ++i) {
    stores.push_back(std::make_unique<SqliteSecretStore>(location(), random_));
  }
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    // The index is captured by value because the loop variable moves on while the threads run.
    // They spin on the flag so that their first saves overlap instead of following thread
    // creation.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (stores[i]->save("svc", std::to_string(i), "value") != kSuccess) ++failures;
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  SqliteSecretStore later(location(), random_);
  for (int i = 0; i < kStores; ++i) {
    EXPECT_EQ(later.copyData("svc", std::to_string(i)).data, "value") << i;
  }
}

TEST_F(SqliteSecretStoreTest, UnusableKeyFailsWritesAndHidesValues) {
  struct Case {
    const char* name;
    // The value "-" stands for no file, since an empty string already means a file of zero bytes.
    std::string keyFile;  // Bytes written to the key file; absent: no file.
    bool directory;       // A directory in place of the key file.
    bool createKey;
  };
  const Case kCases[] = {
      {"31 bytes", std::string(31, 'k'), false, true},
      {"33 bytes", std::string(33, 'k'), false, true},
      {"empty file", "", false, true},
      {"a directory", "", true, true},
      {"missing and not to be made", "-", false, false},
  };
  // Leaves a real item sealed under a good key, so that the stores below fail because of their key
  // and not because there is nothing to read.
  SqliteSecretStore good(location(), random_);
  ASSERT_EQ(good.save("svc", "a", "secret"), kSuccess);
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SecretStoreLocation where = location();
    where.keyPath = temp_.file("key" + std::to_string(round++));
    where.createKey = c.createKey;
    if (c.directory) {
      ASSERT_EQ(mkdir(where.keyPath.c_str(), 0700), 0);
    } else if (c.keyFile != "-") {
      writeFile(where.keyPath, c.keyFile);
    }
    SqliteSecretStore store(where, random_);
    EXPECT_EQ(store.save("svc", "b", "v"), kKeyUnavailable);
    EXPECT_EQ(store.add("svc", "b", "v"), kKeyUnavailable);
    // The item exists, so an unusable key must show as kKeyUnavailable on writes. Reads report the
    // same condition as kItemNotFound, while listing goes on working.
    EXPECT_EQ(store.update("svc", "a", "v"), kKeyUnavailable);
    EXPECT_EQ(store.copyData("svc", "a").status, kItemNotFound);
    EXPECT_EQ(store.copyAccounts("svc").accounts, std::vector<std::string>{"a"});
    if (c.directory) continue;
    if (c.keyFile == "-") {
      EXPECT_EQ(fileMode(where.keyPath), -1);
    } else {
      // A key file of the wrong size is kept byte for byte, even with createKey set. Replacing it
      // with a fresh key would destroy whatever could still be recovered from it.
      EXPECT_EQ(readFile(where.keyPath), c.keyFile);
    }
  }
  EXPECT_EQ(good.copyData("svc", "a").data, "secret");
}

TEST_F(SqliteSecretStoreTest, ReplacedAndRemovedSecretsLeaveNoTrace) {
  const SecretStoreLocation where = location();
  SqliteSecretStore store(where, random_);
  ASSERT_EQ(store.copyAccounts("svc").status, kItemNotFound);  // Creates the database.
  RawDatabase raw(where.databasePath);
  const std::string wal = where.databasePath + "-wal";
  // Whether `sealed` is still anywhere in the database or its WAL.
  const auto lingers = [&](const std::string& sealed) {
    // Both files are searched: a new version of a page goes to the WAL first, while deleted
    // content can stay in the unused space of database pages.
    return readFileFromAnotherProcess(where.databasePath).find(sealed) != std::string::npos ||
           readFileFromAnotherProcess(wal).find(sealed) != std::string::npos;
  };

  ASSERT_EQ(store.save("svc", "a", "first-secret"), kSuccess);
  ASSERT_EQ(store.add("svc", "b", "second-secret"), kSuccess);
  const std::string first = raw.data("svc", "a").value_or("");
  const std::string second = raw.data("svc", "b").value_or("");
  // Confirms that the search does find sealed bytes while they are live; without this the later
  // EXPECT_FALSE checks could pass for the wrong reason.
  ASSERT_TRUE(lingers(first));
  ASSERT_TRUE(lingers(second));

  ASSERT_EQ(store.save("svc", "a", "replaced"), kSuccess);
  // Frames in the WAL outlive the commit that supersedes them, so a replacing write has to end
  // with the log truncated to zero bytes.
  EXPECT_EQ(readFileFromAnotherProcess(wal).size(), 0u);
  EXPECT_FALSE(lingers(first));
  const std::string replaced = raw.data("svc", "a").value_or("");
  ASSERT_EQ(store.update("svc", "a", "updated"), kSuccess);
  EXPECT_FALSE(lingers(replaced));
  ASSERT_EQ(store.remove("svc", "b"), kSuccess);
  EXPECT_EQ(readFileFromAnotherProcess(wal).size(), 0u);
  EXPECT_FALSE(lingers(second));
}

TEST_F(SqliteSecretStoreTest, FilesAndDirectoriesArePrivate) {
  // With no bits masked, the modes checked below come from the store itself and not from the umask
  // of whoever runs the tests. The mask is process-wide, so it is put back before the checks.
  const mode_t previous = umask(0);
  const SecretStoreLocation where{temp_.file("a/b/keychain.db"), temp_.file("a/b/keychain.db.key"),
                                  true};
  SqliteSecretStore store(where, random_);
  ASSERT_EQ(store.save("svc", "a", "secret"), kSuccess);
  ASSERT_EQ(store.save("svc", "a", "replaced"), kSuccess);
  umask(previous);
  EXPECT_EQ(fileMode(temp_.file("a")), 0700);
  EXPECT_EQ(fileMode(temp_.file("a/b")), 0700);
  for (const std::string suffix : {"", "-wal", "-shm", ".key"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(fileMode(where.databasePath + suffix), 0600);
  }
}

TEST_F(SqliteSecretStoreTest, UnopenableDatabaseFailsEveryCallUntilRepaired) {
  struct Case {
    const char* name;
    std::string directory;
    std::function<void(const SecretStoreLocation&)> breakIt;
    std::function<void(const SecretStoreLocation&)> repair;
  };
  const std::string target = temp_.file("target.db");
  // The order of the cases matters: the first one writes "keep" to the target file, and the check
  // of that file after the calls runs for the second case as well.
  const Case kCases[] = {
      {"symbolic link at the database path", "s",
       [&](const SecretStoreLocation& where) {
         ASSERT_EQ(mkdir(temp_.file("s").c_str(), 0700), 0);
         writeFile(target, "keep");
         ASSERT_EQ(symlink(target.c_str(), where.databasePath.c_str()), 0);
       },
       [](const SecretStoreLocation& where) { unlink(where.databasePath.c_str()); }},
      {"file in place of the directory", "f",
       [&](const SecretStoreLocation&) { writeFile(temp_.file("f"), "x"); },
       [&](const SecretStoreLocation&) { unlink(temp_.file("f").c_str()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SecretStoreLocation where = location(c.directory);
    c.breakIt(where);
    SqliteSecretStore store(where, random_);
    for (const int status : {store.save("svc", "a", "v"), store.add("svc", "a", "v"),
                             store.update("svc", "a", "v"), store.remove("svc", "a")}) {
      // A database that cannot be opened must not look like a missing item, or a caller could take
      // the secret for absent and create it anew.
      EXPECT_NE(status, kSuccess);
      EXPECT_NE(status, kItemNotFound);
    }
    const SecretStore::Data data = store.copyData("svc", "a");
    EXPECT_NE(data.status, kSuccess);
    EXPECT_EQ(data.data, "");
    const SecretStore::Accounts accounts = store.copyAccounts("svc");
    EXPECT_NE(accounts.status, kSuccess);
    EXPECT_TRUE(accounts.accounts.empty());
    EXPECT_EQ(readFile(target), "keep");

    // The same store object is used after the repair, so a failed open must not be remembered: the
    // next call has to try again.
    c.repair(where);
    EXPECT_EQ(store.save("svc", "a", "v"), kSuccess);
    EXPECT_EQ(store.copyData("svc", "a").data, "v");
  }
}

TEST_F(SqliteSecretStoreTest, SchemaIsExactlyTheItemsTableInWalMode) {
  SqliteSecretStore store(location(), random_);
  ASSERT_EQ(store.copyAccounts("svc").status, kItemNotFound);
  RawDatabase raw(location().databasePath);
  // SQLite keeps the text of CREATE statements, so any change to the table, or an added table or
  // index, fails here. The index SQLite makes for the primary key has a null sql and is filtered
  // out.
  EXPECT_EQ(raw.query("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master "
                      "WHERE sql IS NOT NULL",
                      {}),
            std::vector<std::string>{
                "table items: CREATE TABLE items (service TEXT NOT NULL, account TEXT NOT NULL, "
                "data BLOB NOT NULL, PRIMARY KEY (service, account))"});
  EXPECT_EQ(raw.query("PRAGMA journal_mode", {}), std::vector<std::string>{"wal"});
}

TEST_F(SqliteSecretStoreTest, ConcurrentReadersAndWritersSeeIntactValues) {
  SqliteSecretStore store(location(), random_);
  constexpr int kWriters = 3, kReaders = 3, kRounds = 25;
  // Written before the threads start, so a reader never has cause to see the shared item or the
  // account list empty.
  ASSERT_EQ(store.save("svc", "shared", "shared-start"), kSuccess);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string account = "w" + std::to_string(w);
      for (int round = 0; round < kRounds; ++round) {
        const std::string value = account + "-" + std::to_string(round);
        if (store.save("svc", account, value) != kSuccess) ++failures;
        if (store.save("svc", "shared", "shared-" + value) != kSuccess) ++failures;
        // No other thread writes this account, so each read must return the value this thread has
        // just saved.
        if (store.copyData("svc", account).data != value) ++failures;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds * 4; ++round) {
        const SecretStore::Data shared = store.copyData("svc", "shared");
        // Whichever writer came last, a whole value starts with "shared-". A value that did not
        // open would show in the status.
        if (shared.status != kSuccess || shared.data.rfind("shared-", 0) != 0) ++failures;
        const SecretStore::Accounts accounts = store.copyAccounts("svc");
        if (accounts.status != kSuccess || accounts.accounts.empty()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    const std::string account = "w" + std::to_string(w);
    EXPECT_EQ(store.copyData("svc", account).data, account + "-" + std::to_string(kRounds - 1));
  }
  EXPECT_EQ(store.copyAccounts("svc").accounts.size(), static_cast<std::size_t>(kWriters + 1));
}

// Sets or clears environment variables for one scope, restoring them afterwards.
TEST_F(SqliteSecretStoreTest, FirstUsesOfANewStoreAtOnceAllSucceed) {
  // Several threads (and a second store object, as another process would) set up the new
  // database at the same moment: none may be refused.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A new directory each round, because the race to create the database and its schema exists
    // only on first use.
    const SecretStoreLocation where = location("fresh" + std::to_string(round));
    SqliteSecretStore first(where, random_), second(where, random_);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // Even threads use the first store and odd ones the second. Threads 0 and 3 read and the
        // rest write, so each store gets one reader and two writers.
        SqliteSecretStore& store = t % 2 == 0 ? first : second;
        const std::string account = "a" + std::to_string(t);
        if (t % 3 == 0) {
          const int status = store.copyAccounts("svc").status;
          // Both outcomes are right: it depends on whether a writer committed before this read.
          if (status != kSuccess && status != kItemNotFound) ++failures;
        } else if (store.save("svc", account, "v") != kSuccess) {
          ++failures;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

// Items of two services, one with bytes that are not text, for the maintenance tests.
struct Item {
  std::string service, account, data;
};
// Kept in order of service, then account, the order in which inspect() reports items, so its
// results can be compared with these by index.
const std::vector<Item> kItems = {
    {"other", "b", std::string("\0binary", 7)},
    {"svc", "a", "alpha-secret"},
    {"svc", "tunnel:x", "{\"tunnel\":1}"},
};

class SqliteSecretStoreMaintenanceTest : public SqliteSecretStoreTest {
 protected:
  // A store at location(directory) holding kItems; closed again when this returns.
  SecretStoreLocation filled(const std::string& directory = "kc") {
    const SecretStoreLocation where = location(directory);
    SqliteSecretStore store(where, random_);
    for (const Item& item : kItems) {
      EXPECT_EQ(store.save(item.service, item.account, item.data), kSuccess);
    }
    return where;
  }
  // Whether every item of kItems reads back through a store at `where`.
  static bool opensEveryItem(const SecretStoreLocation& where) {
    SystemRandom random;
    // A new store each time, so the key is read from its file again and not taken from a copy an
    // earlier store kept in memory.
    SqliteSecretStore store(where, random);
    for (const Item& item : kItems) {
      const SecretStore::Data read = store.copyData(item.service, item.account);
      if (read.status != kSuccess || read.data != item.data) return false;
    }
    return true;
  }
};

TEST_F(SqliteSecretStoreMaintenanceTest, BackupIsOnePrivateFileThatOpensWithTheKeyOnly) {
  const SecretStoreLocation where = filled();
  SqliteSecretStore store(where, random_);
  const std::string copy = temp_.file("copy.db");
  const SecretStoreMaintenance done = store.backup(copy);
  EXPECT_EQ(done.failure, std::nullopt);
  EXPECT_EQ(done.items, kItems.size());
  EXPECT_EQ(fileMode(copy), 0600);
  // Checked before the copy is opened further down, since a store that opens it may create such
  // files itself.
  for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_EQ(fileMode(copy + suffix), -1) << suffix;
  }
  EXPECT_EQ(readFile(copy).find("alpha-secret"), std::string::npos);
  EXPECT_EQ(fileMode(temp_.file("copy.db.key")), -1) << "the key stays where it is";

  EXPECT_TRUE(opensEveryItem({copy, where.keyPath, false}));
  SqliteSecretStore keyless({copy, temp_.file("none.key"), false}, random_);
  EXPECT_EQ(keyless.copyData("svc", "a").status, kItemNotFound);
  EXPECT_EQ(keyless.copyAccounts("svc").accounts, (std::vector<std::string>{"a", "tunnel:x"}));
}

TEST_F(SqliteSecretStoreMaintenanceTest, MaintenanceRefusesWhatItMustNotMakeOrReplace) {
  const SecretStoreLocation where = filled();
  SqliteSecretStore store(where, random_);
  const std::string existing = temp_.file("existing.db");
  writeFile(existing, "keep");
  EXPECT_EQ(store.backup(existing).failure, existing + " exists already");
  EXPECT_EQ(readFile(existing), "keep");
  const std::string nowhere = temp_.file("none/copy.db");
  // The missing parent directory is not created for a backup, unlike the store's own directory on
  // first use.
  EXPECT_EQ(store.backup(nowhere).failure, nowhere + ": No such file or directory");
  EXPECT_EQ(SqliteSecretStore::changeKey(where, random_, existing).failure,
            existing + " exists already");
  EXPECT_EQ(readFile(existing), "keep");

  const SecretStoreLocation missing = location("missing");
  const std::string refusal = "there is no store at " + missing.databasePath;
  SqliteSecretStore absent(missing, random_);
  EXPECT_EQ(absent.backup(temp_.file("copy.db")).failure, refusal);
  EXPECT_EQ(absent.inspect().failure, refusal);
  EXPECT_EQ(SqliteSecretStore::changeKey(missing, random_, "").failure, refusal);
  EXPECT_EQ(fileMode(missing.databasePath), -1);
  // A refused backup must not leave an empty destination behind either, as that would block the
  // next attempt with "exists already".
  EXPECT_EQ(fileMode(temp_.file("copy.db")), -1);
}

TEST_F(SqliteSecretStoreMaintenanceTest, InspectionOpensEveryItemWithTheKey) {
  const SecretStoreLocation where = filled();
  {
    RawDatabase raw(where.databasePath);
    std::string sealed = raw.data("svc", "a").value_or("");
    // Flipping a tag bit breaks the seal but not the database structure, so the integrity check
    // still says "ok" while the item is listed without data.
    sealed.back() ^= 0x01;
    raw.setData("svc", "a", sealed);
  }
  using Seen = std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>;
  // SecretStoreInspection::Item has no equality operator, so the items are turned into tuples that
  // can be compared with a literal list.
  const auto seen = [](const SecretStoreInspection& inspection) {
    Seen items;
    for (const auto& item : inspection.items) {
      items.emplace_back(item.service, item.account, item.data);
    }
    return items;
  };
  SqliteSecretStore store(where, random_);
  const SecretStoreInspection inspection = store.inspect();
  EXPECT_EQ(inspection.failure, std::nullopt);
  EXPECT_EQ(inspection.integrity, std::vector<std::string>{"ok"});
  EXPECT_TRUE(inspection.keyRead);
  EXPECT_EQ(seen(inspection), (Seen{{"other", "b", kItems[0].data},
                                    {"svc", "a", std::nullopt},
                                    {"svc", "tunnel:x", kItems[2].data}}));

  SqliteSecretStore keyless({where.databasePath, temp_.file("none.key"), false}, random_);
  const SecretStoreInspection withoutKey = keyless.inspect();
  EXPECT_FALSE(withoutKey.keyRead);
  EXPECT_EQ(seen(withoutKey), (Seen{{"other", "b", std::nullopt},
                                    {"svc", "a", std::nullopt},
                                    {"svc", "tunnel:x", std::nullopt}}));
}

TEST_F(SqliteSecretStoreMaintenanceTest, KeyChangeSealsEveryItemUnderAFreshKey) {
  const SecretStoreLocation where = filled();
  const std::string oldKey = readFile(where.keyPath);
  std::vector<std::string> oldSealed;
  {
    RawDatabase raw(where.databasePath);
    oldSealed = raw.query("SELECT data FROM items", {});
  }
  const SecretStoreMaintenance done = SqliteSecretStore::changeKey(where, random_, "");
  EXPECT_EQ(done.failure, std::nullopt);
  EXPECT_EQ(done.items, kItems.size());
  const std::string newKey = readFile(where.keyPath);
  EXPECT_EQ(newKey.size(), 32u);
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(fileMode(where.keyPath), 0600);
  EXPECT_EQ(fileMode(pendingKeyPath(where)), -1);
  EXPECT_TRUE(opensEveryItem(where));

  writeFile(temp_.file("old.key"), oldKey);
  SqliteSecretStore withOldKey({where.databasePath, temp_.file("old.key"), false}, random_);
  EXPECT_EQ(withOldKey.copyData("svc", "a").status, kItemNotFound);
  // The rows were rewritten in one transaction, so their old bytes could remain in freed page
  // space or in the log; database and WAL are joined and searched for each of them.
  const std::string files = readFileFromAnotherProcess(where.databasePath) +
                            readFileFromAnotherProcess(where.databasePath + "-wal");
  for (const std::string& sealed : oldSealed) {
    EXPECT_EQ(files.find(sealed), std::string::npos) << "an old sealed value lingers";
  }

  // To a file of the operator's: the key file stays, the new file opens the items.
  const std::string target = temp_.file("next.key");
  // Starts from the key the first change installed. Afterwards the key file still holds that key,
  // but the items open with the one in the target.
  EXPECT_EQ(SqliteSecretStore::changeKey(where, random_, target).failure, std::nullopt);
  EXPECT_EQ(readFile(where.keyPath), newKey);
  EXPECT_EQ(fileMode(target), 0600);
  EXPECT_EQ(readFile(target).size(), 32u);
  EXPECT_TRUE(opensEveryItem({where.databasePath, target, false}));
}

TEST_F(SqliteSecretStoreMaintenanceTest, KeyChangeRefusedChangesNothing) {
  struct Case {
    const char* name;
    std::function<SecretStoreLocation(SecretStoreLocation)> prepare;
    std::string failure;
  };
  const Case kCases[] = {
      {"an item that does not open",
       [](SecretStoreLocation where) {
         RawDatabase raw(where.databasePath);
         // Sixty bytes is longer than the 41-byte overhead, so length alone does not rule the
         // value out; its first byte, 'x', is not the version byte 0x01.
         raw.setData("svc", "a", std::string(60, 'x'));
         return where;
       },
       "1 of 3 items do not open with the current key"},
      {"no key",
       [&](SecretStoreLocation where) {
         where.keyPath = temp_.file("none.key");
         return where;
       },
       "the key in " + temp_.file("none.key") + " cannot be read"},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SecretStoreLocation filledAt = filled("r" + std::to_string(round++));
    const std::string oldKey = readFile(filledAt.keyPath);
    const SecretStoreLocation where = c.prepare(filledAt);
    const std::string target = where.databasePath + ".next";
    // Runs both forms of the change, replacing the key file and writing to a separate file. The
    // second run meeting the same failure also shows that the first left nothing behind.
    for (const std::string& newKey : {std::string(), target}) {
      EXPECT_EQ(SqliteSecretStore::changeKey(where, random_, newKey).failure, c.failure);
      EXPECT_EQ(fileMode(pendingKeyPath(where)), -1);
      EXPECT_EQ(fileMode(target), -1);
    }
    EXPECT_EQ(readFile(filledAt.keyPath), oldKey);
    SqliteSecretStore store(filledAt, random_);
    EXPECT_EQ(store.copyData("svc", "tunnel:x").data, kItems[2].data);
  }
}

TEST_F(SqliteSecretStoreMaintenanceTest, KeyChangeEndedAtAnyStepLeavesAStoreThatOpens) {
  struct Case {
    const char* name;
    std::optional<KeyChangeStep> endAt;  // Absent: runs to its end.
    bool toOperatorFile;                 // --new-key: the key file is never replaced.
    bool changed;                        // The items open with the new key afterwards.
  };
  // The commit is the dividing line: ended before it, the items still open with the old key; from
  // it on, with the new one.
  const Case kCases[] = {
      {"new key written", KeyChangeStep::kNewKeyWritten, false, false},
      {"items sealed anew, not committed", KeyChangeStep::kItemsResealed, false, false},
      {"committed", KeyChangeStep::kCommitted, false, true},
      {"key file replaced", KeyChangeStep::kKeyReplaced, false, true},
      {"to the end", std::nullopt, false, true},
      {"to an operator's file: new key written", KeyChangeStep::kNewKeyWritten, true, false},
      {"to an operator's file: committed", KeyChangeStep::kCommitted, true, true},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SecretStoreLocation where = filled("s" + std::to_string(round++));
    const std::string oldKey = readFile(where.keyPath);
    const std::string target = c.toOperatorFile ? where.databasePath + ".next" : "";
    // The change runs in a child that ends at the step, as a crash would end it: no
    // destructor runs, no transaction is rolled back.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SystemRandom random;
      const SecretStoreMaintenance done =
          SqliteSecretStore::changeKey(where, random, target, [&](KeyChangeStep step) {
            // An empty optional compares unequal to every step, so the case without an end runs
            // through and leaves by the exit below.
            if (step == c.endAt) _exit(0);
          });
      _exit(done.failure ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The next use of the store finishes or undoes what the change left.
    SecretStoreLocation opened = where;
    // After a committed change to a separate file, the key file still holds the old key, which
    // opens nothing; the store must be pointed at the new file.
    if (c.toOperatorFile && c.changed) opened.keyPath = target;
    EXPECT_TRUE(opensEveryItem(opened));
    EXPECT_EQ(fileMode(pendingKeyPath(where)), -1);
    // The key file differs from the old one only when the change was committed and meant to
    // replace it. For "committed" the right side is !true || false, so the bytes must differ; for
    // the operator's file it is !true || true, so they must be equal.
    EXPECT_EQ(readFile(where.keyPath) == oldKey, !c.changed || c.toOperatorFile);
    EXPECT_EQ(fileMode(where.keyPath), 0600);
    if (c.toOperatorFile) {
      EXPECT_EQ(fileMode(target), 0600);
    }
    // The first opening settled which key stays. This one starts from the settled files and must
    // find the same items.
    EXPECT_TRUE(opensEveryItem(opened)) << "settled for good";
  }

  // A new key file left half-written was never used: it goes, the old key stays.
  const SecretStoreLocation where = filled("half");
  const std::string oldKey = readFile(where.keyPath);
  // Ten bytes where a key has 32, as a crash between creating the new key's file and finishing its
  // contents would leave it.
  writeFile(pendingKeyPath(where), "0123456789");
  EXPECT_TRUE(opensEveryItem(where));
  EXPECT_EQ(fileMode(pendingKeyPath(where)), -1);
  EXPECT_EQ(readFile(where.keyPath), oldKey);
}

}  // namespace
}  // namespace mwk::platform
