// The control socket end to end, on the real binary: framing and dispatch, the life of one
// connection as the guard sees it, listing beside other records, refusals, the activity view
// across a restart, and concurrent changes of one connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/bearer_key.h"
#include "store/entry.h"
#include "testing/temp_dir.h"
#include "tests/service_fixture.h"

namespace mwk::e2e {
namespace {

using Json = nlohmann::json;

constexpr char kCouldNotRead[] = "{\"ok\":false,\"error\":\"could not read the request\"}\n";
constexpr char kUnknownCommand[] = "{\"ok\":false,\"error\":\"unknown command\"}\n";
constexpr char kAddRefusal[] =
    "a label, a real credential and a destination on this Mac, like http://127.0.0.1:8080, are "
    "required";
constexpr char kNoConnection[] = "no connection with that key id";
constexpr char kEnd[] = "Content-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k401 = std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd;
const std::string k503 = std::string("HTTP/1.1 503 Service Unavailable\r\n") + kEnd;

std::string failure(const std::string& error) {
  return "{\"ok\":false,\"error\":\"" + error + "\"}\n";
}

// The answer that lets a request through, with `real` injected towards `hostPort`.
std::string passAnswer(const std::string& real, const std::string& hostPort) {
  return "HTTP/1.1 200 OK\r\nX-Mwk-Authorization: Bearer " + real + "\r\nX-Mwk-Dest: " + hostPort +
         "\r\n" + kEnd;
}

// A guard answer with its header lines sorted: their order is not part of the protocol.
std::string sortedHeaders(const std::string& answer) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = answer.find("\r\n", from)) != std::string::npos; from = end + 2) {
    lines.push_back(answer.substr(from, end - from));
  }
  lines.push_back(answer.substr(from));
  if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
  std::string joined;
  for (const auto& line : lines) joined += line + "|";
  return joined;
}

// The credential a passing answer injects; empty when there is none.
std::string injected(const std::string& answer) {
  const std::string name = "X-Mwk-Authorization: Bearer ";
  const std::size_t at = answer.find(name);
  if (at == std::string::npos) return "";
  return answer.substr(at + name.size(), answer.find("\r\n", at) - at - name.size());
}

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Added {
  std::string id;
  std::string standIn;
};

// A service whose control socket lives in its own directory, with the store file beside it,
// and the verbs of a front end and of a proxy.
class ControlServiceTest : public ServiceFixture {
 protected:
  // One request line (the line feed is added); the whole reply, checked to be one line.
  std::string exchange(const std::string& line) {
    std::string text = controlReply(line);
    EXPECT_TRUE(!text.empty() && text.find('\n') == text.size() - 1) << "not one line: " << text;
    return text;
  }

  Json control(const Json& request) {
    const std::string reply = exchange(request.dump());
    Json parsed = Json::parse(reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply;
    return parsed;
  }

  Added add(const std::string& label, const std::string& real, const std::string& dest) {
    const Json reply = control({{"cmd", "add"}, {"label", label}, {"real", real}, {"dest", dest}});
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    return {reply.value("id", ""), reply.value("standIn", "")};
  }

  // The guard's answer to a request that presents `key`, with `extra` header lines.
  std::string guard(const std::string& key, const std::vector<std::string>& extra = {}) {
    std::string head = "GET /v1/notes HTTP/1.1\r\nHost: example\r\nAuthorization: Bearer " + key;
    for (const auto& line : extra) head += "\r\n" + line;
    return ask(guardPath_, head + "\r\n\r\n").value_or("no answer");
  }

  void plantEntry(const std::string& id, const std::string& label, const std::string& dest,
                  std::optional<bool> paused) {
    const std::string key = "mwk_" + id + "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    store_.saveData(id, store::encodeEntry({label, key, "bearer", "planted-real", dest, paused}));
  }

  const std::string controlDirectory_ = dir_.file("c");
  const std::string activityPath_ = controlDirectory_ + "/activity.jsonl";
};

TEST_F(ControlServiceTest, DispatchReadsTheWholeLineAndMatchesCommandsExactly) {
  start();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool halfClose;
    std::string answer;
  };
  const Case kCases[] = {
      {"empty line", {"\n"}, false, kCouldNotRead},
      {"written in pieces",
       {"{\"cmd\":", "\"cf-st", "atus\"}", "\n"},
       false,
       "{\"ok\":true,\"label\":\"not connected\"}\n"},
      {"white space before the line feed",
       {"{\"cmd\":\"list\"} \r\n"},
       false,
       "{\"ok\":true,\"items\":[]}\n"},
      {"second request in the same write",
       {"{\"cmd\":\"list\"}\n{\"cmd\":\"list\"}\n"},
       false,
       kCouldNotRead},
      {"cmd in another case", {"{\"cmd\":\"List\"}\n"}, false, kUnknownCommand},
      {"cmd with a trailing space", {"{\"cmd\":\"list \"}\n"}, false, kUnknownCommand},
      {"empty cmd", {"{\"cmd\":\"\"}\n"}, false, kUnknownCommand},
      {"list with a number in id", {"{\"cmd\":\"list\",\"id\":7}\n"}, false, kCouldNotRead},
      {"no cmd", {"{\"id\":\"abcd1234\"}\n"}, false, kCouldNotRead},
      {"top-level array", {"[{\"cmd\":\"list\"}]\n"}, false, kCouldNotRead},
      {"show without id", {"{\"cmd\":\"show\"}\n"}, false, failure(kNoConnection)},
      {"activity of an empty log",
       {"{\"cmd\":\"activity\"}\n"},
       false,
       "{\"ok\":true,\"events\":[],\"stats\":[]}\n"},
      {"no line feed, then half-close", {"{\"cmd\":\"list\"}"}, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(controlPath_, c.pieces, c.halfClose, std::chrono::milliseconds(20)), c.answer);
  }
  const std::pair<const char*, std::string> kBare[] = {
      {"cf-connect", failure("a Cloudflare token is required")},
      {"cf-disconnect", "{\"ok\":true}\n"},
      {"cf-verify", failure("connect to Cloudflare first")},
      {"cf-zones", failure("connect to Cloudflare first")},
      {"name-check", failure("connect to Cloudflare first")},
      {"tunnel-create", failure("connect to Cloudflare first")},
      {"tunnel-list", "{\"ok\":true,\"items\":[]}\n"},
      {"tunnel-delete", failure("no tunnel with that id")},
  };
  for (const auto& [cmd, answer] : kBare) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(exchange(Json{{"cmd", cmd}}.dump()), answer);
  }
  // Only cf-disconnect writes a diagnostic line besides the three start-up lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto lines = service_->lines();
  ASSERT_EQ(lines.size(), 4u) << service_->standardError();
  EXPECT_EQ(lines.back(), "cloudflare token removed: false");
}

TEST_F(ControlServiceTest, CfStatusFollowsTheStoredTokenWithoutAsking) {
  start();
  struct Case {
    const char* name;
    std::optional<std::string> token;
    const char* label;
  };
  const Case kCases[] = {
      {"no token", std::nullopt, "not connected"},
      {"a token", "cf-token-123", "connected"},
      {"bytes that are not UTF-8", std::string("\xff\xfe", 2), "not connected"},
      {"removed again", std::nullopt, "not connected"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.token) {
      store_.saveData("cloudflare-token", *c.token);
    } else {
      store_.remove("cloudflare-token");
    }
    EXPECT_EQ(exchange("{\"cmd\":\"cf-status\"}"),
              std::string("{\"ok\":true,\"label\":\"") + c.label + "\"}\n");
  }
}

TEST_F(ControlServiceTest, AConnectionLivesThroughEveryCommandAsTheGuardSeesIt) {
  start();
  const std::string dest = "http://localhost:3000/api/v1?x=1";
  const std::string added = exchange(
      Json{{"cmd", "add"}, {"label", "Notes"}, {"real", "first-real"}, {"dest", dest}}.dump());
  const Json addReply = Json::parse(added, nullptr, false);
  ASSERT_TRUE(addReply.is_object()) << added;
  const std::string id = addReply.value("id", "");
  const std::string key = addReply.value("standIn", "");
  ASSERT_EQ(key.size(), 44u) << added;
  EXPECT_EQ(key.substr(0, 4), "mwk_");
  EXPECT_EQ(key.substr(4, 8), id);
  EXPECT_EQ(id.find_first_not_of(store::kGuardAlphabetID), std::string::npos) << id;
  EXPECT_EQ(added, "{\"ok\":true,\"id\":\"" + id + "\",\"standIn\":\"" + key +
                       "\",\"label\":\"Notes\",\"dest\":\"" + dest + "\"}\n");
  EXPECT_TRUE(service_->waitForLine("added key-id=" + id));
  EXPECT_EQ(sortedHeaders(guard(key)), sortedHeaders(passAnswer("first-real", "localhost:3000")));

  const std::string shown = "{\"ok\":true,\"id\":\"" + id + "\",\"standIn\":\"" + key +
                            "\",\"label\":\"Notes\",\"dest\":\"" + dest + "\"}\n";
  EXPECT_EQ(exchange(R"({"cmd":"show","id":")" + id + "\"}"), shown);
  const auto listed = [&](bool paused) {
    return "{\"ok\":true,\"items\":[{\"id\":\"" + id + "\",\"label\":\"Notes\",\"dest\":\"" + dest +
           "\",\"paused\":" + (paused ? "true" : "false") + "}]}\n";
  };
  EXPECT_EQ(exchange(R"({"cmd":"list"})"), listed(false));

  const std::string idOnly = "{\"ok\":true,\"id\":\"" + id + "\"}\n";
  EXPECT_EQ(exchange(R"({"cmd":"pause","id":")" + id + "\"}"), idOnly);
  EXPECT_TRUE(service_->waitForLine("paused key-id=" + id));
  EXPECT_EQ(guard(key), k503);
  EXPECT_EQ(exchange(R"({"cmd":"list"})"), listed(true));
  EXPECT_EQ(exchange(R"({"cmd":"show","id":")" + id + "\"}"), shown);
  EXPECT_EQ(exchange(R"({"cmd":"resume","id":")" + id + "\"}"), idOnly);
  EXPECT_TRUE(service_->waitForLine("resumed key-id=" + id));
  EXPECT_EQ(sortedHeaders(guard(key)), sortedHeaders(passAnswer("first-real", "localhost:3000")));
  EXPECT_EQ(exchange(R"({"cmd":"list"})"), listed(false));

  // The reply to edit holds neither key nor credential; the guard injects the new one.
  EXPECT_EQ(exchange(R"({"cmd":"edit","id":")" + id + R"(","real":"second-real"})"),
            "{\"ok\":true,\"id\":\"" + id + "\",\"label\":\"Notes\",\"dest\":\"" + dest + "\"}\n");
  EXPECT_TRUE(service_->waitForLine("edited key-id=" + id));
  EXPECT_EQ(sortedHeaders(guard(key)), sortedHeaders(passAnswer("second-real", "localhost:3000")));
  const std::string newDest = "http://127.0.0.1:8080";
  EXPECT_EQ(
      exchange(R"({"cmd":"edit","id":")" + id + R"(","label":"Notes 2","dest":")" + newDest +
               "\"}"),
      "{\"ok\":true,\"id\":\"" + id + "\",\"label\":\"Notes 2\",\"dest\":\"" + newDest + "\"}\n");
  EXPECT_EQ(sortedHeaders(guard(key)), sortedHeaders(passAnswer("second-real", "127.0.0.1:8080")));

  const Json rotated = control({{"cmd", "rotate"}, {"id", id}});
  const std::string newKey = rotated.value("standIn", "");
  EXPECT_EQ(
      rotated,
      (Json{
          {"ok", true}, {"id", id}, {"standIn", newKey}, {"label", "Notes 2"}, {"dest", newDest}}));
  ASSERT_EQ(newKey.size(), 44u);
  EXPECT_EQ(newKey.substr(0, 12), key.substr(0, 12));
  EXPECT_NE(newKey, key);
  EXPECT_TRUE(service_->waitForLine("new key for key-id=" + id));
  EXPECT_EQ(guard(key), k401);
  EXPECT_EQ(sortedHeaders(guard(newKey)),
            sortedHeaders(passAnswer("second-real", "127.0.0.1:8080")));

  EXPECT_EQ(exchange(R"({"cmd":"remove","id":")" + id + "\"}"), idOnly);
  EXPECT_TRUE(service_->waitForLine("removed key-id=" + id));
  EXPECT_EQ(guard(newKey), k401);
  EXPECT_EQ(exchange(R"({"cmd":"remove","id":")" + id + "\"}"),
            failure("nothing to remove for that key id"));
  EXPECT_EQ(exchange(R"({"cmd":"show","id":")" + id + "\"}"), failure(kNoConnection));
  // A change after the removal does not bring the connection back.
  EXPECT_EQ(exchange(R"({"cmd":"pause","id":")" + id + "\"}"), failure(kNoConnection));
  EXPECT_EQ(exchange(R"({"cmd":"list"})"), "{\"ok\":true,\"items\":[]}\n");
  EXPECT_EQ(guard(newKey), k401);

  const std::string diagnostics = service_->standardError();
  for (const std::string& secret : {key, newKey, key.substr(12), newKey.substr(12),
                                    std::string("first-real"), std::string("second-real")}) {
    EXPECT_EQ(diagnostics.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(diagnostics.find("mwk_"), std::string::npos) << diagnostics;
}

TEST_F(ControlServiceTest, ListOrdersByKeyIdAndSkipsOtherRecords) {
  store_.saveData("cloudflare-token", "cf-token-123");
  store_.saveData("tunnel:abc", R"({"id":"abc","hostname":"app.example.com"})");
  start();
  EXPECT_EQ(exchange(R"({"cmd":"list"})"), "{\"ok\":true,\"items\":[]}\n");

  plantEntry("zz000000", "First made", "http://127.0.0.1:1", true);
  plantEntry("m1234567", "Say \"hi\"\nthere", "http://localhost:2/b", false);
  plantEntry("0abc1234", "Last made", "http://127.0.0.1:3/c?d=e", std::nullopt);
  store_.saveData("bad00000", "not an entry");
  EXPECT_EQ(exchange(R"({"cmd":"list"})"),
            "{\"ok\":true,\"items\":["
            "{\"id\":\"0abc1234\",\"label\":\"Last made\",\"dest\":\"http://127.0.0.1:3/c?d=e\","
            "\"paused\":false},"
            "{\"id\":\"m1234567\",\"label\":\"Say \\\"hi\\\"\\nthere\",\"dest\":"
            "\"http://localhost:2/b\",\"paused\":false},"
            "{\"id\":\"zz000000\",\"label\":\"First made\",\"dest\":\"http://127.0.0.1:1\","
            "\"paused\":true}]}\n");
}

TEST_F(ControlServiceTest, RefusedRequestsChangeNothing) {
  start();
  const Added kept = add("Kept", "kept-real", "http://127.0.0.1:8080/x");
  ASSERT_EQ(kept.standIn.size(), 44u);
  struct Case {
    const char* name;
    Json request;
    std::string error;
  };
  const std::string valid = "http://127.0.0.1:9090";
  const Case kCases[] = {
      {"add: empty label",
       {{"cmd", "add"}, {"label", ""}, {"real", "r"}, {"dest", valid}},
       kAddRefusal},
      {"add: no label", {{"cmd", "add"}, {"real", "r"}, {"dest", valid}}, kAddRefusal},
      {"add: no real", {{"cmd", "add"}, {"label", "L"}, {"dest", valid}}, kAddRefusal},
      {"add: empty real",
       {{"cmd", "add"}, {"label", "L"}, {"real", ""}, {"dest", valid}},
       kAddRefusal},
      {"add: no dest", {{"cmd", "add"}, {"label", "L"}, {"real", "r"}}, kAddRefusal},
      {"add: https dest",
       {{"cmd", "add"}, {"label", "L"}, {"real", "r"}, {"dest", "https://127.0.0.1:8080"}},
       kAddRefusal},
      {"add: no port",
       {{"cmd", "add"}, {"label", "L"}, {"real", "r"}, {"dest", "http://127.0.0.1"}},
       kAddRefusal},
      {"add: real with LF",
       {{"cmd", "add"}, {"label", "L"}, {"real", "a\nb"}, {"dest", valid}},
       kAddRefusal},
      {"add: real with CR",
       {{"cmd", "add"}, {"label", "L"}, {"real", "a\rb"}, {"dest", valid}},
       kAddRefusal},
      {"add: real with NUL",
       {{"cmd", "add"}, {"label", "L"}, {"real", std::string("a\0b", 3)}, {"dest", valid}},
       kAddRefusal},
      {"edit: real with CR LF",
       {{"cmd", "edit"}, {"id", kept.id}, {"real", "x\r\nX-Evil: 1"}},
       "the program's key cannot hold line breaks"},
      {"edit: empty real",
       {{"cmd", "edit"}, {"id", kept.id}, {"real", ""}},
       "the program's key cannot be empty"},
      {"edit: empty label, valid dest",
       {{"cmd", "edit"}, {"id", kept.id}, {"label", ""}, {"dest", valid}},
       "a name is required"},
      {"edit: valid label, dest on another host",
       {{"cmd", "edit"}, {"id", kept.id}, {"label", "New"}, {"dest", "http://192.168.1.2:80"}},
       "the destination must be a program on this Mac"},
      {"edit: unknown id", {{"cmd", "edit"}, {"id", "nothere1"}, {"label", "New"}}, kNoConnection},
      {"rotate: no id", {{"cmd", "rotate"}}, kNoConnection},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.request.dump()), failure(c.error));
  }
  EXPECT_EQ(exchange(R"({"cmd":"list"})"),
            "{\"ok\":true,\"items\":[{\"id\":\"" + kept.id +
                "\",\"label\":\"Kept\",\"dest\":\"http://127.0.0.1:8080/x\",\"paused\":false}]}\n");
  EXPECT_EQ(sortedHeaders(guard(kept.standIn)),
            sortedHeaders(passAnswer("kept-real", "127.0.0.1:8080")));
  EXPECT_TRUE(service_->waitForLine("new key for key-id=?"));
}

TEST_F(ControlServiceTest, ActivityShowsTheGuardsDecisionsAndSurvivesARestart) {
  // Yesterday's last moment and today's first, in UTC (the service runs with TZ=UTC).
  const double today = std::floor(wallClockNow() / 86400) * 86400;
  ASSERT_EQ(mkdir(controlDirectory_.c_str(), 0700), 0);
  testing::writeFile(
      activityPath_,
      Json{{"time", today - 1}, {"id", "old00000"}, {"label", "Old"}, {"outcome", "passed"}}
              .dump() +
          "\n" +
          Json{{"time", today},
               {"id", "old00000"},
               {"label", "Old"},
               {"outcome", "refused"},
               {"country", "DE"}}
              .dump() +
          "\n");
  start();
  const double before = wallClockNow();
  const Added added = add("Notes", "notes-real", "http://127.0.0.1:8080");
  ASSERT_EQ(added.standIn.size(), 44u);
  EXPECT_EQ(guard(added.standIn).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(guard(added.standIn, {"CF-IPCountry: de"}).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(guard(added.standIn.substr(0, 43) + "!"), k401);
  control({{"cmd", "pause"}, {"id", added.id}});
  EXPECT_EQ(guard(added.standIn), k503);
  EXPECT_EQ(ask(guardPath_, "GET / HTTP/1.1\r\n\r\n"), k401);
  const double after = wallClockNow();

  const Json first = control({{"cmd", "activity"}});
  ASSERT_TRUE(first.contains("events") && first.contains("stats")) << first.dump();
  const Json& events = first["events"];
  struct Expected {
    std::optional<std::string> id;
    const char* outcome;
  };
  const std::vector<Expected> kNewestFirst = {
      {std::nullopt, "no-key"}, {added.id, "paused"}, {added.id, "wrong-key"},
      {added.id, "passed"},     {added.id, "passed"}, {"old00000", "refused"},
      {"old00000", "passed"},
  };
  ASSERT_EQ(events.size(), kNewestFirst.size()) << events.dump();
  for (std::size_t i = 0; i < kNewestFirst.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].value("outcome", ""), kNewestFirst[i].outcome);
    EXPECT_EQ(events[i].contains("id"), kNewestFirst[i].id.has_value());
    EXPECT_EQ(events[i].contains("label"), kNewestFirst[i].id.has_value());
    if (kNewestFirst[i].id) {
      EXPECT_EQ(events[i].value("id", ""), *kNewestFirst[i].id);
    }
    const double time = events[i].value("time", 0.0);
    if (i < 5) {
      EXPECT_GE(time, before);
      EXPECT_LE(time, after);
      if (i > 0) {
        EXPECT_LE(time, events[i - 1].value("time", 0.0));
      }
    }
  }
  EXPECT_EQ(events[3].value("country", ""), "de");
  EXPECT_FALSE(events[4].contains("country"));
  EXPECT_EQ(events[2].value("label", ""), "Notes");
  EXPECT_EQ(events[5], (Json{{"time", today},
                             {"id", "old00000"},
                             {"label", "Old"},
                             {"outcome", "refused"},
                             {"country", "DE"}}));

  Json expectedStats = Json::array();
  expectedStats.push_back({{"id", added.id},
                           {"passedToday", 2},
                           {"turnedAwayToday", 2},
                           {"lastUsed", events[3]["time"]}});
  expectedStats.push_back(
      {{"id", "old00000"}, {"passedToday", 0}, {"turnedAwayToday", 1}, {"lastUsed", today - 1}});
  if (added.id > "old00000") std::swap(expectedStats[0], expectedStats[1]);
  EXPECT_EQ(first["stats"], expectedStats);
  // Asked for, each stat's hours add up to its figures for today; apart from them the stats are
  // as ever.
  Json stats = control({{"cmd", "activity"}, {"hourly", true}})["stats"];
  for (Json& stat : stats) {
    ASSERT_TRUE(stat.contains("hourly")) << stat;
    std::int64_t passed = 0, turnedAway = 0;
    for (const Json& hour : stat["hourly"]) {
      passed += hour[0].get<std::int64_t>();
      turnedAway += hour[1].get<std::int64_t>();
    }
    EXPECT_EQ(passed, stat["passedToday"]);
    EXPECT_EQ(turnedAway, stat["turnedAwayToday"]);
    stat.erase("hourly");
  }
  EXPECT_EQ(stats, expectedStats);

  // The log is read back from its file: the same answer after a restart.
  restart();
  EXPECT_EQ(control({{"cmd", "activity"}}), first);
}

// A change recorded by a client: what it set, when it was sent and when its reply came.
struct Change {
  std::string value;
  std::chrono::steady_clock::time_point sent, answered;
};

// True when `value` may be the state that `changes` (all of one kind) left behind: some change
// set it, and no change of that kind was sent after that one had been answered.
bool mayBeLast(const std::vector<Change>& changes, const std::string& value) {
  std::chrono::steady_clock::time_point lastSent{};
  for (const Change& c : changes) lastSent = std::max(lastSent, c.sent);
  return std::any_of(changes.begin(), changes.end(),
                     [&](const Change& c) { return c.value == value && c.answered >= lastSent; });
}

TEST_F(ControlServiceTest, ConcurrentChangesOfOneConnectionLoseNoUpdate) {
  start();
  const Added added = add("Busy", "real-initial", "http://127.0.0.1:8080");
  ASSERT_EQ(added.standIn.size(), 44u);
  const auto send = [&](const Json& request) {
    Json parsed =
        Json::parse(ask(controlPath_, request.dump() + "\n").value_or(""), nullptr, false);
    return parsed.is_discarded() ? Json{{"ok", false}, {"error", "no reply"}} : parsed;
  };
  // Several clients pause, resume and edit the connection while one more gives it new keys,
  // one after another, each time checking that the two keys before stay replaced.
  constexpr int kChangers = 3;
  constexpr int kRequestsPerChanger = 30;
  std::mutex mutex;
  std::vector<Change> pauses, edits;
  std::vector<std::string> failures, revived;
  std::atomic<int> running{kChangers};
  std::vector<std::thread> clients;
  for (int t = 0; t < kChangers; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerChanger; ++i) {
        Json request = {{"id", added.id}};
        std::string value;
        switch ((t + i) % 3) {
          case 0:
            request["cmd"] = "pause";
            value = "true";
            break;
          case 1:
            request["cmd"] = "resume";
            value = "false";
            break;
          default:
            request["cmd"] = "edit";
            value = "real-" + std::to_string(t) + "-" + std::to_string(i);
            request["real"] = value;
        }
        const auto sent = std::chrono::steady_clock::now();
        const Json reply = send(request);
        const Change change{value, sent, std::chrono::steady_clock::now()};
        std::lock_guard lock(mutex);
        if (reply.value("ok", false) != true) {
          failures.push_back(request.dump() + " -> " + reply.dump());
        } else {
          (request["cmd"] == "edit" ? edits : pauses).push_back(change);
        }
      }
      --running;
    });
  }
  std::vector<std::string> keys{added.standIn};
  do {
    const Json reply = send({{"cmd", "rotate"}, {"id", added.id}});
    const std::string key = reply.value("standIn", "");
    if (key.size() != 44) {
      std::lock_guard lock(mutex);
      failures.push_back("rotate -> " + reply.dump());
      break;
    }
    keys.push_back(key);
    // A change that read the entry before this rotate stored it must not store it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (std::size_t back = 2; back <= 3 && back <= keys.size(); ++back) {
      const std::string& old = keys[keys.size() - back];
      if (const std::string answer = guard(old); answer != k401) {
        revived.push_back(answer.substr(0, answer.find('\r')));
      }
    }
  } while (running > 0);
  for (auto& client : clients) client.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, e.g. " << failures.front();
  EXPECT_TRUE(revived.empty()) << revived.size() << " replaced keys passed again, e.g. "
                               << revived.front();

  const std::string stored = control({{"cmd", "show"}, {"id", added.id}}).value("standIn", "");
  EXPECT_EQ(stored, keys.back());
  const Json items = control({{"cmd", "list"}})["items"];
  ASSERT_EQ(items.size(), 1u);
  const bool paused = items[0].value("paused", false);
  EXPECT_TRUE(mayBeLast(pauses, paused ? "true" : "false"));
  if (paused) {
    EXPECT_EQ(guard(stored), k503);
    control({{"cmd", "resume"}, {"id", added.id}});
  }
  const std::string answer = guard(stored);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_TRUE(mayBeLast(edits, injected(answer))) << "an older credential came back: " << answer;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) EXPECT_EQ(guard(keys[i]), k401) << keys[i];
  const std::string diagnostics = service_->standardError();
  for (const std::string& key : keys) {
    EXPECT_EQ(diagnostics.find(key.substr(12)), std::string::npos);
  }
}

}  // namespace
}  // namespace mwk::e2e
