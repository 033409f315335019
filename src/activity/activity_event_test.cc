/*
 * Tests the conversion of an activity event to one line of JSON and back, and the escaping and
 * cutting of request paths and methods for the log. Each test but the last's closing checks walks
 * a list of inputs, with SCOPED_TRACE putting the case into a failure message. Encoding and
 * decoding are first compared with literal text and then chained to see that a time survives both.
 * Both functions return std::nullopt when there is no result, so the tests compare optionals
 * directly.
 */
#include "activity/activity_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace mwk::activity {
namespace {

// Leaves method and path absent; withRequest sets those. Passing {} makes a member absent, while
// "" makes it present and empty, and the encoder must keep the two apart.
ActivityEvent event(double time, std::optional<std::string> id, std::optional<std::string> label,
                    std::string outcome, std::optional<std::string> country) {
  return ActivityEvent{time, std::move(id), std::move(label), std::move(outcome),
                       std::move(country)};
}

// Works on its own copy of the event, so a table entry can wrap the temporary that event()
// returns.
ActivityEvent withRequest(ActivityEvent event, std::optional<std::string> method,
                          std::optional<std::string> path) {
  event.method = std::move(method);
  event.path = std::move(path);
  return event;
}

// Whole lines are compared, so the order of members, the lack of spaces and the spelling of
// numbers are all fixed here.
TEST(ActivityEventTest, EncodesCompactlyInMemberOrderLeavingAbsentOnesOut) {
  struct Case {
    const char* name;
    ActivityEvent event;
    std::string line;
  };
  // A whole number keeps a fraction: 1700000000 is written as 1700000000.0. In the last case each
  // broken piece becomes one U+FFFD (EF BF BD): the lone FF, the C3 with nothing after it, and the
  // stray 80. Expectations with such bytes are ordinary literals, because a raw literal would take
  // the escapes as plain text.
  const Case kCases[] = {
      {"all members", event(1700000000.5, "abcdefgh", "My API", "passed", "CH"),
       R"({"time":1700000000.5,"id":"abcdefgh","label":"My API","outcome":"passed","country":"CH"})"},
      {"only required", event(1700000000, {}, {}, "no-key", {}),
       R"({"time":1700000000.0,"outcome":"no-key"})"},
      {"id without label", event(2.25, "abcdefgh", {}, "wrong-key", {}),
       R"({"time":2.25,"id":"abcdefgh","outcome":"wrong-key"})"},
      {"empty texts are present", event(0, "", "", "", ""),
       R"({"time":0.0,"id":"","label":"","outcome":"","country":""})"},
      {"escapes", event(1, {}, "a\"b\\c\n\x01", "refused", {}),
       R"({"time":1.0,"label":"a\"b\\c\n\u0001","outcome":"refused"})"},
      {"non-ASCII text as is", event(1, {}, "Z\xC3\xBCrich \xE2\x9C\x93", "paused", {}),
       "{\"time\":1.0,\"label\":\"Z\xC3\xBCrich \xE2\x9C\x93\",\"outcome\":\"paused\"}"},
      {"method and path after the other members",
       withRequest(event(1, "abcdefgh", {}, "passed", "CH"), "GET", "/api/x"),
       R"({"time":1.0,"id":"abcdefgh","outcome":"passed","country":"CH","method":"GET",)"
       R"("path":"/api/x"})"},
      {"path without method", withRequest(event(1, {}, {}, "no-key", {}), {}, ""),
       R"({"time":1.0,"outcome":"no-key","path":""})"},
      {"invalid UTF-8 replaced", event(1, {}, "a\xFFz\xC3", "passed", "\x80"),
       "{\"time\":1.0,\"label\":\"a\xEF\xBF\xBDz\xEF\xBF\xBD\",\"outcome\":\"passed\","
       "\"country\":\"\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeActivityEvent(c.event), c.line);
  }
}

// JSON has no number for NaN or the infinities, so the event as a whole yields no line, even
// though its other members are fine.
TEST(ActivityEventTest, TimeThatIsNotFiniteCannotBeEncoded) {
  const double kTimes[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double time : kTimes) {
    SCOPED_TRACE(time);
    EXPECT_EQ(encodeActivityEvent(event(time, "abcdefgh", {}, "passed", {})), std::nullopt);
  }
}

TEST(ActivityEventTest, TimeReadsBackAsTheSameDouble) {
  // Values that expose lost digits: the neighbour of 1700000000 differs from it by only 2^-22,
  // about 0.00000024, and denorm_min and max are the ends of the positive range. 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so the literal itself is already rounded to
  // 9007199254740992.
  const double kTimes[] = {0.0,
                           0.1,
                           1700000000.123456789,
                           std::nextafter(1700000000.0, 2e9),
                           -1.5,
                           1e-300,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           9007199254740993.0};
  for (double time : kTimes) {
    SCOPED_TRACE(time);
    std::optional<std::string> line = encodeActivityEvent(event(time, {}, {}, "passed", {}));
    ASSERT_TRUE(line);
    std::optional<ActivityEvent> back = decodeActivityEvent(*line);
    ASSERT_TRUE(back);
    // Compares bits, not values: with == a 0.0 that came back as -0.0 would pass.
    EXPECT_EQ(std::memcmp(&back->time, &time, sizeof time), 0) << *line;
  }
}

TEST(ActivityEventTest, DecodesAnyMemberOrderAndEscaping) {
  struct Case {
    const char* name;
    std::string line;
    ActivityEvent event;
  };
  const Case kCases[] = {
      {"reordered, escaped",
       R"({"outcome":"pa\u0073sed","country":"\u0043H","time":17e8,"label":"a\/b","id":"x"})",
       event(1.7e9, "x", "a/b", "passed", "CH")},
      {"integer time", R"({"time":1700000000,"outcome":"passed"})",
       event(1700000000, {}, {}, "passed", {})},
      {"negative integer time", R"({"time":-3,"outcome":"refused"})",
       event(-3, {}, {}, "refused", {})},
      {"surrogate pair", R"({"time":1,"label":"\ud83d\ude00","outcome":"passed"})",
       event(1, {}, "\xF0\x9F\x98\x80", "passed", {})},
      {"unknown members ignored", R"({"time":1,"outcome":"passed","extra":[null,{}]})",
       event(1, {}, {}, "passed", {})},
      {"whitespace and a carriage return", " {\"time\" : 1 ,\"outcome\":\"passed\"}\r",
       event(1, {}, {}, "passed", {})},
      {"method and path", R"({"path":"/a","time":1,"outcome":"passed","method":"PUT"})",
       withRequest(event(1, {}, {}, "passed", {}), "PUT", "/a")},
      {"last duplicate wins", R"({"time":1,"time":2,"outcome":"passed"})",
       event(2, {}, {}, "passed", {})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A line that fails to decode gives std::nullopt, which is unequal to the expected event, so
    // the check fails without reading an empty optional.
    EXPECT_EQ(decodeActivityEvent(c.line), c.event);
  }
}

// There is no partial result: one member of the wrong type rejects the line even when that member
// is optional. Only members with unknown names may hold anything.
TEST(ActivityEventTest, LinesThatAreNotAnEventDoNotDecode) {
  struct Case {
    const char* name;
    std::string line;
  };
  // The last case appends its NUL to a std::string, since building the text from a literal alone
  // would stop at the first NUL and leave a valid line.
  const Case kCases[] = {
      {"empty", ""},
      {"not JSON", "hello"},
      {"cut short", R"({"time":1,"outcome":"passed")"},
      {"trailing garbage", R"({"time":1,"outcome":"passed"}x)"},
      {"two objects", R"({"time":1,"outcome":"passed"}{"time":1,"outcome":"passed"})"},
      {"array", R"([{"time":1,"outcome":"passed"}])"},
      {"string", R"("passed")"},
      {"no outcome", R"({"time":1,"id":"abcdefgh"})"},
      {"outcome a number", R"({"time":1,"outcome":7})"},
      {"outcome null", R"({"time":1,"outcome":null})"},
      {"no time", R"({"outcome":"passed"})"},
      {"time as text", R"({"time":"1700000000","outcome":"passed"})"},
      {"time null", R"({"time":null,"outcome":"passed"})"},
      {"time out of range", R"({"time":1e400,"outcome":"passed"})"},
      {"id a number", R"({"time":1,"id":12345678,"outcome":"passed"})"},
      {"label an object", R"({"time":1,"label":{},"outcome":"passed"})"},
      // A null is present and is not text: the wrong type, like any other.
      {"country null", R"({"time":1,"outcome":"passed","country":null})"},
      {"method a number", R"({"time":1,"outcome":"passed","method":1})"},
      {"path an array", R"({"time":1,"outcome":"passed","path":["/"]})"},
      {"invalid UTF-8 in a text", "{\"time\":1,\"outcome\":\"pa\xFFssed\"}"},
      {"lone surrogate", R"({"time":1,"label":"\ud83d","outcome":"passed"})"},
      {"NUL inside", std::string(R"({"time":1,"outcome":"passed"})") + '\0'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeActivityEvent(c.line), std::nullopt);
  }
}

TEST(ActivityEventTest, LoggedPathDropsTheQueryEscapesControlsAndKeepsWholeCharacters) {
  struct Case {
    const char* name;
    std::string target;
    std::string logged;
  };
  const std::string x255(255, 'x');
  // The limit counts bytes after escaping. A slash and 253 x make 254 bytes, so the three of %0A
  // would give 257 and are left out whole; with 252 x they end at exactly 256. A four-byte
  // character after 254 bytes is dropped the same way. C2 9B is a C1 control and is escaped, while
  // C2 A0, just past that range, is kept.
  const Case kCases[] = {
      {"plain", "/api/v1/items", "/api/v1/items"},
      {"query dropped", "/login?token=secret&a=1", "/login"},
      {"fragment dropped", "/a#b?c", "/a"},
      {"only a query", "?token=secret", ""},
      {"percent-encoding kept", "/a%20b%3F", "/a%20b%3F"},
      {"C0, DEL and C1 escaped", "/a\tb\x7f\x1b[2J\xc2\x9b", "/a%09b%7F%1B[2J%C2%9B"},
      {"other characters kept", "/caf\xc3\xa9/\xc2\xa0/\xf0\x9f\x98\x80",
       "/caf\xc3\xa9/\xc2\xa0/\xf0\x9f\x98\x80"},
      {"256 bytes kept whole", "/" + x255, "/" + x255},
      {"257 bytes cut to 256", "/" + x255 + "y", "/" + x255},
      {"escape not cut", "/" + std::string(253, 'x') + "\n", "/" + std::string(253, 'x')},
      {"escape that fits", "/" + std::string(252, 'x') + "\n", "/" + std::string(252, 'x') + "%0A"},
      {"character not cut", "/" + std::string(253, 'x') + "\xf0\x9f\x98\x80",
       "/" + std::string(253, 'x')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string logged = loggedPath(c.target);
    EXPECT_EQ(logged, c.logged);
    // Holds for each case whatever its expected text, so a new entry with a mistaken, overlong
    // expectation still fails.
    EXPECT_LE(logged.size(), kLoggedPathBytes);
  }
  // Methods get the same escaping of controls but a limit of their own, which the 40 letters here
  // exceed.
  EXPECT_EQ(loggedMethod("GET"), "GET");
  EXPECT_EQ(loggedMethod("G\rET"), "G%0DET");
  EXPECT_EQ(loggedMethod(std::string(40, 'M')), std::string(kLoggedMethodBytes, 'M'));
}

}  // namespace
}  // namespace mwk::activity
