/*
 * Runs the tunnel commands against a fake Cloudflare account and compares whole replies, request
 * lines, notes and stored items. The fixture accepts one token and owns one zone, but a test is
 * connected only after it stores the token itself. Faults are set up in advance and aimed at one
 * request or at the next keychain add, so a chosen step of creation or deletion can be made to
 * fail. Tests with setup traffic clear the logs before the call under test. Some tests also search
 * replies and notes for secret tokens.
 */
#include "control/tunnel_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloudflare/tunnel_records.h"
#include "testing/cloudflare_fixture.h"
#include "testing/fake_cloudflare_api.h"

namespace mwk::control {
namespace {

using cloudflare::encodeTunnelRecord;
using cloudflare::loadTunnel;
using cloudflare::TunnelRecord;
using testing::FakeCloudflareApi;
using testing::Lines;
using Fault = FakeCloudflareApi::Fault;
using Json = nlohmann::json;

constexpr char kToken[] = "cf-good-token-7f3a";
// Written out again instead of including reply_texts.h, so an altered text fails here. Including
// that header would also make this name ambiguous in the namespace.
constexpr char kConnectFirst[] = "connect to Cloudflare first";
constexpr char kFieldsRequired[] =
    "a zone, a hostname one level below it, and a local service address are required";
constexpr char kNoTunnel[] = "no tunnel with that id";
constexpr char kZone[] = "example.com";
constexpr char kZoneId[] = "zone-1";
constexpr char kAccountId[] = "acc-1";

ControlResponse failure(const std::string& error) { return ControlResponse::failure(error); }

ControlRequest create(std::optional<std::string> zone, std::optional<std::string> hostname,
                      std::optional<std::string> dest) {
  ControlRequest request;
  request.cmd = "tunnel-create";
  request.zone = std::move(zone);
  request.hostname = std::move(hostname);
  request.dest = std::move(dest);
  return request;
}

ControlRequest remove(std::optional<std::string> id) {
  ControlRequest request;
  request.cmd = "tunnel-delete";
  request.id = std::move(id);
  return request;
}

// Sets the fields by hand rather than through ControlResponse::listing, so the helper that
// listTunnels uses is checked too.
ControlResponse listOf(std::vector<ControlItem> items) {
  ControlResponse reply;
  reply.ok = true;
  reply.items = std::move(items);
  return reply;
}

// The tunnel commands against a fake Cloudflare account holding the zone example.com, with a
// real HTTPS transport and a tunnel runner that records.
class TunnelCommandsTest : public testing::CloudflareCommandsTest {
 protected:
  // The fake knows the token from the start but the store does not hold it, so a test that never
  // calls storeToken runs as not connected.
  TunnelCommandsTest() {
    api_.acceptToken(kToken);
    api_.addZone(kZone, kZoneId, kAccountId);
  }

  void storeToken() { store_.saveData("cloudflare-token", kToken); }
  std::optional<TunnelRecord> stored(const std::string& id) { return loadTunnel(store_, id); }

  // A successful tunnel-create of `label`.example.com; the stored record.
  TunnelRecord createOne(const std::string& label, const std::string& dest) {
    // Only EXPECT is possible here, as a gtest ASSERT needs a function returning void. After a
    // failed create the caller gets an empty record rather than a crash.
    const ControlResponse reply = addTunnel(cf_, create(kZone, label + "." + kZone, dest));
    EXPECT_TRUE(reply.ok) << reply.error.value_or("");
    return stored(reply.id.value_or("")).value_or(TunnelRecord{});
  }

  // Every reply and note so far, for the search for secrets.
  std::string everything(const std::vector<ControlResponse>& replies) {
    // Uses the serialised replies, so a secret in any field that is written out is found, not just
    // in the fields a test compares.
    std::string text;
    for (const ControlResponse& reply : replies) text += control::writeResponse(reply).value();
    for (const std::string& line : notes_.lines()) text += line + "\n";
    return text;
  }
};

TEST_F(TunnelCommandsTest, CreateChecksTheTokenThenTheFieldsBeforeAskingCloudflare) {
  // Without a token, even missing fields get "connect to Cloudflare first".
  EXPECT_EQ(addTunnel(cf_, create({}, {}, {})), failure(kConnectFirst));
  // A complete, valid request gets the same reply, so the token check does not depend on the
  // fields.
  EXPECT_EQ(addTunnel(cf_, create(kZone, "app.example.com", "http://127.0.0.1:8080")),
            failure(kConnectFirst));
  storeToken();
  struct Case {
    const char* name;
    ControlRequest request;
  };
  // Each row breaks one thing in an otherwise valid request. Names are compared as written: a
  // capital in the hostname or in the zone is enough for a refusal. In the rows with an @, all
  // that stands before it is a user and password, so the URL really names the host after it
  // although the text begins like a loopback address.
  const Case kCases[] = {
      {"no zone", create({}, "app.example.com", "http://127.0.0.1:8080")},
      {"no hostname", create(kZone, {}, "http://127.0.0.1:8080")},
      {"no dest", create(kZone, "app.example.com", {})},
      {"two levels below", create(kZone, "a.b.example.com", "http://127.0.0.1:8080")},
      {"a capital letter", create(kZone, "App.example.com", "http://127.0.0.1:8080")},
      {"the zone itself", create(kZone, "example.com", "http://127.0.0.1:8080")},
      {"zone in other case", create("Example.com", "app.example.com", "http://127.0.0.1:8080")},
      {"https", create(kZone, "app.example.com", "https://127.0.0.1:8080")},
      {"another host", create(kZone, "app.example.com", "http://10.0.0.1:8080")},
      {"no colon after the host", create(kZone, "app.example.com", "http://127.0.0.1/x")},
      {"no colon after localhost", create(kZone, "app.example.com", "http://localhost")},
      {"upper-case scheme", create(kZone, "app.example.com", "HTTP://127.0.0.1:8080")},
      // The guard's own rule for a destination, as a URL: these name other hosts or no port.
      {"loopback as a user part",
       create(kZone, "app.example.com", "http://127.0.0.1:80@10.9.9.9/")},
      {"localhost as a user part",
       create(kZone, "app.example.com", "http://localhost:1@evil.example")},
      {"no port after the colon", create(kZone, "app.example.com", "http://127.0.0.1:/x")},
      {"a port that is no number", create(kZone, "app.example.com", "http://127.0.0.1:80x")},
      {"empty dest", create(kZone, "app.example.com", "")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addTunnel(cf_, c.request), failure(kFieldsRequired));
  }
  // None of the refusals may leave a trace: no call to Cloudflare, no note, and no item beside the
  // token.
  EXPECT_EQ(api_.requestLines(), Lines{});
  EXPECT_EQ(notes_.lines(), Lines{});
  EXPECT_EQ(store_.accounts(), Lines{"cloudflare-token"});
}

TEST_F(TunnelCommandsTest, CreateProvisionsStoresTheRecordAndReplies) {
  storeToken();
  const ControlResponse reply =
      addTunnel(cf_, create(kZone, "app.example.com", "http://localhost:3000/x"));
  // ASSERT, because indexing an empty list afterwards would be undefined.
  ASSERT_EQ(api_.tunnels().size(), 1u);
  const FakeCloudflareApi::Tunnel tunnel = api_.tunnels()[0];
  EXPECT_EQ(tunnel.name, "moonwicket-app");
  ASSERT_EQ(api_.records().size(), 1u);
  const std::string recordId = api_.records()[0].id;

  ControlResponse expected;
  expected.ok = true;
  expected.id = tunnel.id;
  expected.label = "app.example.com";
  expected.dest = "http://localhost:3000/x";
  EXPECT_EQ(reply, expected);

  // One item, its JSON with exactly the seven fields.
  EXPECT_EQ(store_.accounts(), (Lines{"cloudflare-token", "tunnel:" + tunnel.id}));
  const Json json = Json::parse(store_.loadData("tunnel:" + tunnel.id).value());
  EXPECT_EQ(json, (Json{{"tunnelId", tunnel.id},
                        {"hostname", "app.example.com"},
                        {"service", "http://localhost:3000/x"},
                        {"zoneId", kZoneId},
                        {"accountId", kAccountId},
                        {"recordId", recordId},
                        {"tunnelToken", tunnel.token}}));
  EXPECT_EQ(notes_.lines(), Lines{"created tunnel " + tunnel.id + " for app.example.com"});
  EXPECT_EQ(tunnels_.calls(), Lines{"start " + tunnel.id + " app.example.com"});
  // The tunnel's token is in the stored item checked above, yet must not reach the reply or the
  // notes.
  EXPECT_EQ(everything({reply}).find(tunnel.token), std::string::npos);
}

TEST_F(TunnelCommandsTest, CreateFailuresAreNotedAndReplied) {
  storeToken();
  api_.addZone("other.com", "zone-2", "acc-2");
  // An existing record under this name makes Cloudflare refuse a second one, which is the failure
  // the second row needs.
  api_.addRecord(kZoneId, "CNAME", "taken.example.com", "elsewhere.example.net");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ControlRequest request;
    std::string error;
    std::size_t tunnelsLeft;  // At the fake Cloudflare after the command.
  };
  // The rows share one fake account and run in order. Rows that expect 0 tunnels must leave
  // nothing behind for the next one, and the keychain row has to stand last because its tunnel
  // stays: a row after it would count one more.
  const Case kCases[] = {
      {"a zone of another account",
       {},
       create("absent.com", "app.absent.com", "http://127.0.0.1:1"),
       "no zone named absent.com in this Cloudflare account",
       0},
      {"a name that has a record: the tunnel is undone",
       {},
       create(kZone, "taken.example.com", "http://127.0.0.1:1"),
       "Cloudflare refused: An A, AAAA, or CNAME record with that host already exists.",
       0},
      {"an ingress refusal: the tunnel is undone",
       [this] {
         // Aimed by method and path prefix, so the requests before the ingress change still
         // succeed.
         api_.failNext(Fault::refuse({{1001, "bad config"}}).on("PUT /accounts/"));
       },
       create(kZone, "app.example.com", "http://127.0.0.1:1"), "Cloudflare refused: bad config", 0},
      {"a refusal whose text holds a NUL byte",
       [this] {
         // The lengths are given because a string built from the bare literal would stop at the
         // NUL. The message has 6 + 1 + 3 = 10 bytes, and the prefix "Cloudflare refused: " adds
         // 20, which makes the 30 of the expected error.
         api_.failNext(
             Fault::refuse({{1001, std::string("locked\0now", 10)}}).on("PUT /accounts/"));
       },
       create(kZone, "app.example.com", "http://127.0.0.1:1"),
       std::string("Cloudflare refused: locked\0now", 30), 0},
      {"a keychain that refuses the save: Cloudflare keeps all",
       [this] { secrets_.failNextAdd(-25293); },
       create(kZone, "app.example.com", "http://127.0.0.1:1"), "keychain(-25293)", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    notes_.clear();
    // Rows without a fault have an empty function, and calling that would throw.
    if (c.arrange) c.arrange();
    EXPECT_EQ(addTunnel(cf_, c.request), failure(c.error));
    EXPECT_EQ(notes_.lines(), Lines{"create tunnel failed: " + c.error});
    EXPECT_EQ(store_.accounts(), Lines{"cloudflare-token"});
    EXPECT_EQ(api_.tunnels().size(), c.tunnelsLeft);
  }
}

TEST_F(TunnelCommandsTest, ListShowsReadableRecordsByTunnelIdWithoutCloudflare) {
  // With nothing stored and no token, listing still succeeds, with no items.
  EXPECT_EQ(listTunnels(cf_, {}), listOf({}));
  // t2 is saved before t1, yet the reply has t1 first, so the order follows the ids and not the
  // saving.
  store_.saveData("tunnel:t2", encodeTunnelRecord({"t2", "b.example.com", "http://localhost:2", "z",
                                                   "a", "r", "secret-2"}));
  // An empty recordId, as left by a half-finished deletion, does not hide the tunnel: t1 is still
  // listed.
  store_.saveData("tunnel:t1", encodeTunnelRecord({"t1", "a.example.com", "http://127.0.0.1:1", "z",
                                                   "a", "", "secret-1"}));
  // Neither t0, which has only two of the seven fields, nor t3, which is no JSON, appears in the
  // replies below. Unreadable records are skipped without failing the whole list.
  store_.saveData("tunnel:t0", R"({"tunnelId":"t0","hostname":"c.example.com"})");
  store_.saveData("tunnel:t3", "not json");
  // The id comes from the account name, not from inside the record.
  store_.saveData("tunnel:t4", encodeTunnelRecord({"other", "d.example.com", "http://127.0.0.1:4",
                                                   "z", "a", "r", "secret-4"}));
  store_.saveData("abcd1234", "{}");
  store_.saveData("cloudflare-token", kToken);
  // Connector health, when asked for, goes to the tunnel of its id; one of a tunnel no longer
  // stored is left out. A plain request is answered without it.
  const cloudflare::ConnectorHealth running{"t2", "running", 7, 1.5, 0, 1};
  tunnels_.setHealth({running, {"t9", "stopped", std::nullopt, 2, 0, 1}});
  ControlRequest withHealth;
  withHealth.connectors = true;
  const ControlResponse reply = listTunnels(cf_, withHealth);
  ControlItem withConnector{"t2", "b.example.com", "http://localhost:2", std::nullopt};
  withConnector.connector = running;
  EXPECT_EQ(reply, listOf({{"t1", "a.example.com", "http://127.0.0.1:1", std::nullopt},
                           withConnector,
                           {"t4", "d.example.com", "http://127.0.0.1:4", std::nullopt}}));
  EXPECT_EQ(listTunnels(cf_, {}),
            listOf({{"t1", "a.example.com", "http://127.0.0.1:1", std::nullopt},
                    {"t2", "b.example.com", "http://localhost:2", std::nullopt},
                    {"t4", "d.example.com", "http://127.0.0.1:4", std::nullopt}}));
  // The tunnel tokens saved above all begin with this word, so one search covers them.
  EXPECT_EQ(control::writeResponse(reply).value().find("secret"), std::string::npos);
  EXPECT_EQ(api_.requestLines(), Lines{});
  EXPECT_EQ(notes_.lines(), Lines{});
}

TEST_F(TunnelCommandsTest, DeleteWantsARecordThenAToken) {
  // No token is stored in this test, so a complete record is what gets removeTunnel past its first
  // check and on to the second.
  store_.saveData("tunnel:t1", encodeTunnelRecord({"t1", "a.example.com", "http://127.0.0.1:1",
                                                   kZoneId, kAccountId, "r1", "secret"}));
  // An item that exists but cannot be decoded is treated like an unknown id.
  store_.saveData("tunnel:bad", "{}");
  EXPECT_EQ(removeTunnel(cf_, remove({})), failure(kNoTunnel));
  EXPECT_EQ(removeTunnel(cf_, remove("t9")), failure(kNoTunnel));
  EXPECT_EQ(removeTunnel(cf_, remove("bad")), failure(kNoTunnel));
  // t1 loads, so the missing token is now what stops the command, before the connector or the item
  // is touched.
  EXPECT_EQ(removeTunnel(cf_, remove("t1")), failure(kConnectFirst));
  EXPECT_TRUE(stored("t1").has_value());
  EXPECT_EQ(api_.requestLines(), Lines{});
  EXPECT_EQ(notes_.lines(), Lines{});
}

TEST_F(TunnelCommandsTest, DeleteRemovesTheRecordThenTheTunnelThenTheItem) {
  storeToken();
  // A second tunnel that must survive: the counts and the listing below show that only the named
  // one goes.
  const TunnelRecord kept = createOne("keep", "http://127.0.0.1:1");
  const TunnelRecord record = createOne("app", "http://127.0.0.1:2");
  api_.clearRequests();
  notes_.clear();

  ControlResponse expected;
  expected.ok = true;
  expected.id = record.tunnelId;
  EXPECT_EQ(removeTunnel(cf_, remove(record.tunnelId)), expected);
  EXPECT_EQ(tunnels_.calls().back(), "stop " + record.tunnelId);
  // The order counts as well as the content: the DNS record goes before the tunnel.
  EXPECT_EQ(api_.requestLines(), (Lines{"DELETE /zones/zone-1/dns_records/" + record.recordId,
                                        "DELETE /accounts/acc-1/cfd_tunnel/" + record.tunnelId}));
  EXPECT_EQ(notes_.lines(), Lines{"deleted tunnel " + record.tunnelId});
  EXPECT_EQ(listTunnels(cf_, {}),
            listOf({{kept.tunnelId, "keep.example.com", "http://127.0.0.1:1", std::nullopt}}));
  EXPECT_EQ(api_.tunnels().size(), 1u);
  EXPECT_EQ(api_.records().size(), 1u);
  EXPECT_EQ(removeTunnel(cf_, remove(record.tunnelId)), failure(kNoTunnel));
}

TEST_F(TunnelCommandsTest, RefusedRecordDeletionKeepsEverything) {
  storeToken();
  const TunnelRecord record = createOne("app", "http://127.0.0.1:2");
  // The whole text of the refusal, a NUL byte included, goes into the note and the reply.
  for (const std::string& message :
       {std::string("Authentication error"), std::string("locked\0now", 10)}) {
    SCOPED_TRACE(message);
    api_.clearRequests();
    notes_.clear();
    // Hits the first of the two deletions, so the tunnel's DELETE is never sent and one request
    // line remains.
    api_.failNext(Fault::refuse({{10000, message}}, 403).on("DELETE /zones/"));
    EXPECT_EQ(removeTunnel(cf_, remove(record.tunnelId)),
              failure("Cloudflare refused: " + message));
    EXPECT_EQ(api_.requestLines(), Lines{"DELETE /zones/zone-1/dns_records/" + record.recordId});
    EXPECT_EQ(notes_.lines(), Lines{"delete tunnel failed: Cloudflare refused: " + message});
    // The recordId is still there, which is why the second round can try the same DELETE again.
    EXPECT_EQ(stored(record.tunnelId), record);
  }
}

TEST_F(TunnelCommandsTest, DeleteCanBeRepeatedAfterTheRecordWentButTheTunnelStayed) {
  storeToken();
  const TunnelRecord record = createOne("app", "http://127.0.0.1:2");
  api_.clearRequests();
  notes_.clear();
  // Spares the DNS record, whose path starts with /zones/, and fails the tunnel's deletion after
  // it.
  api_.failNext(Fault::html(502).on("DELETE /accounts/"));
  const std::string error = "Cloudflare answered with something unreadable (status 502)";
  EXPECT_EQ(removeTunnel(cf_, remove(record.tunnelId)), failure(error));
  EXPECT_EQ(notes_.lines(), Lines{"delete tunnel failed: " + error});
  EXPECT_TRUE(api_.records().empty());
  ASSERT_EQ(api_.tunnels().size(), 1u);
  // Stored again, the same but for the DNS record's id.
  TunnelRecord marked = record;
  marked.recordId.clear();
  EXPECT_EQ(stored(record.tunnelId), marked);
  EXPECT_EQ(store_.loadData("tunnel:" + record.tunnelId), encodeTunnelRecord(marked));

  api_.clearRequests();
  notes_.clear();
  EXPECT_TRUE(removeTunnel(cf_, remove(record.tunnelId)).ok);
  // With recordId empty the record step is skipped, so only the tunnel's DELETE is sent.
  EXPECT_EQ(api_.requestLines(), Lines{"DELETE /accounts/acc-1/cfd_tunnel/" + record.tunnelId});
  EXPECT_EQ(notes_.lines(), Lines{"deleted tunnel " + record.tunnelId});
  EXPECT_TRUE(api_.tunnels().empty());
  EXPECT_EQ(store_.accounts(), Lines{"cloudflare-token"});
}

TEST_F(TunnelCommandsTest, NoReplyOrNoteHoldsATunnelToken) {
  storeToken();
  std::vector<ControlResponse> replies;
  replies.push_back(addTunnel(cf_, create(kZone, "one.example.com", "http://127.0.0.1:1")));
  replies.push_back(addTunnel(cf_, create(kZone, "two.example.com", "http://127.0.0.1:2")));
  // The third creation fails only after its Cloudflare requests are done, so its failure path has
  // a real tunnel token in hand as well.
  secrets_.failNextAdd(-25293);
  replies.push_back(addTunnel(cf_, create(kZone, "three.example.com", "http://127.0.0.1:3")));
  replies.push_back(listTunnels(cf_, {}));
  api_.failNext(Fault::html(502).on("DELETE /accounts/"));
  replies.push_back(removeTunnel(cf_, remove(replies[0].id)));
  replies.push_back(removeTunnel(cf_, remove(replies[0].id)));
  replies.push_back(removeTunnel(cf_, remove(replies[1].id)));
  const std::string text = everything(replies);
  // The count shows that each command got as far as intended. The first deletion sends both
  // DELETEs and fails on the second, the repeat sends only the tunnel's, and the last sends both:
  // 12 + 2 + 1 + 2 = 17.
  ASSERT_EQ(api_.requests().size(), 17u) << text;  // 4 + 4 + 4 creating, 2 + 1 + 2 deleting.
  EXPECT_EQ(text.find("fake-tunnel-token"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

}  // namespace
}  // namespace mwk::control
