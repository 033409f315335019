/*
 * Pins the exact text of the human-output functions, padding and colour codes included. Replies
 * are either filled in by hand on top of `request` and `success`, or parsed from JSON with
 * `readResponse`, so that the activity tests start from the form a reply has on the wire. The
 * current time is a fixed number passed in, and a test that prints local times first holds a
 * `ScopedTimeZone`, so that the results depend neither on the machine's clock nor on its zone.
 * Loops over cases name the current one with SCOPED_TRACE.
 */
#include "cli/human_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_time_zone.h"

namespace mwk::cli {
namespace {

// Sets the command alone; a test whose command reads more of the request, such as the hostname of
// name-check, fills it in afterwards.
control::ControlRequest request(std::string cmd) {
  control::ControlRequest made;
  made.cmd = std::move(cmd);
  return made;
}

// Every field but `ok` keeps its default, so a test sets just what its command prints, and fields
// left unset exercise the optional parts of the output.
control::ControlResponse success() {
  control::ControlResponse made;
  made.ok = true;
  return made;
}

// NO_COLOR counts by being non-empty, not by its value: "0" turns colour off just as "1" does.
// Without a terminal there is no colour, whatever the variable says.
TEST(HumanOutputTest, ColourOnlyOnATerminalWithoutNoColor) {
  struct Case {
    bool terminal;
    // Null stands for an unset variable; "" is one that is set but empty. Both must allow colour.
    const char* noColor;
    bool color;
  };
  const Case kCases[] = {
      {true, nullptr, true}, {true, "", true},        {true, "1", false},
      {true, "0", false},    {false, nullptr, false}, {false, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") +
                 " NO_COLOR=" + (c.noColor ? c.noColor : "(unset)"));
    // Null is sorted out before a string is made of it, because building a std::string from a null
    // pointer is undefined.
    const auto noColor = c.noColor ? std::optional<std::string>(c.noColor) : std::nullopt;
    EXPECT_EQ(useColor(c.terminal, noColor), c.color);
  }
}

TEST(HumanOutputTest, ColumnsAlignByTerminalColumns) {
  // "Café" with a combining accent takes 4 columns in 6 bytes; the flag and the family emoji
  // are one character each, two columns wide; each CJK character is two columns.
  const std::string table =
      formatTable({"ID", "LABEL", "DEST"},
                  {{{"aaaa1111"}, {"Cafe\u0301"}, {"http://127.0.0.1:1"}},
                   {{"bbbb2222"}, {"\U0001F1E9\U0001F1EA"}, {"http://localhost:2"}},
                   {{"cccc3333"}, {"\U0001F468\u200D\U0001F469\u200D\U0001F467 x"}, {"-"}},
                   {{"dddd4444"}, {"\u65E5\u672C"}, {"-"}}},
                  false);
  // The header LABEL, 5 columns wide, is the widest entry there, so with the gap each cell fills
  // 7: "Café" takes 4 columns and 3 spaces, the flag 2 and 5. Padding counted in bytes or code
  // points would push DEST out of line. The last column gets no padding at all.
  EXPECT_EQ(table,
            "ID        LABEL  DEST\n"
            "aaaa1111  Cafe\u0301   http://127.0.0.1:1\n"
            "bbbb2222  \U0001F1E9\U0001F1EA     http://localhost:2\n"
            "cccc3333  \U0001F468\u200D\U0001F469\u200D\U0001F467 x   -\n"
            "dddd4444  \u65E5\u672C   -\n");
}

// Each control character becomes one "?", also a C1 character that takes two bytes. A lone byte 9B
// is not a character in UTF-8, so it becomes U+FFFD (EF BF BD) instead.
TEST(HumanOutputTest, EveryControlCharacterShowsAsAQuestionMark) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that the NUL case can give its length, 6, and keep
    // what follows the zero byte.
    std::string text;
    std::string shown;
  };
  // Some literals are split after a hex escape, since such an escape takes in every hex digit that
  // follows: "\x9B2J" would be read as the single escape \x9B2. The printable neighbours share
  // bytes with C1 characters (C2 A0 the first byte, C3 80 the second), so a filter that looked at
  // single bytes would damage them.
  const Case kCases[] = {
      {"line feed and ESC", "x\ny\033[2J", "x?y?[2J"},
      {"NUL, tab, DEL", std::string("a\0b\tc\x7f", 6), "a?b?c?"},
      {"C1 as characters (CSI, NEL, the first and the last)",
       "a\xC2\x9B"
       "2Jb\xC2\x85"
       "c\xC2\x80\xC2\x9F",
       "a?2Jb?c??"},
      {"C1 as raw bytes: not UTF-8, replaced",
       "a\x9B"
       "2J",
       "a\xEF\xBF\xBD"
       "2J"},
      {"printable neighbours stay", "\xC2\xA0\xC2\xA9\xC3\x80~", "\xC2\xA0\xC2\xA9\xC3\x80~"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalText(c.text), c.shown);
  }
  // The C1 characters turn into escapes that a JSON reader decodes to the same text. U+00A0, the
  // first character above that range, and the line feed that ends the line pass through.
  EXPECT_EQ(terminalJson("{\"error\":\"a\xC2\x9B"
                         "2J\xC2\x80\xC2\xA0\"}\n"),
            "{\"error\":\"a\\u009b2J\\u0080\xC2\xA0\"}\n");
}

TEST(HumanOutputTest, TablesShowControlCharactersAsQuestionMarksAndColourWithoutShifting) {
  // Widths are taken after the replacement: "x?y?[2J" has 7 columns, so B starts after 9.
  EXPECT_EQ(formatTable({"A", "B"}, {{{"x\ny\033[2J"}, {"z"}}}, false), "A        B\nx?y?[2J  z\n");
  EXPECT_EQ(formatTable({"A", "B"},
                        {{{"x\xC2\x9B"
                           "2J"},
                          {"z"}}},
                        false),
            "A     B\nx?2J  z\n");
  // Colour codes don't count towards the width: "yes" takes 3 columns, so A gets 2 spaces of
  // padding and 2 of gap. In the header and in the rows the spaces stand after the reset code.
  EXPECT_EQ(formatTable({"A", "B"}, {{{"yes", Style::kYellow}, {"z"}}}, true),
            "\033[1mA\033[0m    \033[1mB\033[0m\n\033[33myes\033[0m  z\n");
}

// Units round down, and the cases sit on both sides of each change of unit: 359 s is still 5 min,
// 86399 s is 23 h, 86400 s is 1 day. Days are the largest unit, however long ago it was.
TEST(HumanOutputTest, RelativeTimes) {
  struct Case {
    double ago;
    const char* text;
  };
  const Case kCases[] = {
      {-30, "just now"},  // A clock a little ahead of ours.
      {0, "just now"},           {59.9, "just now"},
      {60, "1 min ago"},         {5 * 60 + 59, "5 min ago"},
      {3599, "59 min ago"},      {3600, "1 h ago"},
      {3 * 3600 + 1, "3 h ago"}, {86399, "23 h ago"},
      {86400, "1 day ago"},      {2 * 86400 - 1, "1 day ago"},
      {2 * 86400, "2 days ago"}, {400 * 86400, "400 days ago"},
  };
  const double now = 1'700'000'000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ago);
    EXPECT_EQ(relativeTime(now - c.ago, now), c.text);
  }
}

TEST(HumanOutputTest, ActivityShowsTodayThenRecentEventsInLocalTime) {
  const testing::ScopedTimeZone zone("Europe/Berlin");
  const double now = 1'700'000'000;  // 2023-11-14 22:13:20 UTC, 23:13:20 in Berlin.
  const auto reply = control::readResponse(R"({"ok":true,
    "events":[
      {"time":1699999700,"id":"aaaa1111","label":"notes","outcome":"passed","country":"DE",
       "method":"GET","path":"/notes/1"},
      {"time":1699999000,"id":"bbbb2222","label":"Café wiki","outcome":"paused","path":"/\u001b"},
      {"time":1699990000,"outcome":"no-key"}],
    "stats":[
      {"id":"aaaa1111","passedToday":3,"turnedAwayToday":1,"lastUsed":1699999700},
      {"id":"bbbb2222","passedToday":0,"turnedAwayToday":2},
      {"id":"cccc3333","passedToday":0,"turnedAwayToday":0,"lastUsed":1699800000}]})");
  ASSERT_TRUE(reply.has_value());
  // The first event lies 300 s before `now`, hence "5 min ago" and 23:08:20 in Berlin. Without
  // `labels` the names come from the events, so cccc3333, which has none, shows "-". bbbb2222 was
  // only turned away and has no last use, so it reads "never" despite its recent event.
  EXPECT_EQ(renderActivity(*reply, now, false),
            "Today\n"
            "LABEL      ID        PASSED  TURNED AWAY  LAST USED\n"
            "notes      aaaa1111  3       1            5 min ago\n"
            "Café wiki  bbbb2222  0       2            never\n"
            "-          cccc3333  0       0            2 days ago\n"
            "\n"
            "Recent requests\n"
            "TIME                 OUTCOME  LABEL      COUNTRY  REQUEST\n"
            "2023-11-14 23:08:20  passed   notes      DE       GET /notes/1\n"
            "2023-11-14 22:56:40  paused   Café wiki  -        /?\n"
            "2023-11-14 20:26:40  no-key   -          -        -\n");
  // Current labels win over the events' (a renamed connection) and name connections without
  // a recent event.
  EXPECT_THAT(renderActivity(*reply, now, false, {{"aaaa1111", "renamed"}, {"cccc3333", "old"}}),
              ::testing::StartsWith("Today\n"
                                    "LABEL      ID        PASSED  TURNED AWAY  LAST USED\n"
                                    "renamed    aaaa1111  3       1            5 min ago\n"
                                    "Café wiki  bbbb2222  0       2            never\n"
                                    "old        cccc3333  0       0            2 days ago\n\n"));
  // With neither events nor figures, one sentence replaces both headings and their tables.
  const auto empty = control::readResponse(R"({"ok":true,"events":[],"stats":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(renderActivity(*empty, now, false), "No activity yet.\n");
}

// LC_ALL=C beats a UTF-8 LANG, because the first variable with a value decides alone. An empty
// LC_ALL is passed over, and with nothing set the answer is no.
TEST(HumanOutputTest, TheFirstLocaleVariableSetSaysWhetherTheTerminalTakesUtf8) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool utf8;
  };
  const Case kCases[] = {
      {{}, false},
      {{{"LANG", "en_US.UTF-8"}}, true},
      {{{"LANG", "de_DE.utf8"}}, true},
      {{{"LANG", "C"}}, false},
      {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    // The lookup must tell unset (nullopt) from set but empty (""), as the real environment does.
    EXPECT_EQ(utf8Locale([&](const std::string& name) -> std::optional<std::string> {
                const auto found = c.environment.find(name);
                if (found == c.environment.end()) return std::nullopt;
                return found->second;
              }),
              c.utf8);
  }
}

TEST(HumanOutputTest, SparklinesScaleEachHourToTheBusiest) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> counts;
    // Given apart from `counts`, since two series can share a scale whose peak lies in the other
    // one. It is 0 when nothing was counted, and then there is nothing to divide by: each hour
    // draws as none.
    std::int64_t largest;
    std::string blocks, digits;
  };
  const std::vector<std::int64_t> quiet(9, 0);
  std::vector<std::int64_t> busyHour(9, 0);
  busyHour[6] = 120;
  std::vector<std::int64_t> longDay(25, 1);  // The day a clock goes back has 25 hours.
  longDay[24] = 8;
  const Case kCases[] = {
      {"no hour yet", {}, 0, "", ""},
      {"an empty day", quiet, 0, "▁▁▁▁▁▁▁▁▁", "000000000"},
      {"one busy hour", busyHour, 120, "▁▁▁▁▁▁█▁▁", "000000900"},
      // One answer beside a hundred still shows; the other series' busier hour sets the scale.
      {"a small count", {1, 50, 100}, 200, "▂▃▅", "135"},
      {"a day of 25 hours", longDay, 8, "▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂▂█", "2222222222222222222222229"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sparkline(c.counts, c.largest, /*utf8=*/true), c.blocks);
    EXPECT_EQ(sparkline(c.counts, c.largest, /*utf8=*/false), c.digits);
  }
}

// Each `hourly` pair holds the answers passed and those turned away in one hour, so a connection's
// list splits into two sparklines.
TEST(HumanOutputTest, ActivityDrawsTodaysHoursWhenTheReplyCarriesThem) {
  const testing::ScopedTimeZone zone("UTC");
  const auto reply = control::readResponse(R"({"ok":true,"events":[],
    "stats":[
      {"id":"aaaa1111","passedToday":4,"turnedAwayToday":1,"hourly":[[0,0],[3,1],[1,0]]},
      {"id":"bbbb2222","passedToday":0,"turnedAwayToday":0,"hourly":[[0,0],[0,0],[0,0]]}]})");
  ASSERT_TRUE(reply.has_value());
  const std::string hours =
      "\nToday by hour, from midnight\n"
      "LABEL  PASSED  TURNED AWAY\n";
  // The largest count, 3, sets the scale for both series: a single turned-away answer draws as
  // "▄", not as a full block. Each block character is three bytes but one column, so padding again
  // goes by columns. Nothing follows this section because the reply has no events.
  EXPECT_THAT(renderActivity(*reply, 1'700'000'000, false, {{"aaaa1111", "notes"}}),
              ::testing::EndsWith(hours + "notes  ▁█▄     ▁▄▁\n"
                                          "-      ▁▁▁     ▁▁▁\n"));
  // Without UTF-8 the same hours become digits: 3 of 3 is "9" and 1 of 3 is "3".
  EXPECT_THAT(renderActivity(*reply, 1'700'000'000, false, {{"aaaa1111", "notes"}}, false),
              ::testing::EndsWith(hours + "notes  093     030\n"
                                          "-      000     000\n"));
}

// A line is printed before the next event exists, so the widths are fixed instead of measured: 9
// columns for the outcome, 12 for the label and 7 for the country, each followed by two spaces.
TEST(HumanOutputTest, FollowLinesKeepTheirColumnsWithoutKnowingTheNextEvent) {
  const testing::ScopedTimeZone zone("UTC");
  // The initialisers are time, id, label, outcome, country, method and path, in this order; the id
  // is not printed.
  EXPECT_EQ(followLine({1'700'000'000, "aaaa1111", "notes", "passed", "DE", "GET", "/a"}, false),
            "2023-11-14 22:13:20  passed     notes         DE       GET /a\n");
  EXPECT_EQ(followLine({1'700'000'001, std::nullopt, std::nullopt, "no-key", std::nullopt}, false),
            "2023-11-14 22:13:21  no-key     -             -        -\n");
  // The colour here spans the padded outcome, so the spaces stand before the reset code, unlike in
  // a table. The ESC in the label is shown as "?" and still takes one column.
  EXPECT_EQ(followLine({1'700'000'002, "b", "x\x1b", "refused", "FR"}, true),
            "2023-11-14 22:13:22  \033[31mrefused  \033[0m  x?            FR       -\n");
}

// The key must end the output and, for add and rotate, have the last line to itself, so that it
// can be copied whole. The second half checks which columns each list command shows.
TEST(HumanOutputTest, KeysStandAloneOnTheLastLineAndListsBecomeTables) {
  const std::string key = "mwk_abcd1234ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  control::ControlResponse added = success();
  added.id = "abcd1234";
  added.standIn = key;
  added.label = "notes";
  added.dest = "http://127.0.0.1:8080";
  for (const char* cmd : {"add", "rotate", "show"}) {
    SCOPED_TRACE(cmd);
    const std::string text = renderReply(request(cmd), added, 0, false);
    // The leading line feed in the expected ending proves that nothing else precedes the key on
    // its line. Making "show" a std::string compares characters; two char pointers would compare
    // addresses.
    EXPECT_TRUE(text.ends_with("\n" + std::string(cmd == std::string("show") ? "Key    " : "") +
                               key + "\n"))
        << text;
  }

  // None of these items has a policy, so the table goes without the EXPIRES and SCOPE columns.
  control::ControlResponse listed = success();
  listed.items = {{"abcd1234", "notes", "http://127.0.0.1:8080", false},
                  {"efgh5678", "wiki", "http://localhost:9", true}};
  EXPECT_EQ(renderReply(request("list"), listed, 0, false),
            "ID        LABEL  DEST                   PAUSED\n"
            "abcd1234  notes  http://127.0.0.1:8080  no\n"
            "efgh5678  wiki   http://localhost:9     yes\n");
  // Tunnels travel in the same item type: the hostname sits in the label's place, the service in
  // the destination's, and `paused` stays unset. As no item has a connector, the connector columns
  // are left out.
  listed.items = {{"t-1", "app.example.com", "http://127.0.0.1:80", std::nullopt}};
  EXPECT_EQ(renderReply(request("tunnel-list"), listed, 0, false),
            "ID   HOSTNAME         SERVICE\n"
            "t-1  app.example.com  http://127.0.0.1:80\n");
  listed.items = std::vector<control::ControlItem>(5, {"t-1", "a.example.com", "http://x:1", {}});
  // RESTARTS shows the fifth value: 0 for the first connector, although its sixth is 1. The
  // closing `true` marks flapping, which turns the otherwise yellow waiting-to-restart red.
  const std::optional<cloudflare::ConnectorHealth> kConnectors[] = {
      cloudflare::ConnectorHealth{"t", "running", 7, 0, 0, 1},
      cloudflare::ConnectorHealth{"t", "waiting-to-restart", {}, 0, 4, 4, {}, true},
      cloudflare::ConnectorHealth{"t", "waiting-to-restart", {}, 0, 1, 1},
      cloudflare::ConnectorHealth{"t", "no-program", {}, 0, 0, 0}, std::nullopt};
  for (std::size_t k = 0; k < 5; ++k) (*listed.items)[k].connector = kConnectors[k];
  // "waiting-to-restart, flapping" is the widest state with 28 columns, so "running" is followed
  // by 23 spaces. Once one item has a connector, an item without one shows "-" in both added
  // columns.
  EXPECT_EQ(renderReply(request("tunnel-list"), listed, 0, true),
            "\033[1mID\033[0m   \033[1mHOSTNAME\033[0m       \033[1mSERVICE\033[0m     "
            "\033[1mCONNECTOR\033[0m                     \033[1mRESTARTS\033[0m\n"
            "t-1  a.example.com  http://x:1  \033[32mrunning\033[0m                       0\n"
            "t-1  a.example.com  http://x:1  \033[31mwaiting-to-restart, flapping\033[0m  4\n"
            "t-1  a.example.com  http://x:1  \033[33mwaiting-to-restart\033[0m            1\n"
            "t-1  a.example.com  http://x:1  \033[31mno-program\033[0m                    0\n"
            "t-1  a.example.com  http://x:1  -                             -\n");
  listed.items = {{"a.io", "a.io", "", std::nullopt}};
  EXPECT_EQ(renderReply(request("cf-zones"), listed, 0, false), "ZONE\na.io\n");
  // An empty list, as opposed to an unset one, gives a sentence in place of a bare header.
  listed.items = std::vector<control::ControlItem>{};
  EXPECT_EQ(renderReply(request("tunnel-list"), listed, 0, false), "No tunnels.\n");

  // The reply says only whether the name is free; the name in the text comes from the request.
  control::ControlResponse checked = success();
  checked.available = false;
  control::ControlRequest check = request("name-check");
  check.hostname = "a.example.com";
  EXPECT_EQ(renderReply(check, checked, 0, false), "a.example.com is taken.\n");
}

// A policy shows in three ways: as one line per limit for show and add, and as two extra columns
// for list. A rotated key also names the time until which the old key works.
TEST(HumanOutputTest, NarrowedKeysShowTheirPolicy) {
  const testing::ScopedTimeZone zone("Europe/Berlin");
  const double now = 1'700'000'000;  // 2023-11-14 23:13:20 in Berlin.
  const std::string key = "mwk_abcd1234ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  control::ControlResponse shown = success();
  shown.id = "abcd1234";
  shown.standIn = key;
  shown.label = "notes";
  shown.dest = "http://127.0.0.1:8080";
  // The expiry is 3600 s after `now`, which in Berlin falls on the next day, 00:13:20. A rate is a
  // number of requests and a span in seconds: {60, 60} prints as 60/min and, further down, {5, 1}
  // as 5/s.
  shown.policy = {.expiresAt = 1'700'003'600,
                  .methods = std::vector<std::string>{"GET", "HEAD"},
                  .paths = std::vector<std::string>{"/api", "/v1/"},
                  .rateLimit = store::RateLimit{60, 60},
                  .countries = std::vector<std::string>{"DE"}};
  shown.previousUntil = 1'700'000'600;
  EXPECT_EQ(renderReply(request("show"), shown, now, false),
            "ID     abcd1234\nLabel  notes\nDest   http://127.0.0.1:8080\n"
            "Expires 2023-11-15 00:13:20\nMethods GET,HEAD\nPaths   /api,/v1/\nRate    60/min\n"
            "Country DE\nOld key works until 2023-11-14 23:23:20\nKey    " +
                key + "\n");
  // Cleared because a new connection has no old key; otherwise the same fields serve both
  // commands.
  shown.previousUntil.reset();
  EXPECT_EQ(renderReply(request("add"), shown, now, false),
            "Added connection abcd1234 \"notes\" for http://127.0.0.1:8080, narrowed:\n"
            "Expires 2023-11-15 00:13:20\nMethods GET,HEAD\nPaths   /api,/v1/\nRate    60/min\n"
            "Country DE\nIts stand-in key:\n" +
                key + "\n");

  control::ControlResponse rotated = success();
  rotated.id = "abcd1234";
  rotated.standIn = key;
  rotated.label = "notes";
  rotated.previousUntil = 1'700'003'600;
  EXPECT_EQ(renderReply(request("rotate"), rotated, now, false),
            "New stand-in key for abcd1234 \"notes\"; the old key works until 2023-11-15 "
            "00:13:20:\n" +
                key + "\n");

  control::ControlResponse listed = success();
  control::ControlItem narrowed{"abcd1234", "notes", "http://127.0.0.1:8080", false};
  // 1000 s before `now`, so the table adds "(expired)" to the time.
  narrowed.policy.expiresAt = 1'699'999'000;
  narrowed.policy.methods = {{"GET"}};
  control::ControlItem scoped{"efgh5678", "wiki", "http://localhost:9", true};
  scoped.policy.rateLimit = store::RateLimit{5, 1};
  // The last item has no policy. One narrowed item is enough to bring in EXPIRES and SCOPE for the
  // whole table, where the others read "never" and "-" for what they don't limit.
  listed.items = {narrowed, scoped, {"ijkl9012", "open", "http://localhost:1", false}};
  EXPECT_EQ(renderReply(request("list"), listed, now, false),
            "ID        LABEL  DEST                   PAUSED  EXPIRES                        SCOPE\n"
            "abcd1234  notes  http://127.0.0.1:8080  no      2023-11-14 22:56:40 (expired)  GET\n"
            "efgh5678  wiki   http://localhost:9     yes     never                          5/s\n"
            "ijkl9012  open   http://localhost:1     no      never                          -\n");

  const auto activity = control::readResponse(R"({"ok":true,"events":[
      {"time":1699999700,"id":"aaaa1111","outcome":"rate-limited"},
      {"time":1699999600,"id":"aaaa1111","outcome":"out-of-scope"},
      {"time":1699999500,"id":"aaaa1111","outcome":"expired"}],
    "stats":[{"id":"aaaa1111","passedToday":0,"turnedAwayToday":3}]})");
  ASSERT_TRUE(activity.has_value());
  // OUTCOME widens to the 12 columns of "rate-limited", since a table, unlike a followed line,
  // knows its rows in advance.
  EXPECT_EQ(renderActivity(*activity, now, false),
            "Today\n"
            "LABEL  ID        PASSED  TURNED AWAY  LAST USED\n"
            "-      aaaa1111  0       3            never\n"
            "\n"
            "Recent requests\n"
            "TIME                 OUTCOME       LABEL  COUNTRY  REQUEST\n"
            "2023-11-14 23:08:20  rate-limited  -      -        -\n"
            "2023-11-14 23:06:40  out-of-scope  -      -        -\n"
            "2023-11-14 23:05:00  expired       -      -        -\n");
}

}  // namespace
}  // namespace mwk::cli
