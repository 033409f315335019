/*
 * Tests the change commands against an in-memory secret store, a settable clock and queued random
 * bytes. Table tests run each command from a known entry and compare the whole reply, the
 * diagnostic lines and what is stored. Further tests follow the previous key and the policy
 * through series of changes. The last two run commands on several threads, to show that load,
 * change and save act as one step. For them the store wrapper yields after each read and records
 * successful saves in order.
 */
#include "control/entry_changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/entry_commands.h"
#include "store/bearer_key.h"
#include "testing/control_fixture.h"
#include "testing/memory_secret_store.h"

namespace mwk::control {
namespace {

using testing::Lines;
using testing::Request;

constexpr char kId[] = "abcd1234";
// Has the shape that rotate produces, a prefix with the id followed by 32 secret characters, so a
// rotated key differs from it in the secret part alone.
const std::string kKey = "mwk_abcd1234" + std::string(32, 'K');
const store::Entry kEntry{"Files", kKey, "bearer", "tok", "http://127.0.0.1:8080", std::nullopt};

// The bytes that make randomString draw exactly `secret` from the secret alphabet.
std::vector<std::uint8_t> secretBytes(std::string_view secret) {
  std::vector<std::uint8_t> bytes;
  for (char c : secret) {
    // The byte is the character's index in the alphabet. A character outside it would give npos,
    // which the cast turns into 255, so callers must pass secrets made of alphabet characters.
    bytes.push_back(static_cast<std::uint8_t>(store::kGuardAlphabetSecret.find(c)));
  }
  return bytes;
}

// The change command named by request.cmd, as the control socket runs it.
ControlResponse runChange(const ControlContext& context, const ControlRequest& request) {
  if (request.cmd == "pause") return setPaused(context, request, true);
  if (request.cmd == "resume") return setPaused(context, request, false);
  if (request.cmd == "edit") return editEntry(context, request);
  if (request.cmd == "rotate") return rotateEntry(context, request);
  // ADD_FAILURE marks the test as failed but lets it go on, so a default reply is still returned.
  ADD_FAILURE() << "not a change command: " << request.cmd;
  return {};
}

// A secret store that keeps every successful save in order, and yields between reading an item
// and returning it, so that unserialised changes of one connection would interleave.
class HistorySecrets final : public platform::SecretStore {
 public:
  Accounts copyAccounts(const std::string& service) override {
    return inner_.copyAccounts(service);
  }
  Data copyData(const std::string& service, const std::string& account) override {
    Data data = inner_.copyData(service, account);
    std::this_thread::yield();
    return data;
  }
  int update(const std::string& service, const std::string& account,
             const std::string& data) override {
    // Direct updates and adds are passed on without being recorded; the history holds what came in
    // through save.
    return inner_.update(service, account, data);
  }
  int add(const std::string& service, const std::string& account,
          const std::string& data) override {
    return inner_.add(service, account, data);
  }
  int save(const std::string& service, const std::string& account,
           const std::string& data) override {
    // The inner save and the append share one lock, so the order in saved_ is the order in which
    // the store took the data. With the append outside it, two saves could be listed the wrong way
    // round.
    std::lock_guard lock(mutex_);
    const int status = inner_.save(service, account, data);
    if (status == platform::kSuccess) saved_.push_back(data);
    return status;
  }
  int remove(const std::string& service, const std::string& account) override {
    return inner_.remove(service, account);
  }
  std::vector<std::string> saved() {
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // saving.
    std::lock_guard lock(mutex_);
    return saved_;
  }
  testing::MemorySecretStore& inner() { return inner_; }

 private:
  testing::MemorySecretStore inner_;
  std::mutex mutex_;
  std::vector<std::string> saved_;
};

// A context with the stored connection kId = kEntry.
class EntryChangesTest : public testing::ControlTest<HistorySecrets> {
 protected:
  // This save goes through the wrapper and becomes the first item of the history, which the
  // concurrency test counts as one extra save.
  EntryChangesTest() { store_.saveData(kId, store::encodeEntry(kEntry)); }

  // Reaches the store beneath the wrapper, to inject faults and read its call list. Saves made
  // through it bypass the history.
  testing::MemorySecretStore& memory_ = secrets_.inner();
};

// Every row must fail with its exact text, leave the stored bytes unchanged and still write the
// command's own line.
TEST_F(EntryChangesTest, FailuresStoreNothingAndWriteTheCommandsLine) {
  struct Case {
    const char* name;
    ControlRequest request;
    int failSave;  // A save fault for the secret store; 0 for none.
    std::string error;
    Lines lines;
  };
  const std::string ok = "http://localhost:9/x";
  // The texts are spelled out here, so a change to the wording used by the commands makes these
  // rows fail.
  const std::string kNoConnection = "no connection with that key id";
  const std::string kSaveFailed = "could not save to the keychain";
  // Rows with two bad fields pin the order of the checks: label before dest, dest before real.
  // Rows that pair a valid label with a later bad field show that the label already set on the
  // copy is not stored either.
  const Case kCases[] = {
      {"pause without id", Request{.cmd = "pause"}, 0, kNoConnection, {"paused key-id=?"}},
      {"resume without id", Request{.cmd = "resume"}, 0, kNoConnection, {"resumed key-id=?"}},
      {"edit without id",
       Request{.cmd = "edit", .label = "x"},
       0,
       kNoConnection,
       {"edited key-id=?"}},
      {"rotate without id", Request{.cmd = "rotate"}, 0, kNoConnection, {"new key for key-id=?"}},
      {"pause unknown id",
       Request{.cmd = "pause", .id = "zzzz9999"},
       0,
       kNoConnection,
       {"paused key-id=zzzz9999"}},
      {"rotate of the token's item",
       Request{.cmd = "rotate", .id = "cloudflare-token"},
       0,
       kNoConnection,
       {"new key for key-id=cloudflare-token"}},
      {"edit empty label with a valid dest",
       Request{.cmd = "edit", .label = "", .dest = ok, .id = kId},
       0,
       "a name is required",
       {"edited key-id=abcd1234"}},
      {"edit empty label before empty real",
       Request{.cmd = "edit", .label = "", .real = "", .id = kId},
       0,
       "a name is required",
       {"edited key-id=abcd1234"}},
      {"edit valid label with a dest on another host",
       Request{.cmd = "edit", .label = "New", .dest = "http://192.168.1.2:80", .id = kId},
       0,
       "the destination must be a program on this Mac",
       {"edited key-id=abcd1234"}},
      {"edit dest empty",
       Request{.cmd = "edit", .dest = "", .id = kId},
       0,
       "the destination must be a program on this Mac",
       {"edited key-id=abcd1234"}},
      {"edit dest without port before empty real",
       Request{.cmd = "edit", .real = "", .dest = "http://127.0.0.1", .id = kId},
       0,
       "the destination must be a program on this Mac",
       {"edited key-id=abcd1234"}},
      {"edit real empty after valid label and dest",
       Request{.cmd = "edit", .label = "New", .real = "", .dest = ok, .id = kId},
       0,
       "the program's key cannot be empty",
       {"edited key-id=abcd1234"}},
      {"edit real with LF",
       Request{.cmd = "edit", .label = "New", .real = "a\nb", .id = kId},
       0,
       "the program's key cannot hold line breaks",
       {"edited key-id=abcd1234"}},
      {"edit real with CR",
       Request{.cmd = "edit", .real = "a\r", .id = kId},
       0,
       "the program's key cannot hold line breaks",
       {"edited key-id=abcd1234"}},
      {"edit real with NUL",
       Request{.cmd = "edit", .real = std::string("\0", 1), .id = kId},
       0,
       "the program's key cannot hold line breaks",
       {"edited key-id=abcd1234"}},
      {"edit to a scheme the guard does not know",
       Request{.cmd = "edit", .label = "New", .id = kId, .scheme = "Basic"},
       0,
       "the scheme must be bearer, basic or raw",
       {"edited key-id=abcd1234"}},
      {"edit to basic with a credential without a colon",
       Request{.cmd = "edit", .id = kId, .scheme = "basic"},
       0,
       "a basic credential must be a user name and a password joined by a colon",
       {"edited key-id=abcd1234"}},
      {"pause cannot save",
       Request{.cmd = "pause", .id = kId},
       -25308,
       kSaveFailed,
       {"could not update key-id=abcd1234: keychain(-25308)", "paused key-id=abcd1234"}},
      {"edit cannot save",
       Request{.cmd = "edit", .label = "New", .id = kId},
       1555,
       kSaveFailed,
       {"could not update key-id=abcd1234: keychain(1555)", "edited key-id=abcd1234"}},
      {"rotate cannot save",
       Request{.cmd = "rotate", .id = kId},
       -25293,
       kSaveFailed,
       {"could not update key-id=abcd1234: keychain(-25293)", "new key for key-id=abcd1234"}},
  };
  // An item of the same service that is no connection. One row uses its name as an id, and its
  // content must survive.
  memory_.save(store_.service(), "cloudflare-token", "cf-token");
  // Raw bytes are compared rather than decoded entries, so a rewrite in another form would show
  // too.
  const std::string before = *store_.loadData(kId);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    notes_.clear();
    // Of all the rows, just "rotate cannot save" gets as far as drawing a key. The queued secrets
    // are identical, so it does not matter which of them it draws.
    random_.push(secretBytes(std::string(32, 'B')));
    // The rows with a fault carry an acceptable change, so the save is reached and its status
    // shows up in the first line. That line comes from withEntry and therefore stands before the
    // command's own.
    if (c.failSave != 0) memory_.failNextUpdate(c.failSave);
    EXPECT_EQ(runChange(context_, c.request), ControlResponse::failure(c.error));
    EXPECT_EQ(notes_.lines(), c.lines);
    EXPECT_EQ(store_.loadData(kId), before);
    EXPECT_EQ(store_.loadData("cloudflare-token"), "cf-token");
  }
}

// Each row compares the complete reply, the complete stored entry and the single diagnostic line,
// so an extra field changed by a command would be noticed.
TEST_F(EntryChangesTest, SuccessesStoreTheChangeAndReplyWithTheirFields) {
  struct Case {
    const char* name;
    ControlRequest request;
    store::Entry stored;
    bool replyHasLabelAndDest;
    std::string line;
  };
  store::Entry paused = kEntry, resumed = kEntry, edited = kEntry, spaced = kEntry;
  store::Entry basic = kEntry, raw = kEntry;
  basic.scheme = "basic";
  basic.real = "user:password";
  raw.scheme = "raw";
  paused.paused = true;
  // Resume writes the flag as false instead of removing it, even when the connection was never
  // paused.
  resumed.paused = false;
  edited.label = "New";
  edited.dest = "http://localhost:9/x?y=1";
  edited.real = "new-real";
  // Just an empty label or key is refused. White space, a tab included, passes the checks and is
  // stored untrimmed.
  spaced.label = " ";
  spaced.real = " \t ";
  const Case kCases[] = {
      {"pause", Request{.cmd = "pause", .id = kId}, paused, false, "paused key-id=abcd1234"},
      {"resume of a never paused connection", Request{.cmd = "resume", .id = kId}, resumed, false,
       "resumed key-id=abcd1234"},
      {"edit with only id", Request{.cmd = "edit", .id = kId}, kEntry, true,
       "edited key-id=abcd1234"},
      {"edit of all three",
       Request{.cmd = "edit", .label = "New", .real = "new-real", .dest = edited.dest, .id = kId},
       edited, true, "edited key-id=abcd1234"},
      {"edit to white space", Request{.cmd = "edit", .label = " ", .real = " \t ", .id = kId},
       spaced, true, "edited key-id=abcd1234"},
      {"edit to basic with user:password",
       Request{.cmd = "edit", .real = "user:password", .id = kId, .scheme = "basic"}, basic, true,
       "edited key-id=abcd1234"},
      {"edit of the scheme alone", Request{.cmd = "edit", .id = kId, .scheme = "raw"}, raw, true,
       "edited key-id=abcd1234"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts every row from kEntry, so no row depends on the one before. It runs ahead of the call
    // count below, which must cover the command alone.
    store_.saveData(kId, store::encodeEntry(kEntry));
    const std::size_t callsBefore = memory_.calls().size();
    notes_.clear();

    ControlResponse expected;
    expected.ok = true;
    expected.id = kId;
    if (c.replyHasLabelAndDest) {
      expected.label = c.stored.label;
      expected.dest = c.stored.dest;
    }
    EXPECT_EQ(runChange(context_, c.request), expected);
    // Even a change that alters nothing is stored again.
    EXPECT_EQ(memory_.calls().back(), "update");
    // The last call could also be an update left by the seeding save above, so the count shows
    // that the command itself reached the store.
    EXPECT_GT(memory_.calls().size(), callsBefore);
    EXPECT_EQ(store_.load(kId), c.stored);
    EXPECT_EQ(notes_.lines(), Lines{c.line});
  }
}

TEST_F(EntryChangesTest, PausedStateIsStoredPresentAndSetWithoutLookingAtIt) {
  // The second pause finds the connection already paused and must succeed just the same.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(setPaused(context_, Request{.cmd = "pause", .id = kId}, true).ok);
  EXPECT_EQ(store_.load(kId)->paused, true);
  EXPECT_TRUE(setPaused(context_, Request{.cmd = "resume", .id = kId}, false).ok);
  // Searches the stored bytes, because the flag has to be written out as false and not merely left
  // out.
  EXPECT_NE(store_.loadData(kId)->find("\"paused\":false"), std::string::npos);
}

// Two rotates in a row without a grace period: the id part of the key stays, the 32 characters
// after it change, and the replies carry no previousUntil.
TEST_F(EntryChangesTest, RotateKeepsTheIdAndReplacesTheSecret) {
  const std::string b(32, 'B'), c(32, '9');
  random_.push(secretBytes(b));
  random_.push(secretBytes(c));

  ControlResponse expected;
  expected.ok = true;
  expected.id = kId;
  expected.standIn = "mwk_abcd1234" + b;
  expected.label = kEntry.label;
  expected.dest = kEntry.dest;
  EXPECT_EQ(rotateEntry(context_, Request{.cmd = "rotate", .id = kId}), expected);
  store::Entry stored = kEntry;
  stored.standIn = *expected.standIn;
  EXPECT_EQ(store_.load(kId), stored);

  expected.standIn = "mwk_abcd1234" + c;
  EXPECT_EQ(rotateEntry(context_, Request{.cmd = "rotate", .id = kId}), expected);
  EXPECT_EQ(store_.load(kId)->standIn, *expected.standIn);
  // Two rotates at 32 bytes each. The id part is taken from the request and costs no random bytes.
  EXPECT_EQ(random_.bytesDrawn(), 64u);
  EXPECT_EQ(notes_.lines(), (Lines{"new key for key-id=abcd1234", "new key for key-id=abcd1234"}));
}

// A request for `cmd` on kId with a grace period.
ControlRequest rotateWithGrace(std::int64_t grace) {
  ControlRequest request = Request{.cmd = "rotate", .id = kId};
  request.grace = grace;
  return request;
}

TEST_F(EntryChangesTest, RotateWithGraceKeepsTheRetiredKeyUntilPreviousUntil) {
  const std::string b(32, 'B'), c(32, 'C'), d(32, 'D');
  for (const std::string& secret : {b, c, d}) random_.push(secretBytes(secret));
  // The fraction shows the rounding: 1700000000.75 is cut to 1700000000 before 3600 is added,
  // which gives 1700003600.
  clock_.set(1'700'000'000.75);

  ControlResponse reply = rotateEntry(context_, rotateWithGrace(3600));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.standIn, "mwk_abcd1234" + b);
  EXPECT_EQ(reply.previousUntil, 1'700'003'600);
  store::Entry stored = *store_.load(kId);
  EXPECT_EQ(stored.previousStandIn, kKey);
  EXPECT_EQ(stored.previousUntil, 1'700'003'600);

  // Within the grace period: the key just retired replaces the earlier one.
  clock_.set(1'700'000'100);
  reply = rotateEntry(context_, rotateWithGrace(60));
  // Counted from the new clock value: 1700000100 + 60. The earlier end time of 1700003600 is
  // overwritten, although it lies later.
  EXPECT_EQ(reply.previousUntil, 1'700'000'160);
  stored = *store_.load(kId);
  EXPECT_EQ(stored.standIn, "mwk_abcd1234" + c);
  // An entry holds one previous key. The original kKey stops working here, though its own grace
  // period had most of an hour left.
  EXPECT_EQ(stored.previousStandIn, "mwk_abcd1234" + b);

  // Without a grace period no old key works any longer.
  reply = rotateEntry(context_, Request{.cmd = "rotate", .id = kId});
  // The clock still stands at 1700000100, before the stored 1700000160. So it is the rotate that
  // clears the previous key here, not the expiry check in withEntry.
  EXPECT_EQ(reply.previousUntil, std::nullopt);
  stored = *store_.load(kId);
  EXPECT_EQ(stored.standIn, "mwk_abcd1234" + d);
  EXPECT_EQ(stored.previousStandIn, std::nullopt);
  EXPECT_EQ(stored.previousUntil, std::nullopt);

  const std::string before = *store_.loadData(kId);
  // One step outside either end of the range, as 30 days are 2592000 seconds. The three queued
  // secrets are used up by now and none is needed, because the grace is checked before a key is
  // drawn.
  for (std::int64_t grace : {-1, 2'592'001}) {
    EXPECT_EQ(rotateEntry(context_, rotateWithGrace(grace)),
              ControlResponse::failure("the grace period must be 0 to 30 days (2592000 seconds)"));
  }
  EXPECT_EQ(*store_.loadData(kId), before);
}

TEST_F(EntryChangesTest, PolicyAndPreviousKeySurviveEveryChangeAndEditClearsThem) {
  ControlRequest narrow = Request{.cmd = "edit", .id = kId};
  // Sets every policy member the test later clears. The country is given in lower case and is
  // expected back as "DE", so the stored policy is not a plain copy of the request.
  narrow.policy = {.expiresAt = 1'800'000'000,
                   .methods = std::vector<std::string>{"GET"},
                   .paths = std::vector<std::string>{"/api"},
                   .rateLimit = store::RateLimit{10, 60},
                   .countries = std::vector<std::string>{"de"}};
  ASSERT_TRUE(editEntry(context_, narrow).ok);
  random_.push(secretBytes(std::string(32, 'B')));
  ASSERT_TRUE(rotateEntry(context_, rotateWithGrace(600)).ok);
  const store::Entry narrowed = *store_.load(kId);
  EXPECT_EQ(narrowed.policy.countries, std::vector<std::string>{"DE"});

  // None of these requests mentions the policy or the previous key, so both must come through a
  // load, change and save unaltered.
  for (const ControlRequest& request :
       {ControlRequest(Request{.cmd = "pause", .id = kId}),
        ControlRequest(Request{.cmd = "resume", .id = kId}),
        ControlRequest(Request{.cmd = "edit", .label = "New", .id = kId})}) {
    SCOPED_TRACE(request.cmd);
    ASSERT_TRUE(runChange(context_, request).ok);
    const store::Entry stored = *store_.load(kId);
    EXPECT_EQ(stored.policy, narrowed.policy);
    EXPECT_EQ(stored.previousStandIn, narrowed.previousStandIn);
    EXPECT_EQ(stored.previousUntil, narrowed.previousUntil);
  }

  // A refused policy member stores nothing, not even the members before it.
  ControlRequest refused = Request{.cmd = "edit", .label = "Other", .id = kId};
  // The label and the expiry are acceptable and are handled before "get" is refused. The stored
  // label therefore has to remain "New", left by the last edit of the loop above.
  refused.policy = {.expiresAt = 0, .methods = std::vector<std::string>{"get"}};
  EXPECT_EQ(editEntry(context_, refused),
            ControlResponse::failure("a method must be an upper-case name, like GET"));
  EXPECT_EQ(store_.load(kId)->policy, narrowed.policy);
  EXPECT_EQ(store_.load(kId)->label, "New");

  ControlRequest clear = Request{.cmd = "edit", .id = kId};
  // A zero or an empty list, when present in the request, removes that restriction. A member left
  // out keeps it, as the label edit above showed.
  clear.policy = {.expiresAt = 0,
                  .methods = std::vector<std::string>{},
                  .paths = std::vector<std::string>{},
                  .rateLimit = store::RateLimit{0, 0},
                  .countries = std::vector<std::string>{}};
  ASSERT_TRUE(editEntry(context_, clear).ok);
  EXPECT_TRUE(store_.load(kId)->policy.empty());

  // The next change after the grace period drops the previous key.
  clock_.set(static_cast<double>(*narrowed.previousUntil));
  ASSERT_TRUE(setPaused(context_, Request{.cmd = "pause", .id = kId}, true).ok);
  EXPECT_EQ(store_.load(kId)->previousStandIn, std::nullopt);
  EXPECT_EQ(store_.load(kId)->previousUntil, std::nullopt);
}

TEST_F(EntryChangesTest, WithEntryDropsWhatARefusedChangeAltered) {
  const ControlResponse reply =
      withEntry(context_, Request{.cmd = "edit", .id = kId}, [](store::Entry& entry) {
        entry.label = "altered";
        entry.paused = true;
        return std::optional<std::string>("refused");
      });
  EXPECT_EQ(reply, ControlResponse::failure("refused"));
  EXPECT_EQ(store_.load(kId), kEntry);
  // withEntry itself writes a line just for a failed save. The line for a refused command comes
  // from the command, which is bypassed here.
  EXPECT_EQ(notes_.lines(), Lines{});
}

// The stored entry after every save, in the order the saves happened.
std::vector<store::Entry> savedEntries(HistorySecrets& secrets) {
  std::vector<store::Entry> entries;
  // The decoded result is used unchecked, so the history must hold encoded entries alone. The
  // token item of another test is saved through memory_ and never enters it.
  for (const std::string& bytes : secrets.saved()) entries.push_back(*store::decodeEntry(bytes));
  return entries;
}

// Each save is a load, a change and a save of the whole entry. Unserialised, a pause that loaded
// the entry before a rotate saved it writes the replaced key back; so a key (or a label) that
// has been replaced must never be stored again.
TEST_F(EntryChangesTest, ConcurrentChangesNeverStoreAReplacedValueAgain) {
  constexpr int kThreads = 4;
  constexpr int kOpsPerThread = 200;
  // The index is (t + i) % 4, so at the same step i the four threads run four different commands
  // on the one connection.
  const char* const kCommands[] = {"rotate", "pause", "edit", "resume"};
  // One distinct 32-character secret per rotate: each draws its 32 bytes in one request.
  int rotates = 0;
  // Uses the same index as the threads below. Each thread rotates on every fourth step, 50 times
  // in 200, which makes 200 rotates in all.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kOpsPerThread; ++i) rotates += (t + i) % 4 == 0;
  }
  for (int k = 0; k < rotates; ++k) {
    std::string secret(32, 'A');
    // Writes k in base 62, lowest digit first, over the first three characters. For k = 130 the
    // indices are 6, 2 and 0, followed by 29 times 'A'. Three digits cover 238328 values, so the
    // 200 secrets all differ.
    for (int n = k, digit = 0; digit < 3; n /= 62, ++digit) {
      secret[digit] = store::kGuardAlphabetSecret[n % 62];
    }
    random_.push(secretBytes(secret));
  }

  std::mutex mutex;
  std::set<std::string> rotateKeys;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop goes on changing its own t while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOpsPerThread; ++i) {
        ControlRequest request = Request{.cmd = kCommands[(t + i) % 4], .id = kId};
        // Labels never repeat, because i stays below 1000: thread 2 at step 5 writes "label-2005".
        // A label seen again after its replacement can then only mean a lost edit.
        if (request.cmd == "edit") request.label = "label-" + std::to_string(t * 1000 + i);
        const ControlResponse reply = runChange(context_, request);
        if (!reply.ok) ++failures;
        if (request.cmd == "rotate" && reply.ok) {
          std::lock_guard lock(mutex);
          rotateKeys.insert(*reply.standIn);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(failures, 0);
  // A set drops duplicates, so matching sizes mean that no two rotates replied with the same key.
  ASSERT_EQ(rotateKeys.size(), static_cast<std::size_t>(rotates));

  const std::vector<store::Entry> saved = savedEntries(secrets_);
  // The seeding save of the fixture plus 4 * 200 commands, 801 in total. Item 0 is the seed, so
  // the comparison below starts at 1.
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(1 + kThreads * kOpsPerThread));
  std::set<std::string> replacedKeys, replacedLabels;
  std::set<std::string> storedKeys{kKey};
  for (std::size_t i = 1; i < saved.size(); ++i) {
    const store::Entry& previous = saved[i - 1];
    const store::Entry& current = saved[i];
    // The old value is noted before the current one is checked. If the saves held keys K, B, K,
    // step 1 would mark K as replaced and step 2 would fail on finding it again.
    if (current.standIn != previous.standIn) replacedKeys.insert(previous.standIn);
    if (current.label != previous.label) replacedLabels.insert(previous.label);
    ASSERT_FALSE(replacedKeys.contains(current.standIn)) << "a replaced key came back, save " << i;
    ASSERT_FALSE(replacedLabels.contains(current.label)) << "a lost edit, save " << i;
    storedKeys.insert(current.standIn);
  }
  // Every rotate's key was stored, and the last one stored is the one that stays.
  storedKeys.erase(kKey);
  // Equality works both ways: no rotate replied with a key that was never stored, and no key was
  // stored that no reply announced.
  EXPECT_EQ(storedKeys, rotateKeys);
  EXPECT_EQ(store_.load(kId)->standIn, saved.back().standIn);
  EXPECT_EQ(store_.load(kId)->label, saved.back().label);
}

// A pause that loaded the entry before the removal and saved it afterwards would store the
// connection again. The timing differs from run to run, hence many rounds, each with a freshly
// stored entry.
TEST_F(EntryChangesTest, AConcurrentPauseCannotBringARemovedConnectionBack) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    store_.saveData(kId, store::encodeEntry(kEntry));
    std::atomic<bool> removed = false;
    std::atomic<int> pauses = 0;
    ControlResponse afterRemoval;
    std::thread pauser([&] {
      while (!removed) {
        // The result is ignored, because this pause may run before or after the removal and either
        // outcome is fine.
        setPaused(context_, Request{.cmd = "pause", .id = kId}, true);
        ++pauses;
      }
      // Runs once removed has been seen, so the removal is complete and this pause has to fail.
      // The main thread reads the reply after join, which orders the two accesses.
      afterRemoval = setPaused(context_, Request{.cmd = "pause", .id = kId}, true);
    });
    while (pauses < 2) std::this_thread::yield();
    // Two pauses have finished by now, so the pauser is known to be looping and the removal falls
    // among its changes.
    EXPECT_TRUE(removeEntry(context_, Request{.cmd = "remove", .id = kId}).ok);
    // Must be set before the join, as the pauser loops until it sees the flag.
    removed = true;
    pauser.join();
    EXPECT_EQ(store_.loadData(kId), std::nullopt);
    EXPECT_EQ(afterRemoval, ControlResponse::failure("no connection with that key id"));
  }
}

}  // namespace
}  // namespace mwk::control
