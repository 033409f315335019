/*
 * Runs the account commands against a fake Cloudflare API and a store whose secrets can be made to
 * fail. Tests arrange the fake and the stored token, call a command directly, and compare the
 * reply along with what it left behind: the stored token, the notes and the requests sent. The
 * request lists matter as much as the replies, since they show which checks happen before
 * Cloudflare is asked.
 */
#include "control/account_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/cloudflare_fixture.h"
#include "testing/fake_cloudflare_api.h"

namespace mwk::control {
namespace {

using testing::FakeCloudflareApi;
using testing::Lines;
using Fault = FakeCloudflareApi::Fault;

constexpr char kToken[] = "cf-good-token-7f3a";
// The expected texts are spelled out here, so a changed wording in a reply fails these tests.
constexpr char kConnectFirst[] = "connect to Cloudflare first";
constexpr char kZoneAndHostname[] = "a zone and a hostname one level below it are required";
constexpr char kInvalidToken[] = "Cloudflare refused: Invalid API Token";

ControlResponse ok() {
  ControlResponse reply;
  // Set directly, so the expected reply does not depend on ControlResponse::success().
  reply.ok = true;
  return reply;
}

ControlResponse failure(const std::string& error) { return ControlResponse::failure(error); }

ControlRequest connectRequest(std::optional<std::string> token) {
  ControlRequest request;
  // The commands are called as functions and do not read cmd; it only makes the request look as it
  // would on the socket.
  request.cmd = "cf-connect";
  request.token = std::move(token);
  return request;
}

// Passing {} for an argument leaves that member absent, as when a request lacks the key.
ControlRequest nameCheck(std::optional<std::string> zone, std::optional<std::string> hostname) {
  ControlRequest request;
  request.cmd = "name-check";
  request.zone = std::move(zone);
  request.hostname = std::move(hostname);
  return request;
}

// The commands against a fake Cloudflare account that accepts kToken.
class AccountCommandsTest : public testing::CloudflareCommandsTest {
 protected:
  // Accepting a token does not store it: tests that need a stored one call storeToken or go
  // through connect.
  AccountCommandsTest() { api_.acceptToken(kToken); }

  // Bypasses the check with Cloudflare, which is how a token it would refuse gets into the store.
  // The literal account name also pins the key under which the commands look for the token.
  void storeToken(const std::string& token) { store_.saveData("cloudflare-token", token); }
  std::optional<std::string> storedToken() { return store_.loadData("cloudflare-token"); }

  ControlResponse connect(std::optional<std::string> token) {
    return connectCloudflare(cf_, connectRequest(std::move(token)));
  }
};

TEST_F(AccountCommandsTest, ConnectStoresOnlyATokenThatCloudflareAccepts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> token;
    ControlResponse reply;
    std::optional<std::string> storedAfter;
    Lines notes;
    Lines requests;
  };
  const std::string refusedNote = std::string("cloudflare connect failed: ") + kInvalidToken;
  const Case kCases[] = {
      {"no token", {}, std::nullopt, failure("a Cloudflare token is required"), "old", {}, {}},
      {"an empty token", {}, "", failure("a Cloudflare token is required"), "old", {}, {}},
      {"an accepted token",
       {},
       kToken,
       ok(),
       kToken,
       {"cloudflare token stored"},
       {"GET /user/tokens/verify"}},
      {"a refused token",
       {},
       "cf-bad-token",
       failure(kInvalidToken),
       "old",
       {refusedNote},
       {"GET /user/tokens/verify"}},
      {"an unreadable answer",
       [this] { api_.failNext(Fault::html(502)); },
       kToken,
       failure("Cloudflare answered with something unreadable (status 502)"),
       "old",
       {"cloudflare connect failed: Cloudflare answered with something unreadable (status 502)"},
       {"GET /user/tokens/verify"}},
      {"a refusal whose text holds a NUL byte",
       [this] {
         // The explicit lengths keep the NUL, where a plain literal would end at "locked". That
         // word is 6 bytes, the NUL 1 and "now" 3, so 10; "Cloudflare refused: " adds 20 for the
         // reply's 30, and "cloudflare connect failed: " adds 27 for the note's 57.
         api_.failNext(Fault::refuse({{1000, std::string("locked\0now", 10)}}));
       },
       kToken,
       failure(std::string("Cloudflare refused: locked\0now", 30)),
       "old",
       {std::string("cloudflare connect failed: Cloudflare refused: locked\0now", 57)},
       {"GET /user/tokens/verify"}},
      {"a keychain that refuses the save",
       [this] { secrets_.failNextUpdate(-25293); },
       kToken,
       failure("keychain(-25293)"),
       "old",
       {"cloudflare connect failed: keychain(-25293)"},
       {"GET /user/tokens/verify"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Needed for every case, because the accepted token replaces "old" and would otherwise be what
    // the next case finds stored.
    storeToken("old");
    api_.clearRequests();
    notes_.clear();
    // Faults are armed after storeToken, so that the refused update hits the save of the candidate
    // and not this setup. Cases with {} hold an empty function, which must not be called.
    if (c.arrange) c.arrange();
    EXPECT_EQ(connect(c.token), c.reply);
    EXPECT_EQ(storedToken(), c.storedAfter);
    EXPECT_EQ(notes_.lines(), c.notes);
    EXPECT_EQ(api_.requestLines(), c.requests);
    // The candidate is what Cloudflare was asked about, not the stored token.
    for (const auto& request : api_.requests()) {
      // Cases without a token send no request, so the empty fallback is never compared.
      EXPECT_EQ(request.authorization, "Bearer " + c.token.value_or(""));
    }
  }
}

// Covers the first save into an empty store; the table above only ever replaces an existing token.
TEST_F(AccountCommandsTest, ConnectWithoutAnyStoredTokenCreatesTheItem) {
  EXPECT_EQ(connect(kToken), ok());
  EXPECT_EQ(storedToken(), kToken);
  EXPECT_EQ(cloudflareStatus(cf_).label, "connected");
}

TEST_F(AccountCommandsTest, DisconnectRemovesTheTokenAndNothingElse) {
  storeToken(kToken);
  // A second account in the same store, there to be left alone by the disconnect.
  store_.saveData("tunnel:t1", "{}");
  EXPECT_EQ(disconnectCloudflare(cf_), ok());
  // The repeat finds nothing to remove and must still succeed.
  EXPECT_EQ(disconnectCloudflare(cf_), ok());
  EXPECT_EQ(notes_.lines(),
            (Lines{"cloudflare token removed: true", "cloudflare token removed: false"}));
  EXPECT_EQ(store_.accounts(), Lines{"tunnel:t1"});
  EXPECT_EQ(cloudflareStatus(cf_).label, "not connected");
  EXPECT_EQ(verifyCloudflare(cf_), failure(kConnectFirst));
  // Holds for the whole test: disconnecting, asking for the status and verifying without a token
  // all stay local.
  EXPECT_EQ(api_.requestLines(), Lines{});
}

TEST_F(AccountCommandsTest, CommandsThatNeedCloudflareWantAStoredTextToken) {
  struct Case {
    const char* name;
    std::function<ControlResponse()> run;
  };
  const Case kCases[] = {
      {"cf-verify", [this] { return verifyCloudflare(cf_); }},
      {"cf-zones", [this] { return listZones(cf_); }},
      {"name-check",
       [this] { return checkName(cf_, nameCheck("example.com", "app.example.com")); }},
      // The token is asked for before the fields are looked at.
      {"name-check without fields", [this] { return checkName(cf_, nameCheck({}, {})); }},
      {"name-check two levels down",
       [this] { return checkName(cf_, nameCheck("example.com", "a.b.example.com")); }},
  };
  // The absent value must come first: nothing removes a stored token between the rounds, so the
  // other order would run both with the bad token.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("cf\xff\xfe")}) {
    if (stored) storeToken(*stored);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (stored ? " with a token that is not UTF-8" : ""));
      EXPECT_EQ(c.run(), failure(kConnectFirst));
    }
    // Status applies the same test as the commands, so a token they cannot use is not shown as
    // connected.
    EXPECT_EQ(cloudflareStatus(cf_).label, "not connected");
  }
  EXPECT_EQ(api_.requestLines(), Lines{});
  EXPECT_EQ(notes_.lines(), Lines{});
}

TEST_F(AccountCommandsTest, VerifyAsksCloudflareAboutTheStoredToken) {
  storeToken(kToken);
  EXPECT_EQ(verifyCloudflare(cf_), ok());
  // Stops the test here on a wrong count, since the next line indexes the first request.
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(api_.requestLines(), Lines{"GET /user/tokens/verify"});

  // Changes only what the fake account answers; the store is not touched.
  api_.revokeToken(kToken);
  EXPECT_EQ(verifyCloudflare(cf_), failure(kInvalidToken));
  // A refused token stays stored, and still counts as connected.
  EXPECT_EQ(storedToken(), kToken);
  EXPECT_EQ(cloudflareStatus(cf_).label, "connected");

  // A transport that reaches nothing: its failure is the reply, and the API hears nothing.
  EXPECT_EQ(verifyCloudflare(context_), failure("could not reach Cloudflare: connection refused"));
  // The one attempt is counted by the unreachable transport, while the fake API stays at two
  // requests: the accepted verify and the refused one.
  EXPECT_EQ(unreachable_.exchanges(), 1);
  EXPECT_EQ(api_.requests().size(), 2u);
  EXPECT_EQ(notes_.lines(), Lines{});
}

TEST_F(AccountCommandsTest, ZonesAreListedByNameAsItems) {
  storeToken(kToken);
  ControlResponse expected = ok();
  // An account without zones gives a list that is present but empty. An absent list would compare
  // unequal, and would be written without the items key.
  expected.items = std::vector<ControlItem>{};
  EXPECT_EQ(listZones(cf_), expected);

  // Added out of order and under two accounts. The expected order is by byte value, so the capital
  // B of Beta.org (66) comes before the small a of alpha.com (97).
  api_.addZone("zeta.net", "z3", "acc-1");
  api_.addZone("alpha.com", "z1", "acc-1");
  api_.addZone("Beta.org", "z2", "acc-2");
  expected.items = std::vector<ControlItem>{{"Beta.org", "Beta.org", "", std::nullopt},
                                            {"alpha.com", "alpha.com", "", std::nullopt},
                                            {"zeta.net", "zeta.net", "", std::nullopt}};
  EXPECT_EQ(listZones(cf_), expected);
  // Pins the written form too: keys in a fixed order, and no key for an optional field that is
  // absent.
  EXPECT_EQ(control::writeResponse(listZones(cf_)),
            R"({"ok":true,"items":[{"id":"Beta.org","label":"Beta.org","dest":""},)"
            R"({"id":"alpha.com","label":"alpha.com","dest":""},)"
            R"({"id":"zeta.net","label":"zeta.net","dest":""}]})");

  // The reply carries the text of the refusal, but neither its code 9109 nor the status 403.
  api_.failNext(Fault::refuse({{9109, "Unauthorized to access requested resource"}}, 403));
  EXPECT_EQ(listZones(cf_),
            failure("Cloudflare refused: Unauthorized to access requested resource"));
  EXPECT_EQ(notes_.lines(), Lines{});
}

TEST_F(AccountCommandsTest, NameCheckTellsWhetherTheHostnameHasARecord) {
  storeToken(kToken);
  api_.addZone("example.com", "zone-1", "acc-1");
  // A TXT record, so a lookup limited to address or CNAME records would wrongly call the name
  // free.
  api_.addRecord("zone-1", "TXT", "taken.example.com", "\"v=spf1 -all\"");
  struct Case {
    const char* name;
    ControlRequest request;
    ControlResponse reply;
    Lines requests;
  };
  // Builds a successful reply in which true means that no record holds the name.
  const auto available = [](bool free) {
    ControlResponse reply = ok();
    reply.available = free;
    return reply;
  };
  // The request lists show how far each check gets: two requests when the zone is found, one when
  // it is not, and none when a field is missing or the hostname does not fit the zone.
  const Case kCases[] = {
      {"a free name",
       nameCheck("example.com", "app.example.com"),
       available(true),
       {"GET /zones?name=example.com", "GET /zones/zone-1/dns_records?name=app.example.com"}},
      {"a name with a record of any type",
       nameCheck("example.com", "taken.example.com"),
       available(false),
       {"GET /zones?name=example.com", "GET /zones/zone-1/dns_records?name=taken.example.com"}},
      {"a zone of another account",
       nameCheck("other.com", "app.other.com"),
       failure("no zone named other.com in this Cloudflare account"),
       {"GET /zones?name=other.com"}},
      {"no zone", nameCheck({}, "app.example.com"), failure(kZoneAndHostname), {}},
      {"no hostname", nameCheck("example.com", {}), failure(kZoneAndHostname), {}},
      {"two levels down",
       nameCheck("example.com", "a.b.example.com"),
       failure(kZoneAndHostname),
       {}},
      {"a capital letter",
       nameCheck("example.com", "App.example.com"),
       failure(kZoneAndHostname),
       {}},
      {"the zone itself", nameCheck("example.com", "example.com"), failure(kZoneAndHostname), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.clearRequests();
    EXPECT_EQ(checkName(cf_, c.request), c.reply);
    EXPECT_EQ(api_.requestLines(), c.requests);
  }
  // With its closing slash the pattern fits the record lookup under /zones/zone-1 but not the zone
  // lookup /zones?name=example.com, so it is the second call that fails.
  api_.failNext(Fault::empty(500).on("GET /zones/"));
  EXPECT_EQ(checkName(cf_, nameCheck("example.com", "app.example.com")),
            failure("Cloudflare answered with something unreadable (status 500)"));
  EXPECT_EQ(notes_.lines(), Lines{});
}

// Collects the replies and notes of a refused connect, an accepted one and the commands after it,
// then searches them all for both tokens.
TEST_F(AccountCommandsTest, NoReplyOrNoteHoldsTheToken) {
  const std::string refused = "cf-refused-token-91c2";
  api_.addZone("example.com", "zone-1", "acc-1");
  std::vector<ControlResponse> replies;
  replies.push_back(connect(refused));
  replies.push_back(connect(kToken));
  replies.push_back(cloudflareStatus(cf_));
  replies.push_back(verifyCloudflare(cf_));
  replies.push_back(listZones(cf_));
  replies.push_back(checkName(cf_, nameCheck("example.com", "app.example.com")));
  // From here on the stored token is one that Cloudflare refuses, so the same commands now add
  // their error texts to the search.
  api_.revokeToken(kToken);
  replies.push_back(verifyCloudflare(cf_));
  replies.push_back(listZones(cf_));
  replies.push_back(checkName(cf_, nameCheck("example.com", "app.example.com")));
  replies.push_back(disconnectCloudflare(cf_));

  std::string everything;
  // value() throws when a reply cannot be written, so no reply can drop out of the search
  // unnoticed.
  for (const ControlResponse& reply : replies) everything += control::writeResponse(reply).value();
  for (const std::string& line : notes_.lines()) everything += line + "\n";
  // Shows that refusal texts did reach the collected text; without this the search below would
  // also pass on an empty string.
  EXPECT_NE(everything.find(kInvalidToken), std::string::npos) << everything;
  for (const std::string& token : {std::string(kToken), refused}) {
    EXPECT_EQ(everything.find(token), std::string::npos) << everything;
  }
}

}  // namespace
}  // namespace mwk::control
