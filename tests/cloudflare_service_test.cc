// The Cloudflare account commands end to end, on the real binary against a fake API on the
// loopback: connecting and disconnecting a token, testing it, listing zones, checking a name,
// the diagnostic lines they write, that no line or reply ever holds a token, and that a
// Cloudflare that does not answer holds up neither the guard nor other control requests.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_cloudflare_api.h"
#include "tests/service_fixture.h"

namespace mwk::e2e {
namespace {

using Json = nlohmann::json;
using Fault = testing::FakeCloudflareApi::Fault;

// The account name under which the tests read and seed the token directly in the store.
constexpr char kTokenAccount[] = "cloudflare-token";
constexpr char kGoodToken[] = "cfTok-good-7Hq2mZ9pXa";
constexpr char kSecondToken[] = "cfTok-second-Lr4vN8bYc";
constexpr char kRefusedToken[] = "cfTok-refused-Q1wE5tUy";
constexpr char kOk[] = "{\"ok\":true}\n";
constexpr char kConnectFirst[] = "connect to Cloudflare first";
constexpr char kTokenRequired[] = "a Cloudflare token is required";
constexpr char kNameRequired[] = "a zone and a hostname one level below it are required";
// The fake API's error text for a token it does not accept, with the prefix the service puts
// before Cloudflare's messages.
constexpr char kInvalidToken[] = "Cloudflare refused: Invalid API Token";
constexpr char kUnknownKey[] = "mwk_unknown1ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr char k401[] =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Plain concatenation without escaping, so `error` must hold nothing that JSON would escape, such
// as a quote.
std::string failure(const std::string& error) {
  return "{\"ok\":false,\"error\":\"" + error + "\"}\n";
}

std::string status(const std::string& label) {
  return "{\"ok\":true,\"label\":\"" + label + "\"}\n";
}

// A service pointed at the fake API, with the store file beside its sockets; every control
// reply is kept for the check that no token ever shows.
class CloudflareServiceTest : public ServiceFixture {
 protected:
  // Members are constructed before this body runs, so the fake API already has its port here,
  // before any test calls start().
  CloudflareServiceTest() { environment_["MWK_CF_API_BASE"] = api_.base(); }
  // This class's members are destroyed before those of the base fixture; without the reset the
  // service would outlive the fake API it talks to.
  ~CloudflareServiceTest() override { service_.reset(); }  // Before the fake API goes.

  // One control request; the whole reply line.
  std::string control(const Json& request, std::chrono::milliseconds timeout = 10s) {
    const std::string reply = controlReply(request.dump(), timeout);
    // Only the bookkeeping is locked, not the exchange, so several threads can each have a request
    // pending at once.
    std::lock_guard lock(repliesMutex_);
    replies_.push_back(reply);
    return replies_.back();
  }

  // The guard's answer to a well-formed key that names no connection.
  std::optional<std::string> guard(std::chrono::milliseconds timeout) {
    return ask(guardPath_,
               {"GET /v1/items HTTP/1.1\r\nHost: example\r\nAuthorization: Bearer " +
                std::string(kUnknownKey) + "\r\n\r\n"},
               false, 0ms, timeout);
  }

  // Looks in the store itself, so what was saved is checked independently of what the service
  // replies.
  std::optional<std::string> storedToken() { return store_.loadData(kTokenAccount); }

  // Diagnostic lines that begin with "cloudflare".
  std::vector<std::string> cloudflareLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : service_->lines()) {
      // With position 0, rfind can match only at the start of the line, which makes this a prefix
      // test.
      if (line.rfind("cloudflare", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // No diagnostic line, no reply and nothing else on standard error holds `secret`.
  void expectNowhere(const std::string& secret) {
    SCOPED_TRACE(secret);
    for (const std::string& line : service_->lines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    std::lock_guard lock(repliesMutex_);
    for (const std::string& reply : replies_) {
      EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
    }
  }

  testing::FakeCloudflareApi api_;
  // Guards replies_, since control() may append from several threads.
  std::mutex repliesMutex_;
  std::vector<std::string> replies_;
};

// The service has to refuse these commands by itself: the fake API logs every request it gets, and
// that log must still be empty after all the cases.
TEST_F(CloudflareServiceTest, WithoutATokenNothingIsAskedOfCloudflare) {
  start();
  struct Case {
    const char* name;
    Json request;
    std::string reply;
  };
  const Case kCases[] = {
      {"status", {{"cmd", "cf-status"}}, status("not connected")},
      {"verify", {{"cmd", "cf-verify"}}, failure(kConnectFirst)},
      {"zones", {{"cmd", "cf-zones"}}, failure(kConnectFirst)},
      // The missing token is reported before the missing fields.
      {"name-check without fields", {{"cmd", "name-check"}}, failure(kConnectFirst)},
      {"name-check",
       {{"cmd", "name-check"}, {"zone", "example.com"}, {"hostname", "a.example.com"}},
       failure(kConnectFirst)},
      {"connect without a token", {{"cmd", "cf-connect"}}, failure(kTokenRequired)},
      {"connect with an empty token",
       {{"cmd", "cf-connect"}, {"token", ""}},
       failure(kTokenRequired)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control(c.request), c.reply);
  }
  EXPECT_EQ(api_.requestLines(), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(stop());
  // A connect without a token leaves no diagnostic line, unlike one whose token Cloudflare
  // refuses, which the next test finds logged.
  EXPECT_EQ(cloudflareLines(), std::vector<std::string>{});
  EXPECT_EQ(storedToken(), std::nullopt);
}

// Takes one service through refusing, storing, replacing, revoking and disconnecting. The steps
// build on each other, and the diagnostic lines expected at the end follow their order.
TEST_F(CloudflareServiceTest, OnlyAVerifiedTokenIsStoredAndNoTokenEverShows) {
  // kRefusedToken is deliberately not accepted, so verifying it gets the API's "Invalid API Token"
  // error.
  api_.acceptToken(kGoodToken);
  api_.acceptToken(kSecondToken);
  start();

  // A refused candidate with nothing stored: nothing stored afterwards either.
  EXPECT_EQ(control({{"cmd", "cf-connect"}, {"token", kRefusedToken}}), failure(kInvalidToken));
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_EQ(control({{"cmd", "cf-status"}}), status("not connected"));

  EXPECT_EQ(control({{"cmd", "cf-connect"}, {"token", kGoodToken}}), kOk);
  EXPECT_EQ(storedToken(), kGoodToken);
  EXPECT_EQ(control({{"cmd", "cf-status"}}), status("connected"));
  // The fake API logs a request on arrival, so the verification is already in the list when
  // control() returns.
  const auto verify = api_.requests().back();
  EXPECT_EQ(verify.method + " " + verify.path, "GET /user/tokens/verify");
  EXPECT_EQ(verify.authorization, std::string("Bearer ") + kGoodToken);
  EXPECT_EQ(verify.contentType, "application/json");
  EXPECT_FALSE(verify.hadBody);

  // A refused candidate is what is tested, and the stored token stays.
  EXPECT_EQ(control({{"cmd", "cf-connect"}, {"token", kRefusedToken}}), failure(kInvalidToken));
  EXPECT_EQ(api_.requests().back().authorization, std::string("Bearer ") + kRefusedToken);
  EXPECT_EQ(storedToken(), kGoodToken);

  EXPECT_EQ(control({{"cmd", "cf-verify"}}), kOk);
  EXPECT_EQ(api_.requests().back().authorization, std::string("Bearer ") + kGoodToken);

  // A second good token replaces the first; once Cloudflare stops accepting it, cf-verify
  // says so without a diagnostic line.
  EXPECT_EQ(control({{"cmd", "cf-connect"}, {"token", kSecondToken}}), kOk);
  EXPECT_EQ(storedToken(), kSecondToken);
  // Changes only the fake API. The token is still in the store, so cf-verify does ask Cloudflare
  // and reports its refusal, not that a connection is needed first.
  api_.revokeToken(kSecondToken);
  EXPECT_EQ(control({{"cmd", "cf-verify"}}), failure(kInvalidToken));

  // The stored token is revoked by now, and disconnecting must work all the same.
  EXPECT_EQ(control({{"cmd", "cf-disconnect"}}), kOk);
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_EQ(control({{"cmd", "cf-status"}}), status("not connected"));
  EXPECT_EQ(control({{"cmd", "cf-verify"}}), failure(kConnectFirst));
  // Disconnecting with nothing stored is no error; the difference shows only in the diagnostic
  // line, which ends in false instead of true.
  EXPECT_EQ(control({{"cmd", "cf-disconnect"}}), kOk);

  ASSERT_NO_FATAL_FAILURE(stop());
  // Two refused connects, two stored tokens and two disconnects make six lines; the failed
  // cf-verify adds none.
  const std::string failed = std::string("cloudflare connect failed: ") + kInvalidToken;
  EXPECT_EQ(cloudflareLines(),
            (std::vector<std::string>{failed, "cloudflare token stored", failed,
                                      "cloudflare token stored", "cloudflare token removed: true",
                                      "cloudflare token removed: false"}));
  for (const char* token : {kGoodToken, kSecondToken, kRefusedToken}) {
    expectNowhere(token);
    EXPECT_EQ(service_->standardError().find(token), std::string::npos) << token;
  }
}

TEST_F(CloudflareServiceTest, ZonesAreTheFirstPageSortedAndFailuresAreReplies) {
  // Seeding the store before start() avoids a cf-connect, whose verification would otherwise
  // appear in the request log counted at the end.
  store_.saveData(kTokenAccount, kGoodToken);
  api_.acceptToken(kGoodToken);
  start();
  EXPECT_EQ(control({{"cmd", "cf-zones"}}), "{\"ok\":true,\"items\":[]}\n");

  // Added out of order and over two accounts. The fake API lists zones in the order they were
  // added, so the sorting seen in the reply is the service's work.
  api_.addZone("mango.dev", "z-mango", "acct-1");
  api_.addZone("apple.io", "z-apple", "acct-1");
  api_.addZone("zeta.net", "z-zeta", "acct-2");
  // Both "id" and "label" carry the zone's name; Cloudflare's own id, such as z-mango, does not
  // appear.
  EXPECT_EQ(control({{"cmd", "cf-zones"}}),
            "{\"ok\":true,\"items\":["
            "{\"id\":\"apple.io\",\"label\":\"apple.io\",\"dest\":\"\"},"
            "{\"id\":\"mango.dev\",\"label\":\"mango.dev\",\"dest\":\"\"},"
            "{\"id\":\"zeta.net\",\"label\":\"zeta.net\",\"dest\":\"\"}]}\n");

  struct Case {
    const char* name;
    Fault fault;
    std::string reply;
  };
  // The expected replies show that the numeric error codes are dropped and that several messages
  // are joined with "; ".
  const Case kCases[] = {
      {"html page", Fault::html(502),
       failure("Cloudflare answered with something unreadable (status 502)")},
      {"two errors", Fault::refuse({{9109, "Unauthorized"}, {10000, "Authentication error"}}, 403),
       failure("Cloudflare refused: Unauthorized; Authentication error")},
  };
  const std::size_t linesBefore = service_->lines().size();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fault has no prefix, so the next request of any kind uses it up. Each case sends one
    // request, which leaves no fault over for the next case.
    api_.failNext(c.fault);
    EXPECT_EQ(control({{"cmd", "cf-zones"}}), c.reply);
  }
  ASSERT_NO_FATAL_FAILURE(stop());
  // Two failures and the stop add one line between them, so the failures cannot each have written
  // their own.
  EXPECT_EQ(service_->lines().size(), linesBefore + 1) << service_->standardError();
  const std::vector<std::string> lines = api_.requestLines();
  // One request for each of the four cf-zones commands: the empty list, the three zones and the
  // two faults. No further page is asked for.
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /zones?per_page=50"), 4);
}

TEST_F(CloudflareServiceTest, NameCheckTestsTheFieldsThenAsksForTheZoneAndItsRecords) {
  store_.saveData(kTokenAccount, kGoodToken);
  api_.acceptToken(kGoodToken);
  api_.addZone("example.com", "z-ex", "acct-1");
  // A TXT record, because the lookup filters by name and not by type: a record of another kind
  // also makes the name unavailable.
  api_.addRecord("z-ex", "TXT", "taken.example.com", "\"v=spf1 -all\"");
  start();

  const std::string zoneLookup = "GET /zones?name=example.com";
  struct Case {
    const char* name;
    std::optional<std::string> zone, hostname;
    std::optional<Fault> fault;
    std::string reply;
    std::vector<std::string> requests;
  };
  // The first six cases expect no request at all, as bad fields are refused before Cloudflare is
  // asked. Two of them fix that letter case matters, in the hostname and in the zone. The later
  // cases expect the zone lookup first and, if the zone is found, the record lookup by its id.
  const Case kCases[] = {
      {"no zone", std::nullopt, "a.example.com", {}, failure(kNameRequired), {}},
      {"no hostname", "example.com", std::nullopt, {}, failure(kNameRequired), {}},
      {"two levels below", "example.com", "a.b.example.com", {}, failure(kNameRequired), {}},
      {"a capital letter", "example.com", "Free.example.com", {}, failure(kNameRequired), {}},
      {"the zone itself", "example.com", "example.com", {}, failure(kNameRequired), {}},
      {"zone in other case", "Example.com", "free.example.com", {}, failure(kNameRequired), {}},
      {"free",
       "example.com",
       "free.example.com",
       {},
       "{\"ok\":true,\"available\":true}\n",
       {zoneLookup, "GET /zones/z-ex/dns_records?name=free.example.com"}},
      {"a record of another type",
       "example.com",
       "taken.example.com",
       {},
       "{\"ok\":true,\"available\":false}\n",
       {zoneLookup, "GET /zones/z-ex/dns_records?name=taken.example.com"}},
      {"unknown zone",
       "other.org",
       "x.other.org",
       {},
       failure("no zone named other.org in this Cloudflare account"),
       {"GET /zones?name=other.org"}},
      {"record lookup refused",
       "example.com",
       "free.example.com",
       Fault::refuse({{7003, "Could not route"}}, 404).on("GET /zones/"),
       failure("Cloudflare refused: Could not route"),
       {zoneLookup, "GET /zones/z-ex/dns_records?name=free.example.com"}},
  };
  const std::size_t linesBefore = service_->lines().size();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empties the log so that each case is compared with its own requests only.
    api_.clearRequests();
    // The prefix "GET /zones/" with its slash does not match the zone lookup "GET
    // /zones?name=...", so the fault passes that request by and hits the record lookup after it.
    if (c.fault) api_.failNext(*c.fault);
    Json request{{"cmd", "name-check"}};
    // An absent value leaves the key out of the request altogether, which is not the same as
    // sending an empty string.
    if (c.zone) request["zone"] = *c.zone;
    if (c.hostname) request["hostname"] = *c.hostname;
    EXPECT_EQ(control(request), c.reply);
    EXPECT_EQ(api_.requestLines(), c.requests);
  }
  ASSERT_NO_FATAL_FAILURE(stop());
  // Eight of the ten cases end in a failure reply, yet together with the stop they may add only
  // one diagnostic line.
  EXPECT_EQ(service_->lines().size(), linesBefore + 1) << service_->standardError();
}

TEST_F(CloudflareServiceTest, ACloudflareThatDoesNotAnswerHoldsUpOnlyItsOwnRequests) {
  store_.saveData(kTokenAccount, kGoodToken);
  api_.acceptToken(kGoodToken);
  start();
  constexpr int kHanging = 4;
  // Has to outlast all the quick checks made below while the verifications hang; otherwise the
  // test that none has been answered yet would fail.
  constexpr auto kLate = 4s;
  // A fault is used up by one request, so each hanging verification needs its own. The prefix
  // keeps them from delaying anything else.
  for (int i = 0; i < kHanging; ++i) {
    api_.failNext(Fault::late(kLate).on("GET /user/tokens/verify"));
  }

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> verifies;
  for (int i = 0; i < kHanging; ++i) {
    // std::launch::async forces a thread for each call. A deferred call would not start until
    // get(), and the requests awaited below would never arrive.
    verifies.push_back(std::async(std::launch::async, [this] {
      return control({{"cmd", "cf-verify"}}, 20s);
    }));
  }
  // Requests are logged before their delay, so a count of four means that all are pending
  // together. Sent one after another they would arrive at about 0, 4, 8 and 12 seconds, past the 5
  // second limit.
  ASSERT_TRUE(api_.waitForRequests(kHanging, 5s));

  // All the verifications hang at Cloudflare at once; the guard and other control requests
  // are answered promptly meanwhile.
  for (int i = 0; i < 10; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(guard(1s), k401) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << i;
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(control({{"cmd", "cf-status"}}, 1s), status("connected"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  for (auto& verify : verifies) {
    // A zero wait only polls. That no verification has finished shows that the checks above really
    // ran while all four were hanging.
    EXPECT_EQ(verify.wait_for(0s), std::future_status::timeout) << "answered before Cloudflare";
  }

  // The late answers are ordinary ones, so each verification still succeeds in the end.
  for (auto& verify : verifies) EXPECT_EQ(verify.get(), kOk);
  // Confirms that the scripted delay took effect; without it the prompt answers above would prove
  // nothing.
  EXPECT_GE(std::chrono::steady_clock::now() - began, kLate);
}

}  // namespace
}  // namespace mwk::e2e
