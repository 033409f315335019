/*
 * Runs the store commands through storeCommand, as the command line would, against real SQLite
 * files in a temporary directory. The fixture fills the store through the production classes,
 * captures both streams and compares them with the exact text an operator sees. The tests go from
 * argument checking through check and backup to the two forms of rekey, where either the store
 * owns its key file or the key is supplied from outside. Key files are read back to show which of
 * them a command changed.
 */
#include "tools/store_tools.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cloudflare/tunnel_records.h"
#include "platform/random_source.h"
#include "platform/store_lock.h"
#include "store/entry.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace mwk::tools {
namespace {

using platform::SecretStoreLocation;
using platform::SqliteSecretStore;

struct Outcome {
  int status;
  std::string out, err;
};

constexpr char kService[] = "app.moonwicket.connections";

class StoreToolsTest : public ::testing::Test {
 protected:
  // The paths lie in a "kc" directory that does not exist yet, so a test can tell whether a
  // command created anything. The final true is createKey: the store owns its key file.
  StoreToolsTest() : where_{dir_.file("kc/keychain.db"), dir_.file("kc/keychain.db.key"), true} {}

  Outcome run(const std::vector<std::string>& arguments, const SecretStoreLocation& where) {
    std::ostringstream out, err;
    const int status = storeCommand(arguments, where, random_, out, err);
    return {status, out.str(), err.str()};
  }
  Outcome run(const std::vector<std::string>& arguments) { return run(arguments, where_); }

  // Saves `data` under `account` of the service, sealed with the key at `keyPath`.
  void save(const std::string& account, const std::string& data, const std::string& keyPath = "") {
    // A copy, so that another key path affects this one save and leaves where_ as it was for the
    // commands that follow.
    SecretStoreLocation where = where_;
    if (!keyPath.empty()) where.keyPath = keyPath;
    // Opened and closed again within each save, so no connection of the fixture is open while a
    // command runs.
    SqliteSecretStore secrets(where, random_);
    store::Store(secrets).saveData(account, data);
  }
  static std::string connection(const std::string& id, const std::string& real) {
    return store::encodeEntry({"notes", "mwk_" + id + std::string(32, 'S'), "bearer", real,
                               "http://127.0.0.1:8080", std::nullopt});
  }
  static std::string tunnel(const std::string& token) {
    return cloudflare::encodeTunnelRecord(
        {"t1", "app.example.com", "http://127.0.0.1:8088", "z", "a", "r", token});
  }

  // Must stay ahead of where_, whose initialiser asks it for the paths.
  testing::TempDir dir_;
  SecretStoreLocation where_;
  platform::SystemRandom random_;
};

TEST_F(StoreToolsTest, CommandLineIsCheckedBeforeAnythingIsTouched) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // Its first line.
    std::string err;
  };
  // Unknown commands, a wrong letter case and an empty command line all get this general text; a
  // known command with bad arguments gets its own usage line.
  const std::string usage = std::string(kStoreUsage) + "\n";
  const Case kCases[] = {
      {{}, 2, "", usage},
      {{"restore"}, 2, "", usage},
      {{"Check"}, 2, "", usage},
      {{"--help"}, 0, kStoreUsage, ""},
      {{"-h"}, 0, kStoreUsage, ""},
      {{"backup"}, 2, "", "usage: mwk-service store backup DEST\n"},
      {{"backup", "a", "b"}, 2, "", "usage: mwk-service store backup DEST\n"},
      {{"backup", "--force"}, 2, "", "usage: mwk-service store backup DEST\n"},
      {{"backup", ""}, 2, "", "usage: mwk-service store backup DEST\n"},
      {{"backup", "--help"}, 0, "usage: mwk-service store backup DEST", ""},
      {{"check", "now"}, 2, "", "usage: mwk-service store check\n"},
      {{"check", "-h"}, 0, "usage: mwk-service store check", ""},
      {{"rekey", "--new-key"}, 2, "", "usage: mwk-service store rekey [--new-key PATH]\n"},
      {{"rekey", "--new-key", ""}, 2, "", "usage: mwk-service store rekey [--new-key PATH]\n"},
      {{"rekey", "new.key"}, 2, "", "usage: mwk-service store rekey [--new-key PATH]\n"},
      {{"rekey", "--new-key", "k", "--help"},
       0,
       "usage: mwk-service store rekey [--new-key PATH]",
       ""},
  };
  for (const Case& c : kCases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.status, c.status);
    // Only the first line is compared, so the help text can change freely. When nothing was
    // printed, find gives npos and substr yields the whole, empty output.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Not even the store's directory may appear, although several rows name a valid command.
  EXPECT_EQ(testing::fileMode(dir_.file("kc")), -1) << "nothing was made";
}

TEST_F(StoreToolsTest, CheckCountsEveryRecordAndNamesEachFault) {
  // Checking a store that does not exist reports that instead of creating an empty one.
  EXPECT_EQ(run({"check"}).err,
            "could not check the store: there is no store at " + where_.databasePath + "\n");
  save("aaaa1111", connection("aaaa1111", "real-one"));
  save("bbbb2222", connection("bbbb2222", "real-two"));
  save("tunnel:t1", tunnel("tunnel-token-secret"));
  save("cloudflare-token", "cf-token-secret");
  Outcome r = run({"check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "store: " + where_.databasePath + "\nkey: " + where_.keyPath +
                       "\nintegrity: ok\nconnections: 2\ntunnels: 1\ncloudflare token: present\n"
                       "items that do not open: 0\nrecords that do not read: 0\n");
  EXPECT_EQ(r.err, "");

  save("cccc3333", connection("dddd4444", "real-three"));  // Not under its own key id.
  save("eeee5555", "not an entry");
  save("tunnel:t2", "{\"tunnelId\":\"t2\"}");
  save("stray", "v");
  // Sealed under a different key in the same database, so the item is present but does not open
  // with the store's own key.
  save("ffff6666", connection("ffff6666", "real-four"), dir_.file("other.key"));
  {
    // Goes round Store to write under another service name; such an item is counted but its
    // contents are not judged.
    SqliteSecretStore secrets(where_, random_);
    ASSERT_EQ(secrets.save("another.service", "x", "v"), platform::kSuccess);
  }
  // The ten items split up as four good records, four that do not read, one that does not open and
  // one of another service. The good counts stay at 2 and 1, because faulty records are left out
  // of them.
  r = run({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "store: " + where_.databasePath + "\nkey: " + where_.keyPath +
                       "\nintegrity: ok\nconnections: 2\ntunnels: 1\ncloudflare token: present\n"
                       "items of other services: 1\n"
                       "items that do not open: 1\nrecords that do not read: 4\n"
                       "does not open: ffff6666\n"
                       "does not read: cccc3333\ndoes not read: eeee5555\n"
                       "does not read: stray\ndoes not read: tunnel:t2\n");
  EXPECT_EQ(r.err, "the store has faults: see above\n");
  for (const char* secret : {"real-", "secret", "SSSS"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }

  // The key file is missing and createKey is still true, yet check must say so and not make a new
  // key. All ten items then fail to open, the foreign one included.
  SecretStoreLocation keyless = where_;
  keyless.keyPath = dir_.file("none.key");
  r = run({"check"}, keyless);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("key: " + keyless.keyPath + " (cannot be read)\n"), std::string::npos);
  EXPECT_NE(r.out.find("items that do not open: 10\n"), std::string::npos) << r.out;
}

TEST_F(StoreToolsTest, CheckFailsOnADamagedDatabase) {
  // Forty records with long values make the file span several pages, so that the last one can be
  // ruined while the start stays readable.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "aaaa" + std::to_string(1000 + i);
    save(id, connection(id, std::string(200, 'r')));
  }
  // No connection is open now: the file is the test's to damage. Its last page is overwritten.
  std::string bytes = testing::readFile(where_.databasePath);
  // Guards the subtraction below and makes sure that the overwritten page is far from the first.
  ASSERT_GT(bytes.size(), 4u * 4096);
  bytes.replace(bytes.size() - 4096, 4096, std::string(4096, '\x5a'));
  testing::writeFile(where_.databasePath, bytes);
  const Outcome r = run({"check"});
  EXPECT_EQ(r.status, 1);
  // The verdicts are printed before the failure, which shows that check reports what it learnt
  // even when the items cannot be read. Only the start is compared, since the page named next
  // depends on the file's layout.
  const std::string head = "store: " + where_.databasePath + "\nkey: " + where_.keyPath +
                           "\nintegrity: *** in database main ***\nintegrity: Page ";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.err, "could not check the store: database disk image is malformed\n");
}

TEST_F(StoreToolsTest, BackupSaysWhereTheKeyIsAndTheCopyChecksClean) {
  save("aaaa1111", connection("aaaa1111", "real-one"));
  save("cloudflare-token", "cf-token-secret");
  const std::string copy = dir_.file("copy.db");
  Outcome r = run({"backup", copy});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "copied 2 items to " + copy + "\nthe key is not in the copy: it is " +
                       where_.keyPath +
                       "; keep it apart from the copy, which opens only with it\n");
  // The copy is checked with the original key path and createKey false, which shows that it opens
  // with that key.
  r = run({"check"}, {copy, where_.keyPath, false});
  EXPECT_EQ(r.status, 0) << r.out;

  // The same destination again: an existing file is refused, and no success line is printed.
  r = run({"backup", copy});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "could not back up the store: " + copy + " exists already\n");
}

TEST_F(StoreToolsTest, RekeyRunsOnlyOnAStoreNoServiceUses) {
  save("aaaa1111", connection("aaaa1111", "real-one"));
  const std::string oldKey = testing::readFile(where_.keyPath);
  {
    // Stands in for the running service by holding the lock in shared mode, which is enough to
    // make the exclusive attempt of rekey fail. The enclosing block releases it before the next
    // run.
    platform::StoreLock service(where_.databasePath);
    ASSERT_EQ(service.lock(platform::StoreLock::Mode::kShared, false),
              platform::StoreLock::State::kHeld);
    const Outcome r = run({"rekey"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "could not change the store's key: the service is using the store; stop it "
              "first\n");
    // A refused rekey must leave the key file byte for byte as it was.
    EXPECT_EQ(testing::readFile(where_.keyPath), oldKey);
  }
  Outcome r = run({"rekey"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sealed 1 item under a new key\nthe new key is in " + where_.keyPath +
                       "; copies of the old key open nothing any more\n");
  EXPECT_NE(testing::readFile(where_.keyPath), oldKey);
  // The records still read through the same location, so the database and the key file were
  // changed together.
  EXPECT_EQ(run({"check"}).status, 0);

  // This store owns its key file, so the option does not apply and the command ends with the usage
  // status.
  r = run({"rekey", "--new-key", dir_.file("new.key")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "--new-key is only for a key given by MWK_KEYCHAIN_KEY or a systemd "
            "credential; the store's own key file is " +
                where_.keyPath + "\n");
}

TEST_F(StoreToolsTest, RekeyOfAKeyFromTheEnvironmentWritesANewFileOnly) {
  save("aaaa1111", connection("aaaa1111", "real-one"));
  // The same files, but with createKey false the key counts as supplied from outside, so rekey
  // must not overwrite it.
  const SecretStoreLocation given{where_.databasePath, where_.keyPath, false};
  const std::string oldKey = testing::readFile(where_.keyPath);
  Outcome r = run({"rekey"}, given);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "the key comes from " + where_.keyPath +
                       ", which this tool does not replace: give --new-key PATH\n");

  const std::string next = dir_.file("next.key");
  r = run({"rekey", "--new-key", next}, given);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sealed 1 item under a new key\nthe new key is in " + next +
                       ", and the store opens only with it now: put it in place of " +
                       where_.keyPath + " before the service starts again\n");
  // The old key file is untouched, but the items are now sealed under the new key. That is why
  // check fails below with the old location and passes with the new path.
  EXPECT_EQ(testing::readFile(where_.keyPath), oldKey);
  EXPECT_EQ(testing::fileMode(next), 0600);
  EXPECT_EQ(run({"check"}, given).status, 1);
  EXPECT_EQ(run({"check"}, {where_.databasePath, next, false}).status, 0);
}

}  // namespace
}  // namespace mwk::tools
