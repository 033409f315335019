/*
 * Exercises Store against an in-memory secret store that records the calls it gets and can be told
 * to fail. The tests cover listing, decoding, replacing and removing, then the two ways of
 * failing: a save throws and a read looks empty. Failure counts live in process-wide counters
 * shared by the tests, so they are compared with a value taken just before and not with fixed
 * numbers.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include "metrics/counters.h"
#include "testing/memory_secret_store.h"

namespace mwk::store {
namespace {

using Calls = std::vector<std::string>;

class StoreTest : public ::testing::Test {
 protected:
  testing::MemorySecretStore secrets_;
  // Holds a reference to secrets_, which is therefore declared first: it is built before store_
  // and destroyed after it.
  Store store_{secrets_};
};

TEST_F(StoreTest, EmptyStoreListsNothingAndLoadsNothing) {
  EXPECT_EQ(store_.accounts(), Calls{});
  EXPECT_EQ(store_.loadData("cloudflare-token"), std::nullopt);
  EXPECT_EQ(store_.load("abcd1234"), std::nullopt);
}

TEST_F(StoreTest, IdsListsEveryKindSortedByCharacterCode) {
  // Saved out of order on purpose; by character code '0' < 'c' < 't' < 'z', so digits come before
  // letters.
  for (const char* account : {"tunnel:x", "cloudflare-token", "zz000000", "0abc1234"}) {
    store_.saveData(account, "x");
  }
  secrets_.save("other.service", "aaaaaaaa", "x");  // Items of other services are not listed.
  EXPECT_EQ(store_.accounts(), (Calls{"0abc1234", "cloudflare-token", "tunnel:x", "zz000000"}));
}

TEST_F(StoreTest, LoadDecodesEntriesAndDropsOtherBytes) {
  const Entry entry{"L", "mwk_abcd1234" + std::string(32, 'A'), "bearer", "R", "http://127.0.0.1:1",
                    true};
  store_.saveData("abcd1234", encodeEntry(entry));
  store_.saveData("efgh5678", "cf-token-text");
  EXPECT_EQ(store_.load("abcd1234"), entry);
  EXPECT_EQ(store_.load("efgh5678"), std::nullopt);
  EXPECT_EQ(store_.loadData("efgh5678"), "cf-token-text");
}

TEST_F(StoreTest, SaveDataCreatesThenReplacesOneItem) {
  store_.saveData("cloudflare-token", "first");
  store_.saveData("cloudflare-token", "second");
  EXPECT_EQ(store_.loadData("cloudflare-token"), "second");
  EXPECT_EQ(store_.accounts(), Calls{"cloudflare-token"});
  // The first save tries an update, finds nothing and adds; the second needs only the update. The
  // last two calls come from loadData and accounts above.
  EXPECT_EQ(secrets_.calls(), (Calls{"update", "add", "update", "copyData", "copyAccounts"}));
}

TEST_F(StoreTest, SaveDataFailures) {
  struct Case {
    const char* name;
    int failUpdate;  // 0: no fault.
    int failAdd;
    bool existing;
    int code;
    Calls calls;
  };
  const Case kCases[] = {
      {"update refused: no add is tried", -25308, 0, true, -25308, {"update"}},
      {"update refused on a new account", 8, 0, false, 8, {"update"}},
      {"add fails after not found", 0, -25299, false, -25299, {"update", "add"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps its items, call record and injected faults away from the
    // next case.
    testing::MemorySecretStore secrets;
    Store store(secrets);
    if (c.existing) store.saveData("abcd1234", "old");
    // Saving the old value already leaves calls in the record, so only those after this point
    // belong to the save under test.
    const std::size_t before = secrets.calls().size();
    if (c.failUpdate != 0) secrets.failNextUpdate(c.failUpdate);
    if (c.failAdd != 0) secrets.failNextAdd(c.failAdd);
    const std::uint64_t failuresBefore = metrics::processCounters().storeSaveFailures();
    try {
      store.saveData("abcd1234", "new");
      // Reached only if the save returned normally; without it a missing exception would go
      // unnoticed here.
      ADD_FAILURE() << "no StoreError";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(std::string(error.what()), "keychain(" + std::to_string(c.code) + ")");
    }
    EXPECT_EQ(metrics::processCounters().storeSaveFailures(), failuresBefore + 1);
    const Calls calls = secrets.calls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
    // A failed save leaves the previous bytes in place.
    EXPECT_EQ(store.loadData("abcd1234"),
              c.existing ? std::optional<std::string>("old") : std::nullopt);
  }
}

TEST_F(StoreTest, StoreErrorTextIsKeychainWithTheCode) {
  EXPECT_STREQ(StoreError(8).what(), "keychain(8)");
  EXPECT_STREQ(StoreError(-25293).what(), "keychain(-25293)");
}

TEST_F(StoreTest, FailingReadsLookLikeNothingStoredAndAreCounted) {
  store_.saveData("abcd1234", encodeEntry(Entry{"L", "K", "bearer", "R", "D", {}}));
  const metrics::Counters& counters = metrics::processCounters();
  const std::uint64_t before = counters.storeReadFailures();
  EXPECT_EQ(store_.loadData("missing1"), std::nullopt);  // Not found is no failure.
  EXPECT_EQ(counters.storeReadFailures(), before);
  // Stays in force for the three reads that follow, until it is reset with 0.
  secrets_.failReads(-25308);
  EXPECT_EQ(store_.accounts(), Calls{});
  EXPECT_EQ(store_.loadData("abcd1234"), std::nullopt);
  EXPECT_EQ(store_.load("abcd1234"), std::nullopt);
  // One count for each of the three reads: load goes through loadData and must not count the same
  // failure twice.
  EXPECT_EQ(counters.storeReadFailures(), before + 3);
  secrets_.failReads(0);
  // The item was there all along; only the reads had failed.
  EXPECT_TRUE(store_.load("abcd1234"));
}

TEST_F(StoreTest, RemovedItemIsNoLongerLoaded) {
  store_.saveData("abcd1234", encodeEntry(Entry{"L", "K", "bearer", "R", "D", {}}));
  EXPECT_EQ(store_.remove("abcd1234"), platform::kSuccess);
  EXPECT_EQ(store_.load("abcd1234"), std::nullopt);
  EXPECT_EQ(store_.remove("abcd1234"), platform::kItemNotFound);
}

}  // namespace
}  // namespace mwk::store
