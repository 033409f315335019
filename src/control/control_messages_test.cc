/*
 * Checks the JSON form of control requests and replies by comparing exact texts and whole records.
 * Small helpers build the records, and tables of named rows feed them to the readers and writers.
 * Bad input must come back as an absent value, and a reply that JSON cannot carry must give no
 * text. Most written texts are also read back and compared with the record they came from, so a
 * key that one side handles and the other does not shows up as a difference. The later tests cover
 * the optional switches and the policy members, which have to sit flat beside the other keys.
 */
#include "control/control_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace mwk::control {
namespace {

using activity::ActivityEvent;
using activity::ActivityStat;
using namespace std::string_literals;

using RequestText = std::optional<std::string> ControlRequest::*;
using ReplyText = std::optional<std::string> ControlResponse::*;

// A request with `cmd` and the given texts set.
ControlRequest command(std::string cmd,
                       std::initializer_list<std::pair<RequestText, std::string>> texts = {}) {
  // The fields not named in `texts` stay absent, so comparing with a whole expected request also
  // proves that the reader set nothing extra.
  ControlRequest request;
  request.cmd = std::move(cmd);
  // Each pair holds a pointer to a member, which lets a table row choose its field. Assigning the
  // text makes the optional present even when the text is empty, so {label, ""} is not the same as
  // leaving label out.
  for (const auto& [field, text] : texts) request.*field = text;
  return request;
}

// A success reply with the given texts set.
ControlResponse okReply(std::initializer_list<std::pair<ReplyText, std::string>> texts = {}) {
  ControlResponse response;
  // A fresh reply has ok false, so success has to be set here before the texts are filled in.
  response.ok = true;
  for (const auto& [field, text] : texts) response.*field = text;
  return response;
}

// The list is set even when it is empty, because a present empty list is written as "items":[]
// while an absent one leaves no key.
ControlResponse withItems(std::vector<ControlItem> items) {
  ControlResponse response = okReply();
  response.items = std::move(items);
  return response;
}

// Both lists become present whatever they hold, so withActivity({}, {}) stands for an activity
// reply with nothing to tell, not for a reply of another kind.
ControlResponse withActivity(std::vector<ActivityEvent> events, std::vector<ActivityStat> stats) {
  ControlResponse response = okReply();
  response.events = std::move(events);
  response.stats = std::move(stats);
  return response;
}

// A row that expects nullopt demands that the whole request is refused; no half-read record is
// accepted for a bad field.
TEST(ControlMessagesTest, ReadRequestFollowsTheReadingRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ControlRequest> expected;
  };
  // Designated initializers must follow the order of the struct's members. The matching row lists
  // its keys in another order, which shows that the reader goes by name and not by position.
  const ControlRequest everyField{.cmd = "edit",
                                  .label = "Home \"NAS\"\n",
                                  .real = "Basic dXNlcjpwdw==",
                                  .dest = "http://127.0.0.1:8080/",
                                  .id = "abcd1234",
                                  .token = "tok",
                                  .zone = "example.com",
                                  .hostname = "nas"};
  // The first rows read and the rest are refused. An optional field that is null counts as absent,
  // but cmd must be a string. A wrong type refuses the request even where the command has no use
  // for that field, as with list and a numeric id. Only white space may follow the object. The
  // rows with a NUL carry the s suffix because a plain literal would end at the NUL when made into
  // a std::string, leaving a good request under test.
  const Case kCases[] = {
      {"only cmd", R"({"cmd":"list"})", command("list")},
      {"every field, any order, escapes",
       R"({"hostname":"nas","zone":"example.com","token":"tok","id":"abcd1234",)"
       R"("dest":"http:\/\/127.0.0.1:8080\/","real":"Basic dXNlcjpwdw==",)"
       R"("label":"Home \"NAS\"\u000a","cmd":"edit"})",
       everyField},
      {"id null is absent", R"({"cmd":"show","id":null})", command("show")},
      {"empty label stays present", R"({"cmd":"add","label":""})",
       command("add", {{&ControlRequest::label, ""}})},
      {"unknown keys ignored", R"({"cmd":"list","extra":{"id":5},"more":[1,null]})",
       command("list")},
      {"closing line feed", "{\"cmd\":\"list\"}\n", command("list")},
      {"white space around", " \t\r\n{ \"cmd\" : \"list\" }\r\n \t", command("list")},
      {"non-ASCII text", R"({"cmd":"add","label":"Café \u263a"})",
       command("add", {{&ControlRequest::label, "Café \xe2\x98\xba"}})},

      {"id a number", R"({"cmd":"show","id":12345678})", std::nullopt},
      {"label true", R"({"cmd":"add","label":true})", std::nullopt},
      {"dest an object", R"({"cmd":"add","dest":{}})", std::nullopt},
      {"token an array", R"({"cmd":"cf-connect","token":["t"]})", std::nullopt},
      {"id a number on a command that ignores id", R"({"cmd":"list","id":1})", std::nullopt},
      {"cmd missing", R"({"id":"abcd1234"})", std::nullopt},
      {"cmd null", R"({"cmd":null})", std::nullopt},
      {"cmd a number", R"({"cmd":1})", std::nullopt},
      {"cmd an array", R"({"cmd":["list"]})", std::nullopt},
      {"top-level array", R"([{"cmd":"list"}])", std::nullopt},
      {"top-level string", R"("list")", std::nullopt},
      {"top-level number", "1", std::nullopt},
      {"top-level null", "null", std::nullopt},
      {"empty", "", std::nullopt},
      {"line feed alone", "\n", std::nullopt},
      {"not JSON", "cmd=list\n", std::nullopt},
      {"cut short", R"({"cmd":"list")", std::nullopt},
      {"trailing garbage", "{\"cmd\":\"list\"}x\n", std::nullopt},
      {"trailing comment", "{\"cmd\":\"list\"} // list\n", std::nullopt},
      {"second request in the same write", "{\"cmd\":\"list\"}\n{\"cmd\":\"list\"}\n",
       std::nullopt},
      {"NUL after the object", "{\"cmd\":\"list\"}\0junk"s, std::nullopt},
      {"NUL alone after the object", "{\"cmd\":\"list\"}\0"s, std::nullopt},
      {"raw line break inside a text", "{\"cmd\":\"add\",\"label\":\"a\nb\"}", std::nullopt},
      {"invalid UTF-8 inside a text", "{\"cmd\":\"add\",\"label\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The defaulted == compares every member, so a field filled by mistake fails the row as surely
    // as a wrong text.
    EXPECT_EQ(readRequest(c.bytes), c.expected);
  }
}

// These rows settle just whether a reply reads at all; what the fields then hold is compared in
// the round trips of the writing tests.
TEST(ControlMessagesTest, ReadResponseFollowsTheReadingRulesInsideLists) {
  struct Case {
    const char* name;
    std::string bytes;
    bool reads;
  };
  // One bad element at any depth refuses the whole reply: the second item's paused "no" spoils the
  // first item too. Counts are signed 64-bit whole numbers, so 9223372036854775807 reads while
  // 9223372036854775808, one more, and 1.5 do not. An item needs id, label and dest, though dest
  // may be empty, and an event needs time and outcome. Unknown keys inside an item are ignored,
  // like the "x" here.
  const Case kCases[] = {
      {"ok alone", R"({"ok":true})", true},
      {"lists present and empty", R"({"ok":true,"items":[],"events":[],"stats":[]})", true},
      {"null lists are absent", R"({"ok":true,"items":null,"events":null,"stats":null})", true},
      {"good elements",
       R"({"ok":true,"items":[{"id":"a","label":"b","dest":"","paused":null,"x":1}],)"
       R"("events":[{"outcome":"passed","time":1}],)"
       R"("stats":[{"id":"a","passedToday":-1,"turnedAwayToday":9223372036854775807}]})",
       true},

      {"ok missing", R"({"error":"x"})", false},
      {"ok null", R"({"ok":null})", false},
      {"ok a string", R"({"ok":"true"})", false},
      {"available a number", R"({"ok":true,"available":1})", false},
      {"items an object", R"({"ok":true,"items":{}})", false},
      {"item without dest", R"({"ok":true,"items":[{"id":"a","label":"b"}]})", false},
      {"item dest null", R"({"ok":true,"items":[{"id":"a","label":"b","dest":null}]})", false},
      {"item paused a string",
       R"({"ok":true,"items":[{"id":"a","label":"b","dest":""},)"
       R"({"id":"c","label":"d","dest":"","paused":"no"}]})",
       false},
      {"item not an object", R"({"ok":true,"items":["a"]})", false},
      {"connector without state",
       R"({"ok":true,"items":[{"id":"a","label":"b","dest":"","connector":{"since":1,"restarts":0}}]})",
       false},
      {"connector pid as text",
       R"({"ok":true,"items":[{"id":"a","label":"b","dest":"","connector":)"
       R"({"state":"running","pid":"7","since":1,"restarts":0}}]})",
       false},
      {"connector lastExit without time",
       R"({"ok":true,"items":[{"id":"a","label":"b","dest":"","connector":)"
       R"({"state":"stopped","since":1,"restarts":0,"lastExit":{"code":1}}]})",
       false},
      {"metrics an array", R"({"ok":true,"metrics":[]})", false},
      {"metrics null", R"({"ok":true,"metrics":null})", true},
      {"event time as text", R"({"ok":true,"events":[{"time":"1","outcome":"passed"}]})", false},
      {"event without outcome", R"({"ok":true,"events":[{"time":1}]})", false},
      {"stat count a fraction",
       R"({"ok":true,"stats":[{"id":"a","passedToday":1.5,"turnedAwayToday":0}]})", false},
      {"stat count beyond 64 bits",
       R"({"ok":true,"stats":[{"id":"a","passedToday":9223372036854775808,)"
       R"("turnedAwayToday":0}]})",
       false},
      {"stat count missing", R"({"ok":true,"stats":[{"id":"a","passedToday":1}]})", false},
      {"stat lastUsed as text",
       R"({"ok":true,"stats":[{"id":"a","passedToday":1,"turnedAwayToday":0,"lastUsed":"1"}]})",
       false},
      {"second object after the reply", "{\"ok\":true}\n{\"ok\":true}\n", false},
      {"NUL after the reply", "{\"ok\":true}\0"s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readResponse(c.bytes).has_value(), c.reads);
  }
}

// Comparing texts rather than parsed JSON pins down the key order, the spacing and the form of
// numbers, none of which a comparison of parsed values would catch in full.
TEST(ControlMessagesTest, WriteResponseIsOneCompactLineInTableOrder) {
  struct Case {
    const char* name;
    ControlResponse response;
    const char* expected;
  };
  // The members not named here, scheme, policy, previousUntil and next, keep their defaults and so
  // leave no key; later tests write them. The second event has neither id, label nor country, and
  // the second stat has no lastUsed, to show that absent members are dropped inside list elements
  // as well.
  ControlResponse everyField{.ok = true,
                             .error = "e",
                             .id = "abcd1234",
                             .standIn = "mwk_abcd1234xyz",
                             .label = "Home",
                             .dest = "http://127.0.0.1:8080",
                             .items = std::vector<ControlItem>{{"i", "l", "d", true}},
                             .events = std::vector<ActivityEvent>{{1.5, "i", "l", "passed", "CH"},
                                                                  {2, {}, {}, "no-key", {}}},
                             .stats = std::vector<ActivityStat>{{"i", 3, 4, 1.5}, {"j", 0, 1, {}}},
                             .available = false,
                             .metrics = nlohmann::ordered_json{{"version", "v"}, {"tunnels", 1}}};
  // Absent and zero must stay apart: exit code 0 is written as "code":0 while the missing signal
  // leaves no key, and paused false is written while an absent paused is not. Times are doubles,
  // so a whole number such as 2 comes out as 2.0, whereas counts stay plain integers. The
  // connector object has no key for its first member, "t1", which repeats the id of the item
  // around it.
  const Case kCases[] = {
      {"ok alone", okReply(), R"({"ok":true})"},
      {"failure", ControlResponse::failure("unknown command"),
       R"({"ok":false,"error":"unknown command"})"},
      {"every field", everyField,
       R"({"ok":true,"error":"e","id":"abcd1234","standIn":"mwk_abcd1234xyz","label":"Home",)"
       R"("dest":"http://127.0.0.1:8080",)"
       R"("items":[{"id":"i","label":"l","dest":"d","paused":true}],)"
       R"("events":[{"time":1.5,"id":"i","label":"l","outcome":"passed","country":"CH"},)"
       R"({"time":2.0,"outcome":"no-key"}],)"
       R"("stats":[{"id":"i","passedToday":3,"turnedAwayToday":4,"lastUsed":1.5},)"
       R"({"id":"j","passedToday":0,"turnedAwayToday":1}],"available":false,)"
       R"("metrics":{"version":"v","tunnels":1}})"},
      {"empty list", withItems({}), R"({"ok":true,"items":[]})"},
      {"empty activity", withActivity({}, {}), R"({"ok":true,"events":[],"stats":[]})"},
      {"tunnels with and without a connector",
       withItems(
           {{"t1",
             "a.example.com",
             "http://127.0.0.1:1",
             {},
             {},
             {},
             cloudflare::ConnectorHealth{"t1", "running", 42, 1.5, 2, 3,
                                         cloudflare::ConnectorExit{{}, 9, 1.25}, true}},
            {"t2",
             "b.example.com",
             "http://127.0.0.1:2",
             {},
             {},
             {},
             cloudflare::ConnectorHealth{
                 "t2", "waiting-to-restart", {}, 2, 1, 1, cloudflare::ConnectorExit{0, {}, 2}}},
            {"t3", "c.example.com", "http://127.0.0.1:3", {}}}),
       R"({"ok":true,"items":[{"id":"t1","label":"a.example.com","dest":"http://127.0.0.1:1",)"
       R"("connector":{"state":"running","pid":42,"since":1.5,"restarts":2,"launches":3,)"
       R"("lastExit":{"signal":9,"time":1.25},"flapping":true}},)"
       R"({"id":"t2","label":"b.example.com","dest":"http://127.0.0.1:2",)"
       R"("connector":{"state":"waiting-to-restart","since":2.0,"restarts":1,"launches":1,)"
       R"("lastExit":{"code":0,"time":2.0},"flapping":false}},)"
       R"({"id":"t3","label":"c.example.com","dest":"http://127.0.0.1:3"}]})"},
      {"paused absent and false, empty texts",
       withItems({{"example.com", "example.com", "", {}}, {"", "", "", false}}),
       R"({"ok":true,"items":[{"id":"example.com","label":"example.com","dest":""},)"
       R"({"id":"","label":"","dest":"","paused":false}]})"},
      {"quotes and line breaks escaped",
       okReply({{&ControlResponse::label, "a \"b\"\nc\r\td\\"}, {&ControlResponse::dest, "\x01"}}),
       R"({"ok":true,"label":"a \"b\"\nc\r\td\\","dest":"\u0001"})"},
      {"non-ASCII text as it is", okReply({{&ControlResponse::label, "Caf\xc3\xa9"}}),
       "{\"ok\":true,\"label\":\"Caf\xc3\xa9\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> written = writeResponse(c.response);
    // A fatal check, because the next lines dereference the text and an absent one would be
    // undefined behaviour.
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, c.expected);
    // The line feed marks the end of a message on the socket, so one inside the text would cut the
    // reply in two. A line break in a label has to travel as a backslash and an n.
    EXPECT_EQ(written->find('\n'), std::string::npos);
    // And it reads back as the same reply.
    EXPECT_EQ(readResponse(*written), c.response);
  }
}

// An absent result is what makes controlReply send its fixed fallback, so the writer has to report
// these values instead of sending something altered.
TEST(ControlMessagesTest, ReplyThatCannotBeWrittenIsAbsent) {
  // JSON has no form for NaN or infinity, and nlohmann's dump puts null in their place without an
  // error. A time would then be lost silently, which is why such a reply must be refused.
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ControlResponse response;
  };
  // The bad texts break UTF-8 in different ways: 0xff and 0xfe never occur in it, 0xc3 at the end
  // lacks its second byte, as when a text is cut by bytes, 0xc0 0xaf is an overlong slash, and
  // 0x80 is a continuation byte with no lead. The rows place bad values in the reply itself, an
  // item, an event, a stat and a connector, since a check of the top level alone would miss the
  // nested ones.
  const Case kCases[] = {
      {"label not UTF-8", okReply({{&ControlResponse::label, "bad \xff label"}})},
      {"error cut inside a character", ControlResponse::failure("caf\xc3")},
      {"item label not UTF-8", withItems({{"i", "\xc0\xaf", "d", {}}})},
      {"event label not UTF-8", withActivity({{1, "i", "\xfe", "passed", {}}}, {})},
      {"stat id not UTF-8", withActivity({}, {{"\x80", 0, 0, {}}})},
      {"event time not a number", withActivity({{kNan, {}, {}, "passed", {}}}, {})},
      {"lastUsed infinite", withActivity({}, {{"i", 0, 0, kInfinity}})},
      {"connector since not a number",
       withItems(
           {{"t", "h", "d", {}, {}, {}, cloudflare::ConnectorHealth{"t", "stopped", {}, kNan}}})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeResponse(c.response), std::nullopt);
  }
}

TEST(ControlMessagesTest, RequestsAndRepliesRoundTrip) {
  // The texts are chosen to need care in writing: an empty label that must stay present, a
  // credential with a line break, a quote in the zone and a three-byte character in the hostname.
  const ControlRequest kRequests[] = {
      command("list"),
      command("add", {{&ControlRequest::label, ""},
                      {&ControlRequest::real, "Bearer x\ny"},
                      {&ControlRequest::dest, "http://[::1]:80"},
                      {&ControlRequest::scheme, "basic"}}),
      command("name-check", {{&ControlRequest::token, "t"},
                             {&ControlRequest::zone, "z\""},
                             {&ControlRequest::hostname, "\xe2\x98\xba"}}),
  };
  for (const ControlRequest& request : kRequests) {
    SCOPED_TRACE(request.cmd);
    std::string written = writeRequest(request);
    // controlRequestComplete takes the first line feed as the end of a request, so a raw one from
    // the credential "Bearer x\ny" would end it too early.
    EXPECT_EQ(written.find('\n'), std::string::npos);
    // The writer adds no line feed of its own. The sender appends it, and the reader must accept
    // it as trailing white space.
    EXPECT_EQ(readRequest(written + "\n"), request);
  }
  EXPECT_EQ(writeRequest(command("show", {{&ControlRequest::id, "abcd1234"}})),
            R"({"cmd":"show","id":"abcd1234"})");

  // The scheme is missing from the table of written replies above, so its key and its reading back
  // are checked here.
  ControlResponse shown = ControlResponse::success();
  shown.scheme = "raw";
  EXPECT_EQ(writeResponse(shown), R"({"ok":true,"scheme":"raw"})");
  EXPECT_EQ(readResponse(*writeResponse(shown)), shown);

  // Times keep every bit through the reply.
  const double kTimes[] = {1700000000.123456789, 0.1, -1e-300, 1e300, 5e-324};
  // The values strain the number format: 0.1 has no exact binary form, 1700000000.123456789 has
  // more digits than a double holds, and 5e-324 is the smallest positive double. A writer that
  // rounds to a few digits would change at least one of them.
  for (double time : kTimes) {
    SCOPED_TRACE(time);
    // The same time goes in as the event's time and as the stat's lastUsed, so both places are
    // held to the full precision.
    ControlResponse response = withActivity({{time, {}, {}, "refused", {}}}, {{"i", 0, 0, time}});
    // value() throws when the reply could not be written, so a refused time fails the test instead
    // of being read through an empty optional.
    EXPECT_EQ(readResponse(writeResponse(response).value()), response);
  }
}

// An unset switch leaves no key at all, so a plain request keeps the same bytes as if the switches
// did not exist.
TEST(ControlMessagesTest, DetailSwitchesTravelOnlyWhenSet) {
  ControlRequest activity = command("activity");
  EXPECT_EQ(writeRequest(activity), R"({"cmd":"activity"})");
  activity.hourly = true;
  EXPECT_EQ(writeRequest(activity), R"({"cmd":"activity","hourly":true})");
  EXPECT_EQ(readRequest(writeRequest(activity)), activity);
  ControlRequest tunnels = command("tunnel-list");
  // False is a value of its own: it makes the optional present and so differs from a request
  // without the key, while null in the JSON reads as absent.
  tunnels.connectors = false;
  EXPECT_EQ(readRequest(R"({"cmd":"tunnel-list","connectors":false})"), tunnels);
  EXPECT_EQ(readRequest(R"({"cmd":"tunnel-list","connectors":null})"), command("tunnel-list"));
  ControlRequest numbered = command("activity");
  numbered.after = 7;
  EXPECT_EQ(writeRequest(numbered), R"({"cmd":"activity","after":7})");
  EXPECT_EQ(readRequest(writeRequest(numbered)), numbered);
  ControlResponse next = ControlResponse::success();
  // The local variable named activity does not hide the namespace here, because a name before ::
  // is looked up among namespaces, types and templates only. The list is set but empty, as when no
  // newer event has come, and next still travels with it.
  next.events = std::vector<activity::ActivityEvent>{};
  next.next = 12;
  EXPECT_EQ(writeResponse(next), R"({"ok":true,"events":[],"next":12})");
  EXPECT_EQ(readResponse(*writeResponse(next)), next);
  // Nothing is converted on reading: 1 is not taken for true, "yes" is not a boolean, and 1.5 is
  // not cut down to 1.
  for (const char* bad :
       {R"({"cmd":"activity","hourly":1})", R"({"cmd":"tunnel-list","connectors":"yes"})",
        R"({"cmd":"activity","after":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(readRequest(bad), std::nullopt);
  }
}

// The policy is a struct inside each record, but its members are keys of the record's own object,
// with no "policy" key around them. A request, a reply and an item have to agree on this.
TEST(ControlMessagesTest, PolicyMembersTravelFlatInEveryRecord) {
  store::Policy policy;
  policy.expiresAt = 1'800'000'000;
  policy.methods = {{"GET", "HEAD"}};
  policy.paths = {{"/api"}};
  policy.rateLimit = store::RateLimit{60, 60};
  policy.countries = {{"DE"}};
  // This fragment has no comma at either end, so each expected text below supplies its own. That
  // fixes the place of the policy keys: after the texts or paused, and before grace or
  // previousUntil.
  const std::string members = R"("expiresAt":1800000000,"methods":["GET","HEAD"],"paths":["/api"],)"
                              R"("rateLimit":{"requests":60,"seconds":60},"countries":["DE"])";

  ControlRequest request = command("add", {{&ControlRequest::label, "L"}});
  request.policy = policy;
  // grace belongs to rotate and not to add, yet it is written and read all the same: these
  // functions check the form of a field, not whether the command uses it.
  request.grace = 3600;
  EXPECT_EQ(writeRequest(request), R"({"cmd":"add","label":"L",)" + members + R"(,"grace":3600})");
  EXPECT_EQ(readRequest(writeRequest(request)), request);

  ControlResponse shown = okReply({{&ControlResponse::id, "abcd1234"}});
  shown.policy = policy;
  shown.previousUntil = 1'700'000'600;
  EXPECT_EQ(writeResponse(shown),
            R"({"ok":true,"id":"abcd1234",)" + members + R"(,"previousUntil":1700000600})");
  EXPECT_EQ(readResponse(writeResponse(shown).value()), shown);

  // The values go in by position: id, label, dest, paused, policy, previousUntil. A member added
  // to ControlItem before the last of these would shift them.
  ControlItem item{"abcd1234", "L", "http://127.0.0.1:1", false, policy, 1'700'000'600};
  const ControlResponse listed = withItems({item});
  EXPECT_EQ(writeResponse(listed), R"({"ok":true,"items":[{"id":"abcd1234","label":"L",)"
                                   R"("dest":"http://127.0.0.1:1","paused":false,)" +
                                       members + R"(,"previousUntil":1700000600}]})");
  EXPECT_EQ(readResponse(writeResponse(listed).value()), listed);

  ControlRequest clearing = command("edit");
  // A rateLimit object with requests 0 may leave out seconds, which then reads as 0. A limit with
  // seconds but no requests is refused in the list below.
  clearing.policy.rateLimit = store::RateLimit{0, 0};
  EXPECT_EQ(readRequest(R"({"cmd":"edit","rateLimit":{"requests":0}})"), clearing);

  // Each text has one value of the wrong shape: a bare string for a list, a number inside a list
  // of texts, a date as text, a fraction, a number or an incomplete object for the limit, an
  // object for a list. The last two show that grace takes neither a text such as "1h" nor a
  // boolean.
  for (const char* bad :
       {R"({"cmd":"add","methods":"GET"})", R"({"cmd":"add","paths":[1]})",
        R"({"cmd":"add","expiresAt":"2027-03-01"})", R"({"cmd":"add","expiresAt":1.5})",
        R"({"cmd":"add","rateLimit":60})", R"({"cmd":"add","rateLimit":{"seconds":60}})",
        R"({"cmd":"add","countries":{"DE":1}})", R"({"cmd":"rotate","grace":"1h"})",
        R"({"cmd":"rotate","grace":true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(readRequest(bad), std::nullopt);
  }
  // The reply's reader is just as strict: a bad time at the top, or a bad method inside one item,
  // refuses the whole reply.
  EXPECT_EQ(readResponse(R"({"ok":true,"previousUntil":"soon"})"), std::nullopt);
  EXPECT_EQ(
      readResponse(R"({"ok":true,"items":[{"id":"i","label":"l","dest":"d","methods":[1]}]})"),
      std::nullopt);
}

}  // namespace
}  // namespace mwk::control
