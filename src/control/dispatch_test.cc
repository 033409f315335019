/*
 * Drives the control socket's reply function with request bytes and checks the bytes or the parsed
 * reply that come back. Most tests share a fixture whose context has a settable clock and an
 * activity log, and no metrics unless a test supplies them. Requests go through reading, the
 * command table, a handler and writing, so a test sees the same path as a real client. Besides the
 * replies, the tests check what the commands leave behind: notes, stored accounts and command
 * counts. The last test stands apart and checks how the end of a request is found in a buffer.
 */
#include "control/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "store/bearer_key.h"
#include "testing/control_fixture.h"

namespace mwk::control {
namespace {

using testing::Lines;
using testing::Request;

// Sent when the request does not read, before any command is looked up. Like the other constants
// it includes the closing line feed, since whole replies are compared.
constexpr char kUnreadable[] = "{\"ok\":false,\"error\":\"could not read the request\"}\n";
// Sent when the request reads but its cmd matches no name in the table.
constexpr char kUnknown[] = "{\"ok\":false,\"error\":\"unknown command\"}\n";
constexpr char kConnectFirst[] = "{\"ok\":false,\"error\":\"connect to Cloudflare first\"}\n";
// An exact multiple of 86400, 19675 days, so it is a midnight in UTC.
constexpr double kStartOfToday = 1'699'920'000.0;

class DispatchTest : public testing::ControlTest<> {
 protected:
  DispatchTest() : ControlTest(7) {
    // Now is one hour into the day, which decides how many hours the hourly figures cover.
    clock_.set(kStartOfToday + 3600);
    clock_.setStartOfToday(kStartOfToday);
    openActivity();
  }

  std::string reply(std::string_view request) { return controlReply(context_, request); }
  // The reply to `request`, read back; fails the test when it does not read.
  ControlResponse ask(const ControlRequest& request) {
    // writeRequest gives no line feed, so it is added here to send the request as a client would.
    const std::string bytes = reply(writeRequest(request) + "\n");
    auto response = readResponse(bytes);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // must return a reply. On failure the caller gets an empty reply with ok false.
    EXPECT_TRUE(response) << bytes;
    return response.value_or(ControlResponse{});
  }
};

TEST_F(DispatchTest, RepliesByTheCommandTable) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // The rows run in order against one context, and none of them stores a connection, so list and
  // activity stay empty throughout. An empty cmd is unknown rather than unreadable, since the key
  // is there and is a string. A request without its line feed is still answered, because finding
  // the end of a request is not the reply function's task. tunnel-create without fields is told to
  // connect first, which shows that this check comes before those on its fields.
  const Case kCases[] = {
      {"\n", kUnreadable},
      {"", kUnreadable},
      {"[]\n", kUnreadable},
      {"\"list\"\n", kUnreadable},
      {"{\"cmd\":null}\n", kUnreadable},
      {"{\"cmd\":3}\n", kUnreadable},
      {"{\"label\":\"x\"}\n", kUnreadable},
      {"{\"cmd\":\"list\",\"id\":7}\n", kUnreadable},  // Read whole before dispatch.
      {"{\"cmd\":\"list\"}\n{\"cmd\":\"list\"}\n", kUnreadable},
      {"{\"cmd\":\"list\"}", "{\"ok\":true,\"items\":[]}\n"},
      {"{\"cmd\":\"list\",\"id\":null,\"extra\":1} \r\n", "{\"ok\":true,\"items\":[]}\n"},
      {"{\"cmd\":\"LIST\"}\n", kUnknown},
      {"{\"cmd\":\"List\"}\n", kUnknown},
      {"{\"cmd\":\"list \"}\n", kUnknown},
      {"{\"cmd\":\" list\"}\n", kUnknown},
      {"{\"cmd\":\"\"}\n", kUnknown},
      {"{\"cmd\":\"help\"}\n", kUnknown},
      {"{\"cmd\":\"cf-connect\",\"token\":\"\"}\n",
       "{\"ok\":false,\"error\":\"a Cloudflare token is required\"}\n"},
      {"{\"cmd\":\"cf-disconnect\"}\n", "{\"ok\":true}\n"},
      {"{\"cmd\":\"cf-verify\"}\n", kConnectFirst},
      {"{\"cmd\":\"cf-zones\"}\n", kConnectFirst},
      {"{\"cmd\":\"name-check\",\"zone\":\"z.com\",\"hostname\":\"a\"}\n", kConnectFirst},
      {"{\"cmd\":\"tunnel-create\"}\n", kConnectFirst},
      {"{\"cmd\":\"tunnel-list\"}\n", "{\"ok\":true,\"items\":[]}\n"},
      {"{\"cmd\":\"tunnel-delete\",\"id\":\"x\"}\n",
       "{\"ok\":false,\"error\":\"no tunnel with that id\"}\n"},
      {"{\"cmd\":\"show\"}\n", "{\"ok\":false,\"error\":\"no connection with that key id\"}\n"},
      {"{\"cmd\":\"remove\"}\n",
       "{\"ok\":false,\"error\":\"nothing to remove for that key id\"}\n"},
      {"{\"cmd\":\"add\",\"label\":\"x\"}\n",
       "{\"ok\":false,\"error\":\"a label, a real credential and a destination on this Mac, like "
       "http://127.0.0.1:8080, are required\"}\n"},
      {"{\"cmd\":\"cf-status\"}\n", "{\"ok\":true,\"label\":\"not connected\"}\n"},
      {"{\"cmd\":\"activity\"}\n", "{\"ok\":true,\"events\":[],\"stats\":[]}\n"},
      {"{\"cmd\":\"metrics\"}\n", "{\"ok\":false,\"error\":\"no figures are kept\"}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(reply(c.request), c.reply);
  }
  // The single note comes from cf-disconnect, which succeeds with nothing to remove. Refused
  // commands and plain reads must leave neither a note nor a stored account.
  EXPECT_EQ(notes_.lines(), Lines{"cloudflare token removed: false"});
  EXPECT_EQ(store_.accounts(), Lines{});
}

TEST_F(DispatchTest, RoutesEveryEntryCommand) {
  const ControlResponse added =
      ask(Request{.cmd = "add", .label = "Files", .real = "r", .dest = "http://127.0.0.1:8080"});
  // Fatal, because the id is dereferenced next and a failed add has none.
  ASSERT_TRUE(added.ok);
  const std::string id = *added.id;
  EXPECT_EQ(ask(Request{.cmd = "show", .id = id}).standIn, added.standIn);

  // Asks for the list anew on each call, so the check sees the stored state and not merely what
  // pause replied. value() and at() throw if the list is absent or empty, instead of reading past
  // it.
  const auto pausedInList = [&] { return ask(Request{.cmd = "list"}).items.value().at(0).paused; };
  EXPECT_TRUE(ask(Request{.cmd = "pause", .id = id}).ok);
  EXPECT_EQ(pausedInList(), true);
  EXPECT_TRUE(ask(Request{.cmd = "resume", .id = id}).ok);
  EXPECT_EQ(pausedInList(), false);

  EXPECT_EQ(ask(Request{.cmd = "edit", .label = "Renamed", .id = id}).label, "Renamed");
  random_.push(std::vector<std::uint8_t>(32, 1));
  const ControlResponse rotated = ask(Request{.cmd = "rotate", .id = id});
  EXPECT_EQ(rotated.id, id);
  EXPECT_NE(rotated.standIn, added.standIn);
  EXPECT_TRUE(ask(Request{.cmd = "remove", .id = id}).ok);
  EXPECT_EQ(ask(Request{.cmd = "list"}).items, std::vector<ControlItem>{});
  // Six changes leave six notes, in the order they were made. The show and list requests in
  // between add none.
  EXPECT_EQ(notes_.lines(),
            (Lines{"added key-id=" + id, "paused key-id=" + id, "resumed key-id=" + id,
                   "edited key-id=" + id, "new key for key-id=" + id, "removed key-id=" + id}));
}

// A client reads up to the first line feed, so a label must not be able to end a reply early.
TEST_F(DispatchTest, EveryReplyIsOneLine) {
  // The label mixes a line feed, quotes, a carriage return and U+2028, a line separator that is
  // not the byte '\n' and so does not count as a line end here.
  const std::string added = reply(writeRequest(Request{.cmd = "add",
                                                       .label = "two\nlines \"quoted\"\r\u2028",
                                                       .real = "r",
                                                       .dest = "http://127.0.0.1:8080/"}) +
                                  "\n");
  const auto response = readResponse(added);
  ASSERT_TRUE(response) << added;
  EXPECT_EQ(response->label, "two\nlines \"quoted\"\r\u2028");
  // The last request is white space alone, which does not read, so a failure reply is held to the
  // same rule as the successful ones.
  for (const std::string& bytes :
       {added, reply(writeRequest(Request{.cmd = "list"}) + "\n"),
        reply(writeRequest(Request{.cmd = "show", .id = *response->id}) + "\n"), reply("\n\n\n")}) {
    SCOPED_TRACE(bytes);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    // Together with the check of the last byte, a count of one proves that no line feed comes
    // earlier.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
  }
}

TEST_F(DispatchTest, CloudflareStatusCountsAStoredTextTokenAsConnected) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    int failReads;
    const char* label;
  };
  // What counts is that a token is stored and is valid UTF-8, not that it has any content: the
  // empty one is connected. A store that cannot be read gives "not connected", and the reply is
  // still ok.
  const Case kCases[] = {
      {"no token", std::nullopt, 0, "not connected"},
      {"a token", "cf-token-text", 0, "connected"},
      {"an empty token", "", 0, "connected"},
      {"a token that is not UTF-8", "cf\xff\xfe", 0, "not connected"},
      {"an unreadable store", "cf-token-text", -25308, "not connected"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Failing reads are switched off while the row is set up and the old token removed, and the
    // row's own failure is set last, just before the request. Otherwise one row's failure or token
    // could decide the next row's result.
    secrets_.failReads(0);
    secrets_.remove(store_.service(), "cloudflare-token");
    if (c.token) store_.saveData("cloudflare-token", *c.token);
    secrets_.failReads(c.failReads);
    EXPECT_EQ(reply("{\"cmd\":\"cf-status\"}\n"),
              std::string("{\"ok\":true,\"label\":\"") + c.label + "\"}\n");
  }
}

TEST_F(DispatchTest, ActivityRepliesWithRecentEventsAndTodaysFigures) {
  using activity::ActivityEvent;
  // The first event lies one second before today and the second exactly on its start, to test both
  // sides of the boundary. The third has no key id, so it can appear among the events but in no
  // stat.
  const ActivityEvent kEvents[] = {
      {kStartOfToday - 1, "bbbb0000", "B", "passed", std::nullopt},  // Yesterday.
      {kStartOfToday, "aaaa0000", "A", "passed", "CH"},
      {kStartOfToday + 5, std::nullopt, std::nullopt, "no-key", std::nullopt},
      {kStartOfToday + 9, "bbbb0000", "B", "paused", std::nullopt},
  };
  // The order of recording gives the numbers used further down: 0 for yesterday's event up to 3
  // for the last.
  for (const ActivityEvent& event : kEvents) activity_.record(event);

  ControlResponse expected;
  expected.ok = true;
  expected.events = std::vector<ActivityEvent>(std::rbegin(kEvents), std::rend(kEvents));
  // Key bbbb0000 shows how the figures part: yesterday's pass does not count in passedToday but
  // still sets lastUsed, while today's paused event counts as turned away and leaves lastUsed
  // alone.
  expected.stats = std::vector<activity::ActivityStat>{
      {"aaaa0000", 1, 0, kStartOfToday},
      {"bbbb0000", 0, 1, kStartOfToday - 1},
  };
  EXPECT_EQ(ask(Request{.cmd = "activity"}), expected);
  // Asked for, the hours too. Now is one hour into the day: two hours so far, both events in
  // the first.
  using Hours = std::vector<activity::HourCount>;
  (*expected.stats)[0].hourly = Hours{{1, 0}, {0, 0}};
  (*expected.stats)[1].hourly = Hours{{0, 1}, {0, 0}};
  control::ControlRequest withHours = Request{.cmd = "activity"};
  // Without this the dispatcher clears the hours from each stat, as the comparison above relied
  // on.
  withHours.hourly = true;
  EXPECT_EQ(ask(withHours), expected);

  // By number: every event from the second on, newest first, and the next number.
  control::ControlRequest after = Request{.cmd = "activity"};
  after.after = 1;
  // From here `expected` holds an actual reply, whose events and next number are checked one by
  // one. Event 0 is left out and 4 is the number the next event will get.
  expected = ask(after);
  EXPECT_EQ(expected.events, (std::vector<ActivityEvent>{kEvents[3], kEvents[2], kEvents[1]}));
  EXPECT_EQ(expected.next, 4);
  // Asking from the next number gives a present, empty list, not a failure, so a client can keep
  // asking with the number it was last given.
  after.after = 4;
  EXPECT_EQ(ask(after).events, std::vector<ActivityEvent>{});
  // A negative number has to be refused before the conversion to unsigned, which would turn -1
  // into 18446744073709551615.
  after.after = -1;
  EXPECT_EQ(ask(after), ControlResponse::failure("after must be 0 or more"));
}

TEST_F(DispatchTest, MetricsRepliesWithTheFiguresAndEveryCommandIsCounted) {
  metrics::Counters counters;
  const metrics::Metrics figures(
      counters, {.version = "9.9.9",
                 .storePath = "/var/lib/mwk/store.db",
                 .uptimeSeconds = [] { return 61.9; },
                 .stored =
                     [] {
                       return metrics::StoredCounts{2, 1};
                     },
                 .droppedLines = [] { return std::uint64_t{4}; },
                 .connectors =
                     [] {
                       return std::vector<metrics::ConnectorFigures>{
                           {"t1", false, 3, 2, metrics::LastExit{std::nullopt, 15, 1'700'000'000}}};
                     }});
  ControlContext context = context_;
  // With this pointer null, commands are not counted and the metrics command fails. It points to a
  // local object, so this context must not outlive the test.
  context.metrics = &figures;
  // Two lists succeed and a show without an id fails. "bogus" and "LIST" both fall under
  // "unknown", so the names a client makes up cannot add figures.
  const char* kRequests[] = {"{\"cmd\":\"list\"}\n", "{\"cmd\":\"show\"}\n",
                             "{\"cmd\":\"bogus\"}\n", "{\"cmd\":\"LIST\"}\n",
                             "{\"cmd\":\"list\"}\n"};
  for (const char* request : kRequests) controlReply(context, request);

  const auto reply = readResponse(controlReply(context, "{\"cmd\":\"metrics\"}\n"));
  ASSERT_TRUE(reply && reply->ok && reply->metrics);
  const nlohmann::ordered_json& m = *reply->metrics;
  EXPECT_EQ(m["version"], "9.9.9");
  // The source says 61.9, so the fraction is dropped and not rounded.
  EXPECT_EQ(m["uptimeSeconds"], 61);
  EXPECT_EQ(m["storePath"], "/var/lib/mwk/store.db");
  EXPECT_EQ(m["connections"], 2);
  EXPECT_EQ(m["tunnels"], 1);
  EXPECT_EQ(m["activity"]["droppedLines"], 4);
  EXPECT_EQ(m["connectors"][0]["lastExit"]["signal"], 15);
  // The metrics command is missing from its own figures because dispatch counts a command after
  // its handler has returned.
  EXPECT_EQ(m["control"]["commands"], nlohmann::ordered_json::parse(R"([
      {"name":"list","result":"ok","count":2},
      {"name":"show","result":"error","count":1},
      {"name":"unknown","result":"error","count":2}])"));
  // The reply to `metrics` itself is counted once it is written.
  EXPECT_EQ(counters.commands().back(), (metrics::CommandCount{"unknown", false, 2}));
  EXPECT_EQ(counters.commands()[0], (metrics::CommandCount{"list", true, 2}));
  // The count has now been added, and it stands second, between list and show, although metrics
  // was the last command to run. The figures are therefore not in the order of first use.
  EXPECT_EQ(counters.commands()[1], (metrics::CommandCount{"metrics", true, 1}));
}

TEST_F(DispatchTest, AReplyThatCannotBeWrittenIsTheFixedFallback) {
  struct Case {
    const char* name;
    activity::ActivityEvent event;
  };
  // The handler itself succeeds for both events, and it is the writer that cannot put them into
  // JSON: one time is NaN, and in the label 0xc3 is followed by a bracket instead of a
  // continuation byte.
  const Case kCases[] = {
      {"time not finite",
       {std::numeric_limits<double>::quiet_NaN(), "aaaa0000", "A", "passed", {}}},
      {"label not UTF-8", {kStartOfToday, "aaaa0000", "\xc3(", "passed", {}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new log for each row, since an event left over from the row before would make the reply
    // fail by itself.
    activity::ActivityLog log(files_, queue_, [](const std::string&) {});
    log.record(c.event);
    const ControlContext context{store_,        log,    random_,      clock_,
                                 context_.note, locks_, unreachable_, tunnels_};
    const std::string bytes = controlReply(context, "{\"cmd\":\"activity\"}\n");
    EXPECT_EQ(bytes, "{\"ok\":false}\n");
    // Twelve bytes of JSON and the line feed.
    EXPECT_EQ(bytes.size(), 13u);
  }
}

TEST(ControlRequestCompleteTest, CompleteOnceALineFeedHasArrived) {
  struct Case {
    std::string buffer;
    std::size_t scanned;
    bool complete;
  };
  // The search starts at `scanned` itself: in "{}\n" with 2 bytes scanned, the line feed at index
  // 2 is still found. A line feed ends the request wherever it stands, even inside unfinished
  // JSON, and a carriage return alone does not.
  const Case kCases[] = {
      {"", 0, false},  {"{\"cmd\":\"list\"}", 0, false}, {"{}\n", 0, true},  {"{}\n", 2, true},
      {"\n", 0, true}, {"{\"cmd\"\n:1", 3, true},        {"a\rb", 0, false},
  };
  for (const Case& c : kCases) {
    // PrintToString shows line feeds as escapes, which keeps the trace readable. The leading :: is
    // needed because plain `testing` here means the project's own namespace.
    SCOPED_TRACE(::testing::PrintToString(c.buffer));
    EXPECT_EQ(controlRequestComplete(c.buffer, c.scanned), c.complete);
  }
}

}  // namespace
}  // namespace mwk::control
