/*
 * Tests the client's operations against a fake Cloudflare API that keeps zones, tunnels and
 * records and logs the requests it gets. Most tests are tables of cases: failNext() sets the
 * answer to the next request, the client runs one operation, and the value or error text is
 * compared. Without a set answer the fake replies from its own state, so tests also read that
 * state back to see what a request did. Expected errors pass through errorOf(), which turns them
 * into text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cloudflare/cloudflare_client.h"
#include "testing/cloudflare_account.h"
#include "testing/fake_cloudflare_api.h"

namespace mwk::cloudflare {
namespace {

using Fault = testing::FakeCloudflareApi::Fault;
using nlohmann::json;

// Catches CloudflareError alone: an exception of another type escapes and fails the test. The
// fixed text for a run without error makes a missing exception show up as a plain mismatch.
std::string errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const CloudflareError& error) {
    return error.description();
  }
  return "<no error>";
}

TEST(PercentEncodeQueryTest, LeavesQueryCharactersAndEncodesTheRestAsUtf8Bytes) {
  struct Case {
    std::string value;
    std::string expected;
  };
  // The strings cover the allowed set, the ASCII characters outside it, control bytes, and UTF-8
  // sequences of two, three and four bytes. "a\0b" needs its explicit length, since a plain
  // literal would end at the zero byte. A lone 0xFF is not valid UTF-8 and is still encoded as it
  // stands.
  const Case kCases[] = {
      {"", ""},
      {"www.example.com", "www.example.com"},
      {"a b", "a%20b"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"!$&'()*+,;=:@/?", "!$&'()*+,;=:@/?"},
      {"a&name=b+c?d", "a&name=b+c?d"},
      {"#%[]", "%23%25%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\t\n\x7F", "%09%0A%7F"},
      {"caf\xC3\xA9.example", "caf%C3%A9.example"},
      {"\xE6\x97\xA5\xF0\x9F\x98\x80", "%E6%97%A5%F0%9F%98%80"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xFF", "%FF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(percentEncodeQuery(c.value), c.expected);
  }
}

// A fake API with one zone "example.com" (z1, account a1) and a client that holds its token.
class CloudflareOperationsTest : public testing::CloudflareAccountTest {
 protected:
  // Member initializers run before this body, so client_ already exists when the zone is added.
  CloudflareOperationsTest() { api_.addZone("example.com", "z1", "a1"); }

  // The one request that `run` made, as "METHOD path" and body.
  std::pair<std::string, std::string> onlyRequest() const {
    std::vector<testing::FakeCloudflareApi::Request> requests = api_.requests();
    // A wrong number of requests becomes text such as "<2 requests>", so the comparison in the
    // test fails and prints the count instead of reading a request that may not exist.
    if (requests.size() != 1) return {"<" + std::to_string(requests.size()) + " requests>", ""};
    return {requests[0].method + " " + requests[0].path, requests[0].body};
  }

  const CloudflareClient client_ = client();
};

TEST_F(CloudflareOperationsTest, EachOperationSendsItsMethodPathAndBody) {
  // The tunnel and the record exist beforehand so that the cases for ingress and deletion have
  // real ids to work on.
  testing::FakeCloudflareApi::Tunnel tunnel = api_.addTunnel("a1", "moonwicket-old");
  std::string record = api_.addRecord("z1", "CNAME", "old.example.com", "x");
  struct Case {
    const char* name;
    std::function<void(const CloudflareClient&)> run;
    std::string line;
    std::string body;  // Empty: none.
  };
  // The cases run in order on one fake, so the deletions come last: setIngress still needs the
  // tunnel. Expected bodies list their members alphabetically because nlohmann::json keeps object
  // keys sorted, so "comment" precedes "type" whatever order the client wrote. The "a
  // b&c=d+e/#.com" zone does not exist, hence the errorOf() that swallows its error; just the
  // request matters there.
  const Case kCases[] = {
      {"zoneNames", [](auto& c) { c.zoneNames(); }, "GET /zones?per_page=50", ""},
      {"zoneNamed", [](auto& c) { c.zoneNamed("example.com"); }, "GET /zones?name=example.com", ""},
      {"zoneNamed encodes", [](auto& c) { errorOf([&] { c.zoneNamed("a b&c=d+e/#.com"); }); },
       "GET /zones?name=a%20b&c=d+e/%23.com", ""},
      {"createTunnel", [](auto& c) { c.createTunnel("a1", "moonwicket-www"); },
       "POST /accounts/a1/cfd_tunnel", R"({"config_src":"cloudflare","name":"moonwicket-www"})"},
      {"setIngress",
       [&](auto& c) { c.setIngress("a1", tunnel.id, "www.example.com", "http://127.0.0.1:8080"); },
       "PUT /accounts/a1/cfd_tunnel/" + tunnel.id + "/configurations",
       R"({"config":{"ingress":[{"hostname":"www.example.com","service":"http://127.0.0.1:8080"},)"
       R"({"service":"http_status:404"}]}})"},
      {"createRecord", [](auto& c) { c.createRecord("z1", "www.example.com", "T-1"); },
       "POST /zones/z1/dns_records",
       R"({"comment":"Moonwicket connection","content":"T-1.cfargotunnel.com",)"
       R"("name":"www.example.com","proxied":true,"type":"CNAME"})"},
      {"recordExists", [](auto& c) { c.recordExists("z1", "a b&c=d+e:@.example.com"); },
       "GET /zones/z1/dns_records?name=a%20b&c=d+e:@.example.com", ""},
      {"deleteRecord", [&](auto& c) { c.deleteRecord("z1", record); },
       "DELETE /zones/z1/dns_records/" + record, ""},
      {"deleteTunnel", [&](auto& c) { c.deleteTunnel("a1", tunnel.id); },
       "DELETE /accounts/a1/cfd_tunnel/" + tunnel.id, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of setup and of earlier cases, so onlyRequest() sees this case alone.
    api_.clearRequests();
    c.run(client_);
    EXPECT_EQ(onlyRequest(), std::make_pair(c.line, c.body));
  }
  // What the fake made of the bodies.
  EXPECT_EQ(api_.tunnel(tunnel.id), std::nullopt);
  EXPECT_EQ(api_.record(record), std::nullopt);
  // The seeded record was deleted and createRecord added one, so a single record is left, and it
  // must be the new CNAME.
  std::vector<testing::FakeCloudflareApi::DnsRecord> records = api_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, "CNAME");
  EXPECT_TRUE(records[0].proxied);
}

TEST_F(CloudflareOperationsTest, ZoneNamesAreFirstPageSortedWithoutFurtherPages) {
  // 60 zones in all, the 59 added in descending order: the first page holds example.com and
  // z-59 .. z-11, and the API lists them in the order they were added.
  std::vector<std::string> expected = {"example.com"};
  for (int i = 59; i >= 1; --i) {
    // The padding to two digits makes text order agree with number order: "z-09" sorts before
    // "z-10".
    const std::string name = (i < 10 ? "z-0" : "z-") + std::to_string(i) + ".net";
    api_.addZone(name, "id" + std::to_string(i), "a1");
    // Zones 59 down to 11 are 49 names; with example.com they fill the page of 50, and z-10 to
    // z-01 fall off it.
    if (i >= 11) expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 50u);
  EXPECT_EQ(client_.zoneNames(), expected);
  // A single logged request shows that no second page was fetched, although ten zones are missing
  // from the answer.
  EXPECT_EQ(api_.requestLines(), std::vector<std::string>{"GET /zones?per_page=50"});
}

TEST_F(CloudflareOperationsTest, ZoneNamesReadOnlyTextNamesOfAListOfObjects) {
  struct Case {
    const char* name;
    json result;
    std::vector<std::string> expected;
  };
  // An unusable name drops that zone alone, but an item that is not an object drops the whole
  // list, even with a good "a.org" in it. The first case lists b.org before a.org to show the
  // sorting. json::array is spelled out because nlohmann::json may read nested braces as an object
  // instead.
  const Case kCases[] = {
      {"zone without name skipped",
       json::array({{{"name", "b.org"}}, {{"id", "z"}}, {{"name", 7}}, {{"name", "a.org"}}}),
       {"a.org", "b.org"}},
      {"empty list", json::array(), {}},
      {"not a list", json{{"name", "a.org"}}, {}},
      {"null", nullptr, {}},
      {"not all objects", json::array({{{"name", "a.org"}}, "b.org"}), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.failNext(Fault::result(c.result));
    EXPECT_EQ(client_.zoneNames(), c.expected);
  }
}

TEST_F(CloudflareOperationsTest, ZoneNamedReturnsFirstZoneAndAccount) {
  api_.addZone("other.org", "z2", "a2");
  EXPECT_EQ(client_.zoneNamed("other.org"), std::make_pair(std::string("z2"), std::string("a2")));
  // Two usable zones in one answer: the first must win, whatever name was asked for.
  api_.failNext(Fault::result(json::array({{{"id", "first"}, {"account", {{"id", "acc"}}}},
                                           {{"id", "second"}, {"account", {{"id", "b"}}}}})));
  EXPECT_EQ(client_.zoneNamed("x.org"), std::make_pair(std::string("first"), std::string("acc")));
  // The longest id accepted, of every character allowed.
  const std::string longest = "AZaz09-" + std::string(57, 'f');
  // Seven characters plus 57 make 64 bytes; the tunnel cases below show that 65 are refused.
  api_.failNext(Fault::result(json::array({{{"id", longest}, {"account", {{"id", longest}}}}})));
  EXPECT_EQ(client_.zoneNamed("x.org"), std::make_pair(longest, longest));
}

TEST_F(CloudflareOperationsTest, ZoneNamedWithoutUsableZoneQuotesNameAsGiven) {
  struct Case {
    const char* name;
    json result;
  };
  // Cases break the answer at different points: the list, the zone's id, the account, or the
  // account's id. In "not all objects" the first zone is usable, yet the trailing 1 makes the list
  // fail. All of them must give the same error, so a caller cannot tell a malformed answer from an
  // unknown zone.
  const Case kCases[] = {
      {"empty list", json::array()},
      {"not a list", json{{"id", "z"}, {"account", {{"id", "a"}}}}},
      {"id not text", json::array({{{"id", 1}, {"account", {{"id", "a"}}}}})},
      {"no account", json::array({{{"id", "z"}}})},
      {"account not an object", json::array({{{"id", "z"}, {"account", "a"}}})},
      {"account id not text", json::array({{{"id", "z"}, {"account", {{"id", nullptr}}}}})},
      {"not all objects", json::array({{{"id", "z"}, {"account", {{"id", "a"}}}}, 1})},
      // Ids go into paths and the store: only those of the form Cloudflare gives.
      {"zone id with a slash", json::array({{{"id", "../z"}, {"account", {{"id", "a"}}}}})},
      {"account id with a query",
       json::array({{{"id", "z"}, {"account", {{"id", "a?per_page=1"}}}}})},
      {"empty zone id", json::array({{{"id", ""}, {"account", {{"id", "a"}}}}})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.failNext(Fault::result(c.result));
    // The name holds a blank that is sent as "%20"; the error must show it as typed.
    EXPECT_EQ(errorOf([&] { client_.zoneNamed("a b.example"); }),
              "no zone named a b.example in this Cloudflare account");
  }
  // The fake's own answer: no such zone.
  EXPECT_EQ(errorOf([&] { client_.zoneNamed("missing.org"); }),
            "no zone named missing.org in this Cloudflare account");
}

TEST_F(CloudflareOperationsTest, CreateTunnelReturnsIdAndToken) {
  auto [id, token] = client_.createTunnel("a1", "moonwicket-www");
  std::optional<testing::FakeCloudflareApi::Tunnel> made = api_.tunnel(id);
  // An assertion, not an expectation: the lines below dereference `made`, which must not happen
  // when it is empty.
  ASSERT_TRUE(made);
  EXPECT_EQ(made->token, token);
  EXPECT_EQ(made->name, "moonwicket-www");
  EXPECT_EQ(made->configSrc, "cloudflare");
}

TEST_F(CloudflareOperationsTest, CreateTunnelAndCreateRecordFailWithTheirTexts) {
  // These two make the "name taken" cases fail by the fake's own rules. The record is a TXT one,
  // so its type differs from the CNAME being created.
  api_.addRecord("z1", "TXT", "taken.example.com", "x");
  api_.addTunnel("a1", "moonwicket-taken");
  struct Case {
    const char* name;
    // Empty leaves the answer to the fake.
    std::optional<Fault> fault;
    std::function<void(const CloudflareClient&)> run;
    const char* error;
  };
  // Shared by the cases where the set answer, not the arguments, decides the outcome.
  const auto tunnel = [](auto& c) { c.createTunnel("a1", "moonwicket-www"); };
  const auto record = [](auto& c) { c.createRecord("z1", "www.example.com", "T"); };
  const char* kNoTunnel = "Cloudflare did not return a tunnel";
  const char* kNoRecord = "Cloudflare did not return a DNS record";
  // Two kinds of failure meet here. A successful answer without a usable id or token gives the
  // operation's own text, while a refusal by the API gives "Cloudflare refused: " and the API's
  // message. The refused ids hold a slash, a line feed or one byte too many, since ids end up in
  // request paths.
  const Case kCases[] = {
      {"tunnel without token", Fault::result({{"id", "t"}}), tunnel, kNoTunnel},
      {"tunnel token not text", Fault::result({{"id", "t"}, {"token", 5}}), tunnel, kNoTunnel},
      {"tunnel without id", Fault::result({{"token", "s"}}), tunnel, kNoTunnel},
      {"tunnel as a list", Fault::result(json::array({{{"id", "t"}, {"token", "s"}}})), tunnel,
       kNoTunnel},
      {"tunnel result missing", Fault::noResult(), tunnel, kNoTunnel},
      {"tunnel id naming another file", Fault::result({{"id", "../../x"}, {"token", "s"}}), tunnel,
       kNoTunnel},
      {"tunnel id of 65 bytes", Fault::result({{"id", std::string(65, 'a')}, {"token", "s"}}),
       tunnel, kNoTunnel},
      {"tunnel id with a line feed", Fault::result({{"id", "t\n"}, {"token", "s"}}), tunnel,
       kNoTunnel},
      {"tunnel name taken", std::nullopt, [](auto& c) { c.createTunnel("a1", "moonwicket-taken"); },
       "Cloudflare refused: You already have a tunnel with this name."},
      {"record without id", Fault::result({{"name", "www.example.com"}}), record, kNoRecord},
      {"record id not text", Fault::result({{"id", 12}}), record, kNoRecord},
      {"record result null", Fault::result(nullptr), record, kNoRecord},
      {"record id with a slash", Fault::result({{"id", "r/../x"}}), record, kNoRecord},
      {"record name taken", std::nullopt,
       [](auto& c) { c.createRecord("z1", "taken.example.com", "T"); },
       "Cloudflare refused: An A, AAAA, or CNAME record with that host already exists."},
      {"record in unknown zone", std::nullopt,
       [](auto& c) { c.createRecord("nope", "www.example.com", "T"); },
       "Cloudflare refused: Could not route to /zones/nope/dns_records, perhaps your object "
       "identifier is invalid?"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fault) api_.failNext(*c.fault);
    EXPECT_EQ(errorOf([&] { c.run(client_); }), c.error);
  }
  // The same call without a set answer succeeds, and its id is that of the record the fake added
  // last.
  std::string made = client_.createRecord("z1", "www.example.com", "T");
  EXPECT_EQ(made, api_.records().back().id);
}

TEST_F(CloudflareOperationsTest, RecordExistsWhenAnyRecordHasTheName) {
  api_.addRecord("z1", "TXT", "txt.example.com", "x");
  api_.addRecord("z1", "A", "a b.example.com", "192.0.2.1");
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    const char* hostname;
    bool expected;
  };
  // The first three cases are answered from the fake's records; the blank must survive encoding
  // and decoding to be found. In the last three a successful answer of the wrong shape counts as
  // no record and raises no error.
  const Case kCases[] = {
      {"record of another type", std::nullopt, "txt.example.com", true},
      {"name with a blank", std::nullopt, "a b.example.com", true},
      {"no record", std::nullopt, "www.example.com", false},
      {"result not a list", Fault::result({{"id", "r"}}), "www.example.com", false},
      {"list not of objects", Fault::result(json::array({"r"})), "www.example.com", false},
      {"result missing", Fault::noResult(), "www.example.com", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fault) api_.failNext(*c.fault);
    EXPECT_EQ(client_.recordExists("z1", c.hostname), c.expected);
  }
}

TEST_F(CloudflareOperationsTest, OperationsWithoutResultFailOnlyWithTheCall) {
  testing::FakeCloudflareApi::Tunnel tunnel = api_.addTunnel("a1", "moonwicket-www");
  client_.setIngress("a1", tunnel.id, "www.example.com", "http://localhost:3000");
  // Compared as parsed JSON, so the order of members does not matter, but the order of the two
  // rules does.
  EXPECT_EQ(api_.tunnel(tunnel.id)->config,
            json::parse(R"({"ingress":[{"hostname":"www.example.com",)"
                        R"("service":"http://localhost:3000"},{"service":"http_status:404"}]})"));
  // Whatever the result, success of the envelope is enough.
  api_.failNext(Fault::result("text"));
  client_.setIngress("a1", tunnel.id, "h", "s");
  api_.failNext(Fault::noResult());
  // No record "any" was added: the call passes because the set answer reports success, which shows
  // that the result is not looked at.
  client_.deleteRecord("z1", "any");
  api_.failNext(Fault::result(json::array()));
  client_.deleteTunnel("a1", "any");

  // No answer is set from here on, so the fake looks for the id itself, and its refusal reaches
  // the caller as the exception.
  EXPECT_EQ(errorOf([&] { client_.deleteRecord("z1", "missing"); }),
            "Cloudflare refused: Record does not exist.");
  EXPECT_EQ(errorOf([&] { client_.deleteTunnel("a1", "missing"); }),
            "Cloudflare refused: Tunnel not found");
  // A web page instead of JSON cannot be parsed, so the error carries the HTTP status in place of
  // an API message.
  api_.failNext(Fault::html(502));
  EXPECT_EQ(errorOf([&] { client_.setIngress("a1", tunnel.id, "h", "s"); }),
            "Cloudflare answered with something unreadable (status 502)");
}

}  // namespace
}  // namespace mwk::cloudflare
