/*
 * Runs the commands against an in-memory secret store with scripted random bytes, so that keys,
 * replies and notes can be compared exactly. A test scripts the next key or plants raw records,
 * calls a command, and then checks the reply together with what the store and the notes hold.
 * Calls recorded by the secret store show whether a refused command tried to save or remove
 * something. Planting is recorded there as well, so tests that look at the calls first remember
 * how many there were.
 */
#include "control/entry_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/dispatch.h"
#include "store/bearer_key.h"
#include "testing/control_fixture.h"
#include "testing/fake_random.h"
#include "testing/memory_secret_store.h"

namespace mwk::control {
namespace {

using testing::Lines;
using testing::Request;

// Spelled out again because the constant in the implementation is local to its file. A change of
// the wording there makes these tests fail.
constexpr char kAddRequired[] =
    "a label, a real credential and a destination on this Mac, like http://127.0.0.1:8080, are "
    "required";

// The random bytes that make randomString draw exactly `text` from `alphabet`.
std::vector<std::uint8_t> bytesFor(std::string_view text, std::string_view alphabet) {
  std::vector<std::uint8_t> bytes;
  // Each byte is the position of its character in the alphabet, so the text may hold only
  // characters of that alphabet.
  for (char c : text) bytes.push_back(static_cast<std::uint8_t>(alphabet.find(c)));
  return bytes;
}

class EntryCommandsTest : public testing::ControlTest<> {
 protected:
  // The next key that add makes: "mwk_" + id + secret.
  void scriptKey(std::string_view id, std::string_view secret) {
    // The id must be pushed before the secret, in the order in which the key draws them. Swapped,
    // the bytes would be read against the wrong alphabet.
    random_.push(bytesFor(id, store::kGuardAlphabetID));
    random_.push(bytesFor(secret, store::kGuardAlphabetSecret));
  }
  void plant(const std::string& account, const std::string& bytes) {
    // Goes past the store's own encoding, so a test can plant bytes that do not decode as an
    // entry.
    secrets_.save(store_.service(), account, bytes);
  }
  // True when a save was tried since the first `skip` calls.
  bool savedAfter(std::size_t skip) {
    const Lines calls = secrets_.calls();
    for (std::size_t i = skip; i < calls.size(); ++i) {
      // Either call counts as an attempt, whether or not it succeeded.
      if (calls[i] == "update" || calls[i] == "add") return true;
    }
    return false;
  }
};

// Fills the expected reply by hand instead of calling connectionReply, so that comparing the two
// really tests that function. Members not set here, such as scheme and previousUntil, must be
// absent in the actual reply as well.
ControlResponse success(std::string id, std::string standIn, std::string label, std::string dest) {
  ControlResponse reply;
  reply.ok = true;
  reply.id = std::move(id);
  reply.standIn = std::move(standIn);
  reply.label = std::move(label);
  reply.dest = std::move(dest);
  return reply;
}

TEST_F(EntryCommandsTest, AddStoresABearerEntryUnderAFreshKeyId) {
  const std::string secret(32, 'Z');
  scriptKey("abcd1234", secret);
  const std::string key = "mwk_abcd1234" + secret;
  const std::string dest = "http://localhost:3000/api?x=1";  // Stored as given, path and all.

  const ControlResponse reply =
      addEntry(context_, Request{.cmd = "add", .label = "Files", .real = "tok", .dest = dest});

  EXPECT_EQ(reply, success("abcd1234", key, "Files", dest));
  EXPECT_EQ(store_.load("abcd1234"), (store::Entry{"Files", key, "bearer", "tok", dest, {}}));
  // A new entry has no pause state at all, and the encoded record leaves the member out instead of
  // writing false.
  EXPECT_EQ(store_.loadData("abcd1234")->find("paused"), std::string::npos);
  EXPECT_EQ(notes_.lines(), Lines{"added key-id=abcd1234"});
  // 8 bytes for the id and 32 for the secret: one byte for each character after the prefix, and no
  // other draw.
  EXPECT_EQ(random_.bytesDrawn(), 40u);
}

// Equal fields are not treated as a duplicate. Each add draws its own key, so the second
// connection gets its own id and does not replace the first.
TEST_F(EntryCommandsTest, AddWithTheSameFieldsTwiceMakesTwoConnections) {
  scriptKey("aaaa0000", std::string(32, 'A'));
  scriptKey("bbbb1111", std::string(32, 'B'));
  const ControlRequest request =
      Request{.cmd = "add", .label = "x", .real = "r", .dest = "http://127.0.0.1:80"};
  EXPECT_EQ(addEntry(context_, request).id, "aaaa0000");
  EXPECT_EQ(addEntry(context_, request).id, "bbbb1111");
  EXPECT_EQ(store_.accounts(), (Lines{"aaaa0000", "bbbb1111"}));
}

TEST_F(EntryCommandsTest, AddChecksItsFields) {
  struct Case {
    const char* name;
    // Optional, so that an absent member and an empty one are separate cases; both must be
    // refused.
    std::optional<std::string> label, real, dest;
    bool accepted;
  };
  const std::string ok = "http://127.0.0.1:8080";
  // Only emptiness is tested for a label, so one of spaces passes, and a tab is allowed in a
  // credential. The NUL case gives its length of 3, because without it the string would end after
  // the first letter and be accepted.
  const Case kCases[] = {
      {"label absent", std::nullopt, "r", ok, false},
      {"label empty", "", "r", ok, false},
      {"label of spaces", "   ", "r", ok, true},
      {"real absent", "l", std::nullopt, ok, false},
      {"real empty", "l", "", ok, false},
      {"real of spaces and a tab", "l", " \t ", ok, true},
      {"real with LF", "l", "a\nb", ok, false},
      {"real with CR", "l", "a\rb", ok, false},
      {"real with NUL", "l", std::string("a\0b", 3), ok, false},
      {"dest absent", "l", "r", std::nullopt, false},
      {"dest empty", "l", "r", "", false},
      {"dest https", "l", "r", "https://127.0.0.1:8080", false},
      {"dest without port", "l", "r", "http://127.0.0.1", false},
      {"dest on another host", "l", "r", "http://192.168.1.2:80", false},
      {"dest on localhost with a path", "l", "r", "http://localhost:3000/a/b", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, random source and notes. A refused case can then demand that
    // all of them are untouched, even after an accepted case.
    testing::MemorySecretStore secrets;
    store::Store store(secrets);
    testing::ScriptedRandom random({}, 0);
    Lines lines;
    const ControlContext context{store,
                                 activity_,
                                 random,
                                 clock_,
                                 [&lines](const std::string& line) { lines.push_back(line); },
                                 locks_,
                                 unreachable_,
                                 tunnels_};
    const ControlResponse reply =
        addEntry(context, Request{.cmd = "add", .label = c.label, .real = c.real, .dest = c.dest});
    if (c.accepted) {
      ASSERT_TRUE(reply.ok);
      // The credential must come back exactly as given, with its spaces and tab not trimmed.
      EXPECT_EQ(store.load(*reply.id)->real, *c.real);
      EXPECT_EQ(lines, Lines{"added key-id=" + *reply.id});
    } else {
      EXPECT_EQ(reply, ControlResponse::failure(kAddRequired));
      EXPECT_EQ(store.accounts(), Lines{});
      EXPECT_EQ(lines, Lines{});
      // Shows that the checks come before the key is made: a refused request uses up no random
      // bytes.
      EXPECT_EQ(random.bytesDrawn(), 0u);
    }
  }
}

TEST_F(EntryCommandsTest, AddStoresTheChosenSchemeThatShowNames) {
  struct Case {
    const char* name;
    std::optional<std::string> scheme;
    std::string real;
    // Also decides the course of the loop: an empty value means that add must refuse, and shown
    // then holds the text of the refusal.
    std::string stored;                // The stored scheme; empty when refused.
    std::optional<std::string> shown;  // What show says; a refusal's text when refused.
  };
  const Case kCases[] = {
      {"no scheme", std::nullopt, "tok", "bearer", std::nullopt},
      {"bearer", "bearer", "tok", "bearer", std::nullopt},
      {"basic", "basic", "user:pa:ss", "basic", "basic"},
      {"raw", "raw", "token abc", "raw", "raw"},
      {"upper case", "Bearer", "tok", "", "the scheme must be bearer, basic or raw"},
      {"empty", "", "tok", "", "the scheme must be bearer, basic or raw"},
      {"basic without a colon", "basic", "user", "",
       "a basic credential must be a user name and a password joined by a colon"},
  };
  // Gives each stored case its own id: scheme0a, scheme0b and so on, 8 characters each.
  char last = 'a';
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Refused cases script nothing, since they draw nothing and the leftover bytes would go into
    // the key of the next case.
    if (!c.stored.empty()) scriptKey(std::string("scheme0") + last++, std::string(32, 'S'));
    // The cases share one store, so a refusal is checked by an unchanged count and not by an empty
    // store.
    const std::size_t accounts = store_.accounts().size();
    const ControlResponse added = addEntry(context_, Request{.cmd = "add",
                                                             .label = "l",
                                                             .real = c.real,
                                                             .dest = "http://127.0.0.1:8080",
                                                             .scheme = c.scheme});
    if (c.stored.empty()) {
      EXPECT_EQ(added, ControlResponse::failure(*c.shown));
      EXPECT_EQ(store_.accounts().size(), accounts);
      continue;
    }
    ASSERT_TRUE(added.ok);
    // The reply to add does not name the scheme, even for basic or raw; show does, and leaves it
    // absent for bearer.
    EXPECT_EQ(added.scheme, std::nullopt);
    EXPECT_EQ(store_.load(*added.id)->scheme, c.stored);
    EXPECT_EQ(store_.load(*added.id)->real, c.real);
    EXPECT_EQ(showEntry(context_, Request{.cmd = "show", .id = added.id}).scheme, c.shown);
  }
}

TEST_F(EntryCommandsTest, AddThatCannotSaveReportsTheKeychainStatus) {
  struct Case {
    const char* name;
    // Zero means that this step is not made to fail. The two cases cover both calls through which
    // a save can be refused.
    int failUpdate, failAdd;
    std::string line;
  };
  const Case kCases[] = {
      {"update refused", -25308, 0, "could not save key-id=abcd1234: keychain(-25308)"},
      {"add refused", 0, 1555, "could not save key-id=abcd1234: keychain(1555)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same id can be scripted for both cases because neither save leaves an entry behind.
    scriptKey("abcd1234", std::string(32, 'Q'));
    if (c.failUpdate != 0) secrets_.failNextUpdate(c.failUpdate);
    if (c.failAdd != 0) secrets_.failNextAdd(c.failAdd);
    // Without this the second case would also see the line of the first.
    notes_.clear();
    EXPECT_EQ(
        addEntry(context_,
                 Request{.cmd = "add", .label = "l", .real = "r", .dest = "http://127.0.0.1:1"}),
        ControlResponse::failure("could not save to the keychain"));
    // The status number goes to the notes only; the caller gets a general text without it.
    EXPECT_EQ(notes_.lines(), Lines{c.line});
    EXPECT_EQ(store_.accounts(), Lines{});
  }
}

TEST_F(EntryCommandsTest, AddChecksAndStoresThePolicyThatShowAndListReturn) {
  ControlRequest request =
      Request{.cmd = "add", .label = "Narrow", .real = "tok", .dest = "http://127.0.0.1:8080"};
  // An expiry of 1 lies just after the start of 1970, so it is in range but already past.
  request.policy = {.expiresAt = 1, .methods = std::vector<std::string>{"GET"}};
  EXPECT_EQ(addEntry(context_, request),
            ControlResponse::failure("the expiry must be in the future"));
  // The policy is now valid and the destination lacks its port, so the refusal must come from the
  // fields.
  request.policy.expiresAt.reset();
  request.dest = "http://127.0.0.1";
  EXPECT_EQ(addEntry(context_, request), ControlResponse::failure(kAddRequired));
  EXPECT_TRUE(store_.accounts().empty());

  request.dest = "http://127.0.0.1:8080";
  // Two values are not in their stored form: the path has an encoded letter and the country is in
  // lower case.
  request.policy = {.expiresAt = 1'800'000'000,
                    .methods = std::vector<std::string>{"GET", "HEAD"},
                    .paths = std::vector<std::string>{"/%61pi"},
                    .rateLimit = store::RateLimit{60, 60},
                    .countries = std::vector<std::string>{"fr"}};
  scriptKey("abcd1234", std::string(32, 'K'));
  const ControlResponse added = addEntry(context_, request);
  ASSERT_TRUE(added.ok);
  // The expected policy is the requested one with those two values normalised: %61 is the letter
  // a, which gives /api, and fr becomes FR. Add, the store, show and list must all agree on it.
  store::Policy stored = request.policy;
  stored.paths = {{"/api"}};
  stored.countries = {{"FR"}};
  EXPECT_EQ(added.policy, stored);
  EXPECT_EQ(store_.load("abcd1234")->policy, stored);

  const ControlResponse shown = showEntry(context_, Request{.cmd = "show", .id = "abcd1234"});
  EXPECT_EQ(shown.policy, stored);
  EXPECT_EQ(shown.previousUntil, std::nullopt);
  const ControlResponse listed = listEntries(context_);
  ASSERT_EQ(listed.items->size(), 1u);
  EXPECT_EQ(listed.items->front().policy, stored);

  // The list item carries the policy members flat, after the fields it always had.
  EXPECT_EQ(
      *writeResponse(listEntries(context_)),
      R"({"ok":true,"items":[{"id":"abcd1234","label":"Narrow","dest":"http://127.0.0.1:8080",)"
      R"("paused":false,"expiresAt":1800000000,"methods":["GET","HEAD"],"paths":["/api"],)"
      R"("rateLimit":{"requests":60,"seconds":60},"countries":["FR"]}]})");
}

TEST_F(EntryCommandsTest, ShowReturnsTheKeyButNeverTheRealCredential) {
  const std::string key = "mwk_abcd1234" + std::string(32, 'k');
  // The entry is paused, and show still returns it in full. Its reply says nothing about the
  // pause.
  plant("abcd1234", store::encodeEntry({"Files", key, "bearer", "secret-real", "http://x", true}));
  EXPECT_EQ(showEntry(context_, Request{.cmd = "show", .id = "abcd1234"}),
            success("abcd1234", key, "Files", "http://x"));
  EXPECT_EQ(notes_.lines(), Lines{});
}

TEST_F(EntryCommandsTest, ShowAndRemoveOfNothing) {
  plant("cloudflare-token", "cf-token");
  plant("tunnel:abc", R"({"id":"abc","hostname":"h.example.com"})");
  // Taken after planting, so that the saves made by plant itself are not counted below.
  const std::size_t planted = secrets_.calls().size();
  // An absent id, a well-formed id with no entry behind it, and the names of two records that are
  // not connections. Show gives the same answer to all four.
  const std::optional<std::string> kIds[] = {std::nullopt, "zzzz9999", "cloudflare-token",
                                             "tunnel:abc"};
  for (const auto& id : kIds) {
    SCOPED_TRACE(id.value_or("(absent)"));
    EXPECT_EQ(showEntry(context_, Request{.cmd = "show", .id = id}),
              ControlResponse::failure("no connection with that key id"));
  }
  EXPECT_EQ(removeEntry(context_, Request{.cmd = "remove"}),
            ControlResponse::failure("nothing to remove for that key id"));
  EXPECT_EQ(removeEntry(context_, Request{.cmd = "remove", .id = "zzzz9999"}),
            ControlResponse::failure("nothing to remove for that key id"));
  EXPECT_EQ(notes_.lines(), Lines{});
  EXPECT_FALSE(savedAfter(planted));
}

TEST_F(EntryCommandsTest, ListOrdersByKeyIdAndSkipsOtherRecords) {
  const auto entry = [](const char* label, std::optional<bool> paused) {
    return store::encodeEntry({label, "mwk_" + std::string(40, 'a'), "bearer", "r",
                               std::string("http://") + label, paused});
  };
  // Planted out of order on purpose. The command does not sort, so the expected order is the one
  // in which the store names its accounts.
  plant("zz000001", entry("first-made", std::nullopt));
  plant("0abc1234", entry("last-made", true));
  plant("m0000000", entry("middle", false));
  plant("cloudflare-token", "cf-token");
  plant("tunnel:abc", R"({"id":"abc","hostname":"h.example.com"})");
  // The name has the form of a key id, but the record lacks its scheme and does not decode, so it
  // must not be listed.
  plant("bad00000", R"({"label":"no scheme","standIn":"s","real":"r","dest":"d"})");

  ControlResponse expected;
  expected.ok = true;
  // An entry without a pause state and one with false both appear as not paused.
  expected.items = std::vector<ControlItem>{
      {"0abc1234", "last-made", "http://last-made", true},
      {"m0000000", "middle", "http://middle", false},
      {"zz000001", "first-made", "http://first-made", false},
  };
  EXPECT_EQ(listEntries(context_), expected);
  EXPECT_EQ(notes_.lines(), Lines{});
}

TEST_F(EntryCommandsTest, ListOfOnlyOtherRecordsIsAnEmptyList) {
  plant("cloudflare-token", "cf-token");
  ControlResponse expected;
  expected.ok = true;
  // The list must be present and empty, which is different from an absent list.
  expected.items.emplace();
  EXPECT_EQ(listEntries(context_), expected);
  // With failing reads the records are skipped one by one, so the reply is still a success with an
  // empty list.
  secrets_.failReads(-25308);
  EXPECT_EQ(listEntries(context_), expected);
}

TEST_F(EntryCommandsTest, RemoveDeletesOnceThenFindsNothing) {
  scriptKey("abcd1234", std::string(32, 'R'));
  ASSERT_TRUE(
      addEntry(context_,
               Request{.cmd = "add", .label = "l", .real = "r", .dest = "http://127.0.0.1:1"})
          .ok);
  ControlResponse removed;
  removed.ok = true;
  removed.id = "abcd1234";
  EXPECT_EQ(removeEntry(context_, Request{.cmd = "remove", .id = "abcd1234"}), removed);
  EXPECT_EQ(removeEntry(context_, Request{.cmd = "remove", .id = "abcd1234"}),
            ControlResponse::failure("nothing to remove for that key id"));
  EXPECT_EQ(showEntry(context_, Request{.cmd = "show", .id = "abcd1234"}),
            ControlResponse::failure("no connection with that key id"));
  // Exactly two notes: the second remove and the show that follows leave none.
  EXPECT_EQ(notes_.lines(), (Lines{"added key-id=abcd1234", "removed key-id=abcd1234"}));
}

TEST_F(EntryCommandsTest, RemoveDeletesWithoutReadingFirst) {
  // These bytes would not decode, so the remove succeeds only if it does not look at them.
  plant("abcd1234", "not an entry at all");
  EXPECT_TRUE(removeEntry(context_, Request{.cmd = "remove", .id = "abcd1234"}).ok);
  EXPECT_EQ(secrets_.calls().back(), "remove");
  EXPECT_EQ(store_.loadData("abcd1234"), std::nullopt);
}

TEST_F(EntryCommandsTest, OnlyIdsOfTheKeyIdFormNameConnections) {
  // Every other record of the store, even one that reads as an entry, is no connection.
  const std::string entry = store::encodeEntry(
      {"l", "mwk_" + std::string(40, 'a'), "bearer", "r", "http://127.0.0.1:1", std::nullopt});
  // The last six names each miss the form of a key id: upper case, 7 characters, 9 characters, a
  // hyphen, an underscore, and nothing at all.
  const std::string kIds[] = {"cloudflare-token", "tunnel:abc", "ABCD1234", "abcd123",
                              "abcd12345",        "abcd-234",   "abcd_234", ""};
  // Each name gets a record that decodes as an entry, so a refusal can come only from the form of
  // the name.
  for (const std::string& id : kIds) plant(id, entry);
  const std::size_t planted = secrets_.calls().size();
  const std::string kNoConnection = "no connection with that key id";
  const Request kRequests[] = {
      {.cmd = "show"},   {.cmd = "remove"}, {.cmd = "pause"},
      {.cmd = "resume"}, {.cmd = "rotate"}, {.cmd = "edit", .label = "taken over"},
  };
  // Enough random bytes for a rotate that wrongly got as far as making a key, so that the checks
  // below would report it.
  random_.push(std::vector<std::uint8_t>(4096, 7));
  for (const std::string& id : kIds) {
    // Copied for each round because the id is filled in below. Going through dispatch also covers
    // pause, resume, rotate and edit.
    for (Request request : kRequests) {
      SCOPED_TRACE(request.cmd + " " + id);
      request.id = id;
      EXPECT_EQ(dispatch(context_, request),
                ControlResponse::failure(
                    request.cmd == "remove" ? "nothing to remove for that key id" : kNoConnection));
    }
    // A refused edit or rotate must leave the record as it was, byte for byte.
    EXPECT_EQ(store_.loadData(id), entry);
  }
  const Lines calls = secrets_.calls();
  EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(planted), calls.end(), "remove"),
            0);
  EXPECT_FALSE(savedAfter(planted));
}

}  // namespace
}  // namespace mwk::control
