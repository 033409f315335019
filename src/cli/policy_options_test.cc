/*
 * Checks the parsers and short texts against tables of accepted and refused input, where `{}` as
 * the expected value means an absent result. SCOPED_TRACE puts the input into a failure message,
 * since all rows of a table share one EXPECT line. Only the expiry test depends on the time zone,
 * which it sets for itself.
 */
#include "cli/policy_options.h"

#include <gtest/gtest.h>

#include "testing/scoped_time_zone.h"

namespace mwk::cli {
namespace {

using Seconds = std::optional<std::int64_t>;
using Rate = std::optional<store::RateLimit>;
using List = std::optional<std::vector<std::string>>;

TEST(PolicyOptionsTest, Durations) {
  // Zero is a valid duration here, though not as an expiry. The refused rows cover a missing
  // number, a sign, a fraction, an inner space, unknown or upper-case units and a number beyond 12
  // digits.
  const struct {
    const char* text;
    Seconds seconds;
  } kCases[] = {
      {"0", 0},           {"90", 90},        {"90s", 90},
      {"15m", 900},       {"15min", 900},    {"12h", 43'200},
      {"30d", 2'592'000}, {"2w", 1'209'600}, {"1day", 86'400},
      {"", {}},           {"h", {}},         {"-1h", {}},
      {"1.5h", {}},       {"1 h", {}},       {"1y", {}},
      {"1H", {}},         {"1hh", {}},       {"9999999999999d", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.seconds);
  }
}

TEST(PolicyOptionsTest, ExpiriesAreADurationFromNowOrTheStartOfALocalDay) {
  // parseExpiry uses the process's zone, so without this the date rows would depend on the
  // machine.
  const testing::ScopedTimeZone zone("Europe/Berlin");
  // The .9 shows that the clock is rounded down: an hour later is 1,700,003,600, not one second
  // more.
  const double now = 1'700'000'000.9;
  // 29 February 2028 exists and passes, while 30 February 2027 is moved by mktime and so refused.
  const struct {
    const char* text;
    Seconds expiry;
  } kCases[] = {
      {"30d", 1'700'000'000 + 30 * 86'400},
      {"1h", 1'700'003'600},
      // Midnight in Berlin: 23:00 UTC in winter, 22:00 UTC in summer.
      {"2027-03-01", 1'803'855'600},
      {"2027-07-01", 1'814'392'800},
      {"2028-02-29", 1'835'391'600},
      {"0", {}},
      {"2027-02-30", {}},
      {"2027-13-01", {}},
      {"2027-3-1", {}},
      {"27-03-01", {}},
      {"2027-03-01T10:00", {}},
      {"tomorrow", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseExpiry(c.text, now), c.expiry);
  }
}

TEST(PolicyOptionsTest, RatesAndLists) {
  const struct {
    const char* text;
    Rate rate;
  } kRates[] = {
      {"60/min", store::RateLimit{60, 60}},
      {"5/s", store::RateLimit{5, 1}},
      {"1000/h", store::RateLimit{1000, 3600}},
      {"10000/day", store::RateLimit{10000, 86'400}},
      {"100/10s", store::RateLimit{100, 10}},
      {"5/15min", store::RateLimit{5, 900}},
      {"60", {}},
      {"60/", {}},
      {"/min", {}},
      {"60/year", {}},
      {"-1/min", {}},
      {"6 0/min", {}},
  };
  for (const auto& c : kRates) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRate(c.text), c.rate);
    if (c.rate) {
      // Compares rates, not texts: "5/15min" is written as "5/900s" and must parse to the same 900
      // seconds.
      EXPECT_EQ(parseRate(rateText(*c.rate)), c.rate);
    }
  }
  // Pins the exact wording, which the round trip above would not notice changing.
  EXPECT_EQ(rateText({60, 60}), "60/min");
  EXPECT_EQ(rateText({100, 10}), "100/10s");

  EXPECT_EQ(parseList("get, Head ,OPTIONS", true), (List{{"GET", "HEAD", "OPTIONS"}}));
  EXPECT_EQ(parseList("/api,/v1", false), (List{{"/api", "/v1"}}));
  EXPECT_EQ(parseList("/Api", false), (List{{"/Api"}}));
  // Each of these has an element that is empty, if only after trimming.
  for (const char* bad : {"", ",", "GET,", ",GET", "GET,,HEAD", " "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseList(bad, true), std::nullopt);
  }
}

TEST(PolicyOptionsTest, ScopeSummaryNamesEachSetMember) {
  store::Policy policy;
  EXPECT_EQ(scopeSummary(policy), "-");
  policy.expiresAt = 1;  // Not part of the scope.
  EXPECT_EQ(scopeSummary(policy), "-");
  policy.methods = {{"GET", "HEAD"}};
  // Countries are set before paths and rate, yet come last in the final text, so the order of the
  // output does not follow that of setting.
  policy.countries = {{"DE"}};
  EXPECT_EQ(scopeSummary(policy), "GET,HEAD DE");
  policy.paths = {{"/api", "/v1/"}};
  policy.rateLimit = store::RateLimit{60, 60};
  EXPECT_EQ(scopeSummary(policy), "GET,HEAD /api,/v1/ 60/min DE");
}

}  // namespace
}  // namespace mwk::cli
