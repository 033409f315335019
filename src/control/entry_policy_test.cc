/*
 * Checks applyPolicy and checkGrace against literal expected values, refusal texts included. A
 * table runs each request against a fresh policy at one fixed time and compares the answer, plus
 * the resulting policy where the request is accepted. A second test starts from a policy with its
 * members set and shows the difference between an absent member, which leaves the old value, and
 * one in its empty form, which clears it. The last test covers both ends of the grace range.
 */
#include "control/entry_policy.h"

#include <gtest/gtest.h>

namespace mwk::control {
namespace {

// The half second puts the bound between two whole seconds: 1,700,000,000 is already past when
// adding, and 1,700,000,001 is the first expiry accepted.
constexpr double kNow = 1'700'000'000.5;

TEST(EntryPolicyTest, EachMemberIsCheckedWithItsText) {
  const std::string badPath =
      "a path must start with / and hold no query, no . or .. segment, no encoded slash and no "
      "control character";
  const std::string badRate = "a rate limit must allow 1 to 1000000 requests in 1 to 86400 seconds";
  const std::string badMethod = "a method must be an upper-case name, like GET";
  const std::string badCountry = "a country must be two ASCII letters or digits, like DE";
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    store::Policy requested;
    bool adding;
    std::optional<std::string> refusal;
    store::Policy stored;
  };
  // Several rows sit right at a limit or depend on the order of the steps. The long path is a
  // slash plus 1024 letters, so 1025 bytes, one over the limit. The 101 equal paths are refused
  // although they would shrink to one, so the count is taken before duplicates are dropped. "De"
  // repeats "de" only once both are upper-cased. "/%76%31/" decodes to "/v1/", and %2e to a dot,
  // so "/api/%2e%2e" holds a ".." segment. The non-ASCII country is two bytes long and fails for
  // its bytes, not its length.
  const Case kCases[] = {
      {"nothing asked", {}, true, std::nullopt, {}},
      {"expiry in the future",
       {.expiresAt = 1'700'000'001},
       true,
       std::nullopt,
       {.expiresAt = 1'700'000'001}},
      {"expiry now on add",
       {.expiresAt = 1'700'000'000},
       true,
       "the expiry must be in the future",
       {}},
      {"expiry in the past on edit expires the key",
       {.expiresAt = 1'600'000'000},
       false,
       std::nullopt,
       {.expiresAt = 1'600'000'000}},
      {"expiry 0 is none", {.expiresAt = 0}, true, std::nullopt, {}},
      {"expiry before 1970",
       {.expiresAt = -1},
       false,
       "the expiry must be a time between 1970 and 9999",
       {}},
      {"expiry after 9999",
       {.expiresAt = 253'402'300'800},
       false,
       "the expiry must be a time between 1970 and 9999",
       {}},
      {"methods",
       {.methods = List{"GET", "HEAD", "GET", "M-SEARCH"}},
       true,
       std::nullopt,
       {.methods = List{"GET", "HEAD", "M-SEARCH"}}},
      {"lower-case method", {.methods = List{"get"}}, true, badMethod, {}},
      {"empty method", {.methods = List{""}}, true, badMethod, {}},
      {"method with a space", {.methods = List{"GET HEAD"}}, true, badMethod, {}},
      {"paths, normalised",
       {.paths = List{"/api", "/%76%31/", "/"}},
       true,
       std::nullopt,
       {.paths = List{"/api", "/v1/", "/"}}},
      {"path without slash", {.paths = List{"api"}}, true, badPath, {}},
      {"path with ..", {.paths = List{"/api/../admin"}}, true, badPath, {}},
      {"path with encoded ..", {.paths = List{"/api/%2e%2e"}}, true, badPath, {}},
      {"path with encoded slash", {.paths = List{"/api%2Fx"}}, true, badPath, {}},
      {"path with a query", {.paths = List{"/api?x=1"}}, true, badPath, {}},
      {"path with a line feed", {.paths = List{"/api\n"}}, true, badPath, {}},
      {"path too long",
       {.paths = List{"/" + std::string(1024, 'a')}},
       true,
       "a path must be at most 1024 bytes long",
       {}},
      {"too many paths", {.paths = List(101, "/a")}, true, "at most 100 paths are allowed", {}},
      {"rate",
       {.rateLimit = store::RateLimit{60, 60}},
       true,
       std::nullopt,
       {.rateLimit = store::RateLimit{60, 60}}},
      {"rate at its bounds",
       {.rateLimit = store::RateLimit{1'000'000, 86'400}},
       true,
       std::nullopt,
       {.rateLimit = store::RateLimit{1'000'000, 86'400}}},
      {"rate of 0 requests is none", {.rateLimit = store::RateLimit{0, 0}}, true, std::nullopt, {}},
      {"rate over a million", {.rateLimit = store::RateLimit{1'000'001, 60}}, true, badRate, {}},
      {"rate of -1 requests", {.rateLimit = store::RateLimit{-1, 60}}, true, badRate, {}},
      {"rate over a day", {.rateLimit = store::RateLimit{1, 86'401}}, true, badRate, {}},
      {"rate without seconds", {.rateLimit = store::RateLimit{5, 0}}, true, badRate, {}},
      {"countries, upper-cased",
       {.countries = List{"de", "FR", "De", "T1"}},
       true,
       std::nullopt,
       {.countries = List{"DE", "FR", "T1"}}},
      {"three-letter country", {.countries = List{"DEU"}}, true, badCountry, {}},
      {"non-ASCII country", {.countries = List{"\xC3\xA4"}}, true, badCountry, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    store::Policy policy;
    EXPECT_EQ(applyPolicy(c.requested, policy, kNow, c.adding), c.refusal);
    // After a refusal the policy may already hold some of the requested members, so it is compared
    // only on success.
    if (!c.refusal) {
      EXPECT_EQ(policy, c.stored);
    }
  }
}

TEST(EntryPolicyTest, EmptyFormsClearOnlyTheirMember) {
  const store::Policy full{1'800'000'000, std::vector<std::string>{"GET"},
                           std::vector<std::string>{"/api"}, store::RateLimit{1, 1},
                           std::vector<std::string>{"DE"}};
  const store::Policy clearAll{0, std::vector<std::string>{}, std::vector<std::string>{},
                               store::RateLimit{0, 0}, std::vector<std::string>{}};
  store::Policy policy = full;
  // No member is present in this request, so all five values must stay.
  EXPECT_EQ(applyPolicy({}, policy, kNow, false), std::nullopt);
  EXPECT_EQ(policy, full);
  EXPECT_EQ(applyPolicy(clearAll, policy, kNow, false), std::nullopt);
  EXPECT_TRUE(policy.empty());
}

TEST(EntryPolicyTest, GraceIsZeroToThirtyDays) {
  // 30 * 24 * 3600 is 2,592,000, so that value still passes and 2,592,001 is the first one
  // refused.
  for (std::int64_t grace : {0, 1, 2'592'000}) EXPECT_EQ(checkGrace(grace), std::nullopt);
  for (std::int64_t grace : {-1, 2'592'001}) {
    EXPECT_EQ(checkGrace(grace), "the grace period must be 0 to 30 days (2592000 seconds)");
  }
}

}  // namespace
}  // namespace mwk::control
