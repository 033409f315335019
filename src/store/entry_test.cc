/*
 * Checks that an entry survives being written as JSON and read back, and which stored bytes the
 * reader refuses. Written output is parsed again before it is compared, so member order and
 * spacing don't matter. The decode tables splice one odd member into a valid base object, so a
 * refusal can be traced to that member. Entries with policy or previous-key members get tests of
 * their own, because decodeEntry reads those in a second pass over the bytes.
 */
#include "store/entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mwk::store {
namespace {

// The quotes inside the credential make the encoder escape them. The final nullopt leaves paused
// absent, and the policy and previous key keep their empty defaults.
Entry sample() {
  return Entry{"Photos",
               "mwk_abcdefgh" + std::string(32, 'Z'),
               "bearer",
               "s3cret/\"x\"",
               "http://127.0.0.1:8080",
               std::nullopt};
}

TEST(EntryTest, EncodeWritesPausedOnlyWhenPresent) {
  Entry entry = sample();
  nlohmann::json written = nlohmann::json::parse(encodeEntry(entry));
  EXPECT_EQ(written, (nlohmann::json{{"label", "Photos"},
                                     {"standIn", entry.standIn},
                                     {"scheme", "bearer"},
                                     {"real", "s3cret/\"x\""},
                                     {"dest", "http://127.0.0.1:8080"}}));
  for (bool paused : {true, false}) {
    // False must be written as well as true, since the encoder asks whether the optional holds a
    // value, not what the value is. Six members are the five texts plus paused.
    entry.paused = paused;
    written = nlohmann::json::parse(encodeEntry(entry));
    EXPECT_EQ(written.size(), 6u);
    EXPECT_EQ(written.at("paused"), paused);
  }
}

TEST(EntryTest, EncodeThenDecodeGivesTheSameEntry) {
  Entry entry = sample();
  // A two-byte and a four-byte UTF-8 character, then a newline and a tab that JSON can only carry
  // escaped. The text is valid UTF-8, because the encoder would put replacement characters in
  // place of broken bytes and the round trip would no longer be equal.
  entry.label = "Caf\xC3\xA9 \xF0\x9F\x93\xB7\n\t";
  for (std::optional<bool> paused :
       {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    entry.paused = paused;
    EXPECT_EQ(decodeEntry(encodeEntry(entry)), entry);
  }
}

TEST(EntryTest, DecodeFollowsTheReadingRules) {
  // The label member and its comma take up the first 12 characters, so base.substr(12) is the same
  // object body without a label. Changing the label text here or moving it from the front breaks
  // the cases that cut there.
  const std::string base = R"("label":"L","standIn":"K","scheme":"bearer","real":"R","dest":"D")";
  const Entry active{"L", "K", "bearer", "R", "D", std::nullopt};
  Entry paused = active;
  paused.paused = true;
  // Entry equality compares the optionals themselves, so an absent paused and a stored false are
  // different results, although isPaused() is false for both.
  Entry resumed = active;
  resumed.paused = false;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Entry> expected;
  };
  // Each value of a repeated key is judged afresh: label 1 then "L" ends as good, "L" then 1 ends
  // as bad and fails the entry. The nested label and paused are passed over because the reader
  // matches names only at depth 1. An object given as the label itself does fail, since its
  // opening brace counts as a value of the wrong kind.
  const Case kCases[] = {
      {"missing paused is active", "{" + base + "}", active},
      {"null paused is active", "{" + base + R"(,"paused":null})", active},
      {"paused true", "{" + base + R"(,"paused":true})", paused},
      {"paused false", "{" + base + R"(,"paused":false})", resumed},
      {"key order does not matter",
       R"({"paused":true,"dest":"D","real":"R","scheme":"bearer","standIn":"K","label":"L"})",
       paused},
      {"extra key is ignored", "{" + base + R"(,"note":{"x":[1,2]}})", active},
      {"white space", " {\n" + base + "\n} ", active},
      {"nested keys of an extra member are not read",
       "{" + base + R"(,"extra":{"label":5,"paused":"x","dest":[null]}})", active},
      {"the last duplicate wins", R"({"label":1,"label":"L",)" + base.substr(12) + "}", active},
      {"a bad last duplicate fails", "{" + base + R"(,"label":1})", std::nullopt},
      {"label an object", R"({"label":{"x":"y"},)" + base.substr(12) + "}", std::nullopt},
      {"paused an array", "{" + base + R"(,"paused":[true]})", std::nullopt},
      {"missing scheme", R"({"label":"L","standIn":"K","real":"R","dest":"D"})", std::nullopt},
      {"label not a text", R"({"label":1,"standIn":"K","scheme":"bearer","real":"R","dest":"D"})",
       std::nullopt},
      {"dest null", R"({"label":"L","standIn":"K","scheme":"bearer","real":"R","dest":null})",
       std::nullopt},
      {"paused a number", "{" + base + R"(,"paused":1})", std::nullopt},
      {"paused a text", "{" + base + R"(,"paused":"true"})", std::nullopt},
      {"an array", "[" + base + "]", std::nullopt},
      {"not JSON", "cf-token-abc", std::nullopt},
      {"trailing garbage", "{" + base + "}x", std::nullopt},
      {"truncated", "{" + base, std::nullopt},
      {"invalid UTF-8 in a text", "{" + base + ",\"x\":\"\xFF\"}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeEntry(c.bytes), c.expected);
  }
}

// Fills every optional member except paused, so that the test below can take them from one encoded
// object one at a time.
Entry narrowed() {
  Entry entry = sample();
  entry.policy.expiresAt = 1'800'000'000;
  entry.policy.methods = {{"GET", "HEAD"}};
  entry.policy.paths = {{"/api", "/v1/"}};
  entry.policy.rateLimit = RateLimit{60, 60};
  entry.policy.countries = {{"DE", "FR"}};
  entry.previousStandIn = "mwk_abcdefgh" + std::string(32, 'Y');
  entry.previousUntil = 1'700'003'600;
  return entry;
}

TEST(EntryTest, PolicyAndPreviousKeySurviveEncodeAndDecode) {
  const Entry entry = narrowed();
  const nlohmann::json written = nlohmann::json::parse(encodeEntry(entry));
  EXPECT_EQ(written.at("expiresAt"), 1'800'000'000);
  EXPECT_EQ(written.at("methods"), (nlohmann::json{"GET", "HEAD"}));
  EXPECT_EQ(written.at("rateLimit"), (nlohmann::json{{"requests", 60}, {"seconds", 60}}));
  EXPECT_EQ(written.at("previousUntil"), 1'700'003'600);
  EXPECT_EQ(decodeEntry(encodeEntry(entry)), entry);
  // Each member alone, the others absent.
  for (const char* only : {"expiresAt", "methods", "paths", "rateLimit", "countries",
                           "previousStandIn", "previousUntil"}) {
    SCOPED_TRACE(only);
    nlohmann::json one = nlohmann::json::parse(encodeEntry(sample()));
    // One such member must be enough for EntryReader to notice it and for decodeEntry to make the
    // second read. Comparing the whole re-encoded object shows that the member came through and
    // that no absent one was added. It also shows that previousUntil and previousStandIn are each
    // accepted without the other.
    one[only] = written.at(only);
    const auto decoded = decodeEntry(one.dump());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(nlohmann::json::parse(encodeEntry(*decoded)), one);
  }
}

TEST(EntryTest, PolicyMembersOfTheWrongTypeFailTheRead) {
  const std::string base = R"("label":"L","standIn":"K","scheme":"bearer","real":"R","dest":"D")";
  const Entry plain{"L", "K", "bearer", "R", "D", std::nullopt};
  // Expected when the stored limit has only "requests": the missing "seconds" becomes 0 and the
  // limit still counts as present.
  Entry rate = plain;
  rate.policy.rateLimit = RateLimit{5, 0};
  // A present but empty list is kept apart from an absent one, so "methods":[] must not compare
  // equal to plain.
  Entry empty = plain;
  empty.policy.methods = std::vector<std::string>{};
  struct Case {
    const char* member;
    std::optional<Entry> expected;
  };
  // 18446744073709551615 is 2^64 - 1, which doesn't fit a signed 64-bit integer; it must be
  // refused and not wrap to -1. A null member still sets off the second read, but leaves its field
  // absent and so gives plain.
  const Case kCases[] = {
      {R"("expiresAt":null)", plain},
      {R"("expiresAt":"1800000000")", std::nullopt},
      {R"("expiresAt":1.5)", std::nullopt},
      {R"("expiresAt":true)", std::nullopt},
      {R"("expiresAt":18446744073709551615)", std::nullopt},
      {R"("methods":"GET")", std::nullopt},
      {R"("methods":["GET",1])", std::nullopt},
      {R"("methods":[])", empty},
      {R"("paths":{"a":"/x"})", std::nullopt},
      {R"("countries":[null])", std::nullopt},
      {R"("rateLimit":5)", std::nullopt},
      {R"("rateLimit":{"seconds":5})", std::nullopt},
      {R"("rateLimit":{"requests":"5"})", std::nullopt},
      {R"("rateLimit":{"requests":5})", rate},
      {R"("rateLimit":{"requests":5,"seconds":[1]})", std::nullopt},
      {R"("previousStandIn":7)", std::nullopt},
      {R"("previousUntil":"soon")", std::nullopt},
      {R"("previousUntil":null,"previousStandIn":null)", plain},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(decodeEntry("{" + base + "," + c.member + "}"), c.expected);
  }
}

// Unknown members don't fail the read, but Entry has no field to hold them, so reading an entry
// and writing it back drops them.
TEST(EntryTest, ExtraKeyIsLostWhenWrittenAgain) {
  const auto entry = decodeEntry(
      R"({"label":"L","standIn":"K","scheme":"bearer","real":"R","dest":"D","extra":true})");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(nlohmann::json::parse(encodeEntry(*entry)).contains("extra"));
}

}  // namespace
}  // namespace mwk::store
