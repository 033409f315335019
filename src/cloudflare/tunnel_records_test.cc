/*
 * Checks tunnel records and provisioning in four groups: the hostname rule, the JSON form of a
 * record, reading records and the token through a store, and provision run against a fake
 * Cloudflare API. The store tests write through store_ and make reads fail through secrets_, the
 * secret store beneath it. The provisioning tests build a fresh Account for each row and compare
 * both what the fake account holds afterwards and the order of the requests it saw. kRecord is the
 * sample that the record and store tests encode, alter and compare with.
 */
#include "cloudflare/tunnel_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/cloudflare_account.h"
#include "testing/fake_cloudflare_api.h"
#include "testing/memory_secret_store.h"

namespace mwk::cloudflare {
namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;
using testing::FakeCloudflareApi;
using Fault = FakeCloudflareApi::Fault;

// The values stand in the order of TunnelRecord's members; as all are strings, two swapped ones
// would still compile. No two are equal, so an encoder or decoder that mixes up two fields fails
// the comparisons.
const TunnelRecord kRecord{"tun-1", "app.example.com", "http://127.0.0.1:8080", "zone-1",
                           "acc-1", "rec-1",           "tunnel-secret-token"};

TEST(ValidHostnameTest, OneLabelOfLowercaseLettersNumbersAndHyphensBelowTheZone) {
  struct Case {
    const char* hostname;
    const char* zone;
    bool valid;
  };
  // By the rule, "." + zone is taken off the end and the rest must be one label: app.example.com
  // leaves "app", a.b.example.com leaves "a.b" with a dot that no label may hold, and
  // appexample.com has no ".example.com" to take off. With an empty zone the ending is just ".",
  // so "app." leaves "app", while "" is too short to hold even that.
  const Case kCases[] = {
      {"app.example.com", "example.com", true},
      {"a.example.com", "example.com", true},
      {"app-.example.com", "example.com", true},   // A hyphen at the end is accepted,
      {"a--b.example.com", "example.com", true},   // and two in a row,
      {"-app.example.com", "example.com", false},  // but not one at the start.
      {"-.example.com", "example.com", false},
      {"123.example.com", "example.com", true},
      {"0.example.com", "example.com", true},
      {"App.example.com", "example.com", false},
      {"apP.example.com", "example.com", false},
      {"a_b.example.com", "example.com", false},
      {"a b.example.com", "example.com", false},
      {"a.b.example.com", "example.com", false},  // Two levels below the zone.
      {"a+b.example.com", "example.com", false},
      {"example.com", "example.com", false},   // The zone alone,
      {".example.com", "example.com", false},  // and an empty label.
      {"appexample.com", "example.com", false},
      {"app.example.com.", "example.com", false},
      {"app.example.co", "example.com", false},
      {"app.Example.com", "example.com", false},  // The zone in another letter case.
      {"app.example.com", "Example.com", false},
      {"app.EXAMPLE.COM", "EXAMPLE.COM", true},  // The zone itself is not examined.
      {"app.", "", true},
      {"", "", false},
      // Non-ASCII letters and numbers count by their Unicode classes.
      {"m\u00fcnchen.example.com", "example.com", true},
      {"cafe\u0301.example.com", "example.com", true},  // e and a combining accent: one character.
      {"\u03b5\u03bb\u03bb\u03ac\u03b4\u03b1.example.com", "example.com", true},
      {"stra\u00dfe.example.com", "example.com", true},
      {"\uff41\uff42.example.com", "example.com", true},        // Fullwidth lowercase.
      {"\u0663\u0664.example.com", "example.com", true},        // Arabic-Indic digits.
      {"x\u00bd.example.com", "example.com", true},             // A vulgar fraction is numeric.
      {"\u4e00\u4e8c\u4e09.example.com", "example.com", true},  // Numeric ideographs,
      {"\u4e2d\u6587.example.com", "example.com", false},       // other ideographs not.
      {"M\u00dcNCHEN.example.com", "example.com", false},
      {"m\u00dcnchen.example.com", "example.com", false},
      {"\u01c5.example.com", "example.com", false},  // Titlecase is not lowercase.
      {"\U0001f600.example.com", "example.com", false},
      {"a\u00a0b.example.com", "example.com", false},  // No-break space.
      {"a\u2010b.example.com", "example.com", false},  // A hyphen other than hyphen-minus.
      {"-\u0301a.example.com", "example.com", false},
      {"app.b\u00fccher.de", "b\u00fccher.de", true},
      {"b\u00fccher.b\u00fccher.de", "b\u00fccher.de", true},
      {"B\u00fccher.b\u00fccher.de", "b\u00fccher.de", false},
      {"a\xff.example.com", "example.com", false},  // Not UTF-8.
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.hostname) + " in " + c.zone);
    EXPECT_EQ(validHostname(c.hostname, c.zone), c.valid);
  }
}

TEST(TunnelRecordTest, WritesAllSevenFieldsCompactAndReadsThemBack) {
  const std::string bytes = encodeTunnelRecord(kRecord);
  // Looking for a space or line break is enough to show the compact form, because none of the
  // sample's values contains one.
  EXPECT_EQ(bytes.find_first_of(" \n"), std::string::npos) << bytes;
  // The comparison is between parsed objects, so the order of members is free, but an extra,
  // missing or renamed member fails it.
  EXPECT_EQ(Json::parse(bytes), (Json{{"tunnelId", "tun-1"},
                                      {"hostname", "app.example.com"},
                                      {"service", "http://127.0.0.1:8080"},
                                      {"zoneId", "zone-1"},
                                      {"accountId", "acc-1"},
                                      {"recordId", "rec-1"},
                                      {"tunnelToken", "tunnel-secret-token"}}));
  EXPECT_EQ(decodeTunnelRecord(bytes), kRecord);
}

TEST(TunnelRecordTest, ReadsOnlyAnObjectWithAllSevenTexts) {
  // Each altered row starts from this readable object and differs from it in one member, so a
  // refusal can be put down to that member alone.
  const Json whole = Json::parse(encodeTunnelRecord(kRecord));
  struct Case {
    const char* name;
    std::string bytes;
    bool readable;
  };
  // Replaces one member in a copy; a nullptr value becomes JSON null, which is a member that is
  // present but not a text.
  const auto with = [&](const char* key, const Json& value) {
    Json changed = whole;
    changed[key] = value;
    return changed.dump();
  };
  // Drops the member altogether, a different case from null or an empty text.
  const auto without = [&](const char* key) {
    Json changed = whole;
    changed.erase(key);
    return changed.dump();
  };
  // Only the first row is readable. The rows for a list, a text and two objects hold valid JSON
  // pieces in the wrong arrangement, so finding a good object somewhere in the bytes must not be
  // enough.
  const Case kCases[] = {
      {"another order, white space and extra members",
       R"( {"tunnelToken":"tunnel-secret-token","recordId":"rec-1","accountId":"acc-1",
           "zoneId":"zone-1","service":"http://127.0.0.1:8080","hostname":"app.example.com",
           "tunnelId":"tun-1","extra":[1,2],"id":7} )",
       true},
      {"no recordId", without("recordId"), false},
      {"no tunnelToken", without("tunnelToken"), false},
      {"no tunnelId", without("tunnelId"), false},
      {"recordId null", with("recordId", nullptr), false},
      {"zoneId a number", with("zoneId", 7), false},
      {"service an object", with("service", Json::object()), false},
      {"hostname a list", with("hostname", Json::array({"a"})), false},
      {"a list", "[" + whole.dump() + "]", false},
      {"a text", "\"tun-1\"", false},
      {"empty", "", false},
      {"two objects", whole.dump() + whole.dump(), false},
      {"an entry of a connection",
       R"({"label":"x","standIn":"mwk_","scheme":"bearer","real":"r","dest":"d"})", false},
      // Ids name log files and API paths: only those of the form Cloudflare gives.
      {"tunnelId with a slash", with("tunnelId", "../../etc/x"), false},
      {"tunnelId empty", with("tunnelId", ""), false},
      {"zoneId with a query", with("zoneId", "z?x=1"), false},
      {"accountId of 65 bytes", with("accountId", std::string(65, 'a')), false},
      {"recordId with a space", with("recordId", "rec 1"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto record = decodeTunnelRecord(c.bytes);
    EXPECT_EQ(record.has_value(), c.readable);
    // Equality with kRecord also shows that the extra members of the readable row leave no trace
    // in the result.
    if (c.readable) {
      EXPECT_EQ(record, kRecord);
    }
  }
  // An empty record id marks a DNS record already deleted by an earlier tunnel-delete.
  TunnelRecord deleted = kRecord;
  deleted.recordId.clear();
  // Only the record id may be empty; the row "tunnelId empty" above shows the same emptiness
  // refused for another id.
  EXPECT_EQ(decodeTunnelRecord(encodeTunnelRecord(deleted)), deleted);
}

TEST(TunnelRecordTest, EveryTruncationIsUnreadable) {
  const std::string bytes = encodeTunnelRecord(kRecord);
  // Length 0 is the empty input, and the loop stops one short of the whole text, which is
  // readable. Each shorter piece lacks the closing brace, so a write cut off at any byte yields no
  // record and not a partly filled one.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(decodeTunnelRecord(bytes.substr(0, length)), std::nullopt);
  }
}

class StoredRecordsTest : public testing::CloudflareAccountTest {
 protected:
  // Declared before store_, which is constructed from it; members are destroyed in reverse order,
  // so it also outlives store_.
  testing::MemorySecretStore secrets_;
  store::Store store_{secrets_};
};

TEST_F(StoredRecordsTest, LoadTunnelReadsTheItemOfThatIdOrNothing) {
  // An id that was never stored gives an absent record, not an exception.
  EXPECT_EQ(loadTunnel(store_, "tun-1"), std::nullopt);

  store_.saveData("tunnel:tun-1", encodeTunnelRecord(kRecord));
  EXPECT_EQ(loadTunnel(store_, "tun-1"), kRecord);
  EXPECT_EQ(loadTunnel(store_, "tun-2"), std::nullopt);
  // The prefix is put in front of whatever id is given, so this asks for the account
  // "tunnel:tunnel:tun-1", where nothing is stored.
  EXPECT_EQ(loadTunnel(store_, "tunnel:tun-1"), std::nullopt);

  // The id inside the record is not compared with the id asked for.
  store_.saveData("tunnel:other", encodeTunnelRecord(kRecord));
  EXPECT_EQ(loadTunnel(store_, "other"), kRecord);

  // Saved over the readable item of the same account, so the absence that follows comes from the
  // content and not from a missing item.
  Json lacking = Json::parse(encodeTunnelRecord(kRecord));
  lacking.erase("recordId");
  store_.saveData("tunnel:tun-1", lacking.dump());
  EXPECT_EQ(loadTunnel(store_, "tun-1"), std::nullopt);

  // The readable record is put back first; without that, the damaged item would explain the
  // absence and the failing read would prove nothing.
  store_.saveData("tunnel:tun-1", encodeTunnelRecord(kRecord));
  secrets_.failReads(-25308);
  EXPECT_EQ(loadTunnel(store_, "tun-1"), std::nullopt);
}

TEST_F(StoredRecordsTest, ClientOnlyForAStoredTextToken) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    int failReads;
    bool present;
  };
  // A missing token and an empty one differ: nullopt stores nothing and gives no client, while ""
  // is stored and does give one. The byte strings carry explicit lengths, 4 for "cf" with two
  // stray bytes and 3 for "cf" with the first byte of an unfinished sequence.
  const Case kCases[] = {
      {"no token", std::nullopt, 0, false},
      {"a token", "cf-token-text", 0, true},
      {"an empty token", "", 0, true},
      {"a token of other letters", "t\u00f6ken", 0, true},
      {"a token that is not UTF-8", std::string("cf\xff\xfe", 4), 0, false},
      {"a truncated UTF-8 sequence", std::string("cf\xc3", 3), 0, false},
      {"an unreadable store", "cf-token-text", -25308, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Read failures are switched off before the store is arranged and switched on, where the row
    // asks for them, only after the token is saved, so they affect nothing but the call under
    // test.
    secrets_.failReads(0);
    // The rows share one store, so a token left by the row before would otherwise still be there
    // for a row that has none.
    store_.remove(kTokenAccount);
    if (c.token) store_.saveData(kTokenAccount, *c.token);
    secrets_.failReads(c.failReads);
    EXPECT_EQ(cloudflareClient(store_, transport_, kCloudflareApiBase).has_value(), c.present);
  }
}

// A Cloudflare account with one zone and a client for it.
struct Account : testing::CloudflareAccount {
  Account() { api_.addZone("example.com", "zone-1", "acc-1"); }

  // The API operation behind each request, in order.
  Lines steps() const {
    // Turns the requests the fake API received into short names, so that a test can compare a
    // whole run with a plain list. Zone and account ids are part of the matched paths, which means
    // that a request to the wrong account does not get its usual name.
    Lines named;
    for (const auto& request : api_.requests()) {
      const std::string& path = request.path;
      const bool tunnelPath = path.starts_with("/accounts/acc-1/cfd_tunnel");
      if (request.method == "GET" && path.starts_with("/zones?name=")) {
        named.push_back("zoneNamed");
      } else if (request.method == "POST" && path == "/accounts/acc-1/cfd_tunnel") {
        // Creation is matched on the exact path, since the paths for one tunnel's configuration
        // and deletion begin with the same text.
        named.push_back("createTunnel");
      } else if (request.method == "PUT" && tunnelPath && path.ends_with("/configurations")) {
        named.push_back("setIngress");
      } else if (request.method == "POST" && path == "/zones/zone-1/dns_records") {
        named.push_back("createRecord");
      } else if (request.method == "DELETE" && tunnelPath) {
        named.push_back("deleteTunnel");
      } else {
        // An unforeseen request is kept under its method and path, so it breaks the comparison and
        // shows in the failure message instead of being dropped.
        named.push_back(request.method + " " + path);
      }
    }
    return named;
  }

  // The base is constructed before the members, so its client() can be called in this initialiser;
  // the constructor's body, which adds the zone, runs after it.
  const CloudflareClient client_ = client();
};

TEST(ProvisionTest, CreatesTunnelIngressAndRecordInThatOrder) {
  struct Case {
    std::string hostname;
    std::string tunnelName;
  };
  // The tunnel is named by a fixed prefix and the label alone: of app.example.com only "app" goes
  // into the name, and a non-ASCII label is carried over unchanged.
  const Case kCases[] = {
      {"app.example.com", "moonwicket-app"},
      {"a-.example.com", "moonwicket-a-"},
      {"m\u00fcnchen.example.com", "moonwicket-m\u00fcnchen"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hostname);
    // A new account for each row keeps the counts of one tunnel and one record, and the list of
    // steps, free of what earlier rows did.
    Account account;
    const TunnelRecord record =
        provision(account.client_, "example.com", c.hostname, "http://localhost:3000");

    const auto tunnels = account.api_.tunnels();
    // A fatal assertion, because the next line reads the first element and would be out of range
    // on an empty list.
    ASSERT_EQ(tunnels.size(), 1u);
    const auto& tunnel = tunnels[0];
    EXPECT_EQ(tunnel.name, c.tunnelName);
    EXPECT_EQ(tunnel.accountId, "acc-1");
    // The last ingress rule has no hostname and so catches requests for other names; cloudflared
    // requires such a catch-all at the end.
    EXPECT_EQ(tunnel.config,
              (Json{{"ingress",
                     {{{"hostname", c.hostname}, {"service", "http://localhost:3000"}},
                      {{"service", "http_status:404"}}}}}));
    const auto records = account.api_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, c.hostname);
    // The DNS record points at a name built from the tunnel's id, which exists only once the
    // tunnel is made, so the record cannot come first.
    EXPECT_EQ(records[0].content, tunnel.id + ".cfargotunnel.com");

    // The tunnel id, record id and token are handed out by the fake API, so the expected record
    // takes them from there and the remaining fields from the call.
    EXPECT_EQ(record, (TunnelRecord{tunnel.id, c.hostname, "http://localhost:3000", "zone-1",
                                    "acc-1", records[0].id, tunnel.token}));
    EXPECT_EQ(account.steps(), (Lines{"zoneNamed", "createTunnel", "setIngress", "createRecord"}));
  }
}

TEST(ProvisionTest, AFailedStepEndsItAndUndoesTheTunnelOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeCloudflareApi&)> arrange;
    std::string zone;
    std::string error;
    Lines steps;
    std::size_t tunnelsLeft;
  };
  // The rows follow the steps in order. A failure up to the tunnel's creation leaves nothing to
  // undo and no deletion is sent; from the ingress step on, one deletion follows. Where that
  // deletion fails too, the tunnel stays (tunnelsLeft is 1) and the error is still that of the
  // step that failed first.
  const Case kCases[] = {
      {"no such zone",
       [](FakeCloudflareApi&) {},
       "other.com",
       "no zone named other.com in this Cloudflare account",
       {"zoneNamed"},
       0},
      {"tunnel refused",
       [](FakeCloudflareApi& api) {
         api.failNext(Fault::refuse({{1000, "too many tunnels"}}).on("POST /accounts/"));
       },
       "example.com",
       "Cloudflare refused: too many tunnels",
       {"zoneNamed", "createTunnel"},
       0},
      {"ingress refused",
       [](FakeCloudflareApi& api) {
         api.failNext(Fault::refuse({{1001, "bad ingress"}}).on("PUT /accounts/"));
       },
       "example.com",
       "Cloudflare refused: bad ingress",
       {"zoneNamed", "createTunnel", "setIngress", "deleteTunnel"},
       0},
      {"ingress refused and the deletion too",
       [](FakeCloudflareApi& api) {
         // Both faults are set before the call; each is bound to a method and path, so the second
         // is kept for the deletion.
         api.failNext(Fault::refuse({{1001, "bad ingress"}}).on("PUT /accounts/"));
         api.failNext(Fault::refuse({{1002, "cannot delete"}}).on("DELETE /accounts/"));
       },
       "example.com",
       "Cloudflare refused: bad ingress",
       {"zoneNamed", "createTunnel", "setIngress", "deleteTunnel"},
       1},
      {"ingress answered unreadably",
       [](FakeCloudflareApi& api) { api.failNext(Fault::html(502).on("PUT /accounts/")); },
       "example.com",
       "Cloudflare answered with something unreadable (status 502)",
       {"zoneNamed", "createTunnel", "setIngress", "deleteTunnel"},
       0},
      {"the name has a record already",
       [](FakeCloudflareApi& api) { api.addRecord("zone-1", "A", "app.example.com", "192.0.2.1"); },
       "example.com",
       "Cloudflare refused: An A, AAAA, or CNAME record with that host already exists.",
       {"zoneNamed", "createTunnel", "setIngress", "createRecord", "deleteTunnel"},
       0},
      {"no record in the answer, and the deletion unreadable",
       [](FakeCloudflareApi& api) {
         // The request succeeds but its result is an empty object, so provision must treat an
         // answer without a record as a failure and undo the tunnel.
         api.failNext(Fault::result(Json::object()).on("POST /zones/"));
         api.failNext(Fault::empty(204).on("DELETE /accounts/"));
       },
       "example.com",
       "Cloudflare did not return a DNS record",
       {"zoneNamed", "createTunnel", "setIngress", "createRecord", "deleteTunnel"},
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Account account;
    c.arrange(account.api_);
    // Measured after arranging, because one row begins with a record of its own; provision must
    // leave that one alone and add none.
    const std::size_t recordsBefore = account.api_.records().size();
    try {
      provision(account.client_, c.zone, "app." + c.zone, "http://127.0.0.1:8080");
      // Reached only when provision returns normally. An exception of another type is not caught
      // below and fails the test through the framework.
      ADD_FAILURE() << "provisioned";
    } catch (const CloudflareError& error) {
      EXPECT_EQ(error.description(), c.error);
    }
    // Comparing the full list also shows that the deletion is tried once and not repeated when it
    // fails.
    EXPECT_EQ(account.steps(), c.steps);
    EXPECT_EQ(account.api_.tunnels().size(), c.tunnelsLeft);
    EXPECT_EQ(account.api_.records().size(), recordsBefore);
  }
}

}  // namespace
}  // namespace mwk::cloudflare
