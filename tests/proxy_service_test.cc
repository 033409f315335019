// The proxies of the examples in front of the guard, end to end: each of nginx, Caddy and
// HAProxy, run from its template inside a temporary directory (as root, with workers of their
// own user in the group the guard socket is shared with), asking the real service (or a
// recording stand-in for the guard socket) and forwarding to recording loopback destinations.
// Every proxy keeps the same promises; where one cannot keep a promise the way nginx does, its
// ProxyKind says so and these tests show what it does instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guard/guard_exchange.h"
#include "store/entry.h"
#include "testing/temp_dir.h"
#include "tests/proxy_harness.h"
#include "tests/service_fixture.h"

namespace mwk::e2e {
namespace {

using Json = nlohmann::json;
using testing::TempDir;

// Every file the proxy needs is there (else the test fails, naming it).
void expectInstalled(const ProxyKind& kind) {
  for (const std::string& file : kind.required) {
    ASSERT_EQ(access(file.c_str(), R_OK), 0)
        << file << " is required for the " << kind.name << " tests (scripts/install-deps --dev)";
  }
}

std::string proxyName(const ::testing::TestParamInfo<const ProxyKind*>& info) {
  return info.param->name;
}

// The real service on its two sockets, a destination on 127.0.0.1, and the proxy in front.
class ProxyServiceTest : public ServiceFixture,
                         public ::testing::WithParamInterface<const ProxyKind*> {
 protected:
  ProxyServiceTest() {
    guardPath_ = sharedGuardDirectory(dir_.path()) + "/guard.sock";
    if (runAsRoot()) options_ = {"--guard-group", kGuardGroup};
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(expectInstalled(kind()));
    ASSERT_EQ(mkdir(dir_.file("proxy").c_str(), 0700), 0);
  }

  const ProxyKind& kind() const { return *GetParam(); }

  void start() {
    ASSERT_NO_FATAL_FAILURE(ServiceFixture::start());
    proxy_ = std::make_unique<ProxyProcess>(kind(), dir_.file("proxy"), guardPath_);
    ASSERT_TRUE(proxy_->start());
  }

  Json control(const Json& request) {
    const std::string reply = ask(controlPath_, request.dump() + "\n").value_or("");
    Json parsed = Json::parse(reply, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.value("ok", false)) << request.dump() << reply;
    return parsed;
  }

  // Adds a connection; its stand-in key (and id in `id` when given).
  std::string add(const std::string& real, const std::string& dest, std::string* id = nullptr) {
    const Json reply =
        control({{"cmd", "add"}, {"label", "via a proxy"}, {"real", real}, {"dest", dest}});
    if (id) *id = reply.value("id", "");
    return reply.value("standIn", "");
  }

  // The outcomes of the activity view, oldest first, once it holds `count` events.
  std::vector<std::string> outcomes(std::size_t count) {
    std::vector<std::string> found;
    for (int i = 0; i < 500; ++i) {
      found.clear();
      const Json reply = control({{"cmd", "activity"}});
      for (const auto& event : reply.value("events", Json::array())) {
        found.insert(found.begin(), event.value("outcome", ""));
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return found;
  }

  Message get(const std::vector<std::string>& headers) {
    return fetch(proxy_->port(), "GET", "/v1/items", headers);
  }

  RecordingDestination destination_{false};
  std::unique_ptr<ProxyProcess> proxy_;  // Stopped before the service.
};

TEST_P(ProxyServiceTest, TheClientSeesTheGuardsRefusalsAndNothingIsForwarded) {
  // A stored connection whose destination is not on this host: the guard refuses it.
  const std::string refusedKey = "mwk_refused1ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  store_.saveData("refused1", store::encodeEntry(
                                  store::Entry{"elsewhere", refusedKey, "bearer", "real-elsewhere",
                                               "http://192.168.1.2:80", std::nullopt}));
  start();
  const std::string dest = "http://127.0.0.1:" + std::to_string(destination_.port());
  const std::string good = add("real-credential", dest);
  std::string pausedId;
  const std::string paused = add("real-paused", dest, &pausedId);
  control({{"cmd", "pause"}, {"id", pausedId}});

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  };
  const Case kCases[] = {
      {"no key", {}, 401},
      {"not a key", {"Authorization: Bearer " + good.substr(0, 43)}, 401},
      {"wrong key", {"Authorization: Bearer " + good.substr(0, 43) + "!"}, 401},
      {"paused", {"Authorization: Bearer " + paused}, 503},
      {"refused", {"Authorization: Bearer " + refusedKey}, 502},
      {"two keys",
       {"Authorization: Bearer " + good, "Authorization: Bearer " + good},
       kind().twoAuthorizations},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(get(c.headers)), c.status);
  }
  std::vector<std::string> expected = {"no-key", "no-key", "wrong-key", "paused", "refused"};
  if (kind().guardAskedAboutTwo) expected.push_back("no-key");
  EXPECT_EQ(outcomes(expected.size()), expected);
  EXPECT_TRUE(destination_.received().empty());

  // A guard that cannot be reached: 502, and still nothing forwarded.
  service_->signal(SIGTERM);
  ASSERT_EQ(service_->wait(), 0);
  EXPECT_EQ(status(get({"Authorization: Bearer " + good})), 502);
  EXPECT_TRUE(destination_.received().empty());
}

TEST_P(ProxyServiceTest, ANarrowedKeysAnswersReachTheClient) {
  start();
  const std::string dest = "http://127.0.0.1:" + std::to_string(destination_.port());
  std::string id;
  const std::string key = add("real-credential", dest, &id);
  control({{"cmd", "edit"},
           {"id", id},
           {"methods", {"GET"}},
           {"paths", {"/v1"}},
           {"rateLimit", {{"requests", 2}, {"seconds", 3600}}}});
  const std::string authorization = "Authorization: Bearer " + key;

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::string> forged;
    int status;
  };
  const Case kCases[] = {
      {"method outside", "POST", "/v1/items", {}, 403},
      {"path outside", "GET", "/admin", {}, 403},
      {"prefix without a boundary", "GET", "/v1x", {}, 403},
      {"encoded dot segments", "GET", "/v1/%2e%2e/admin", {}, 403},
      {"encoded slash", "GET", "/v1%2F..%2Fadmin", {}, 403},
      {"forged method and path",
       "DELETE",
       "/admin",
       {"X-Forwarded-Method: GET", "X-Forwarded-Uri: /v1/items", "X-Original-Method: GET",
        "X-Original-URI: /v1/items"},
       403},
      {"in scope", "GET", "/v1/items?page=2", {}, 200},
      {"in scope again", "GET", "/v1", {}, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = c.forged;
    headers.push_back(authorization);
    EXPECT_EQ(status(fetch(proxy_->port(), c.method, c.target, headers)), c.status);
  }
  EXPECT_EQ(destination_.received().size(), 2u);

  // Over the rate: 429 with the guard's Retry-After, nothing forwarded.
  const Message limited = fetch(proxy_->port(), "GET", "/v1/items", {authorization});
  EXPECT_EQ(status(limited), 429);
  const std::vector<std::string> retryAfter = limited.values("retry-after");
  ASSERT_EQ(retryAfter.size(), 1u) << limited.raw;
  EXPECT_GE(std::stoi(retryAfter[0]), 1700);
  EXPECT_LE(std::stoi(retryAfter[0]), 1800);

  // Expired: 401.
  control({{"cmd", "edit"}, {"id", id}, {"expiresAt", 1}, {"rateLimit", {{"requests", 0}}}});
  EXPECT_EQ(status(fetch(proxy_->port(), "GET", "/v1/items", {authorization})), 401);
  EXPECT_EQ(destination_.received().size(), 2u);
  const std::vector<std::string> expected = {
      "out-of-scope", "out-of-scope", "out-of-scope", "out-of-scope", "out-of-scope",
      "out-of-scope", "passed",       "passed",       "rate-limited", "expired"};
  EXPECT_EQ(outcomes(expected.size()), expected);
}

TEST_P(ProxyServiceTest, APassCarriesTheRealCredentialAndTheBodyButNoStandInKey) {
  start();
  std::string id;
  const std::string key =
      add("real-credential-42", "http://127.0.0.1:" + std::to_string(destination_.port()), &id);
  const std::string body = binaryBody();
  const Message response =
      fetch(proxy_->port(), "POST", "/v1/upload?x=1",
            {"Authorization: Bearer " + key, "X-Mwk-Authorization: Bearer forged",
             "X-Mwk-Dest: 127.0.0.1:1", "X-Mwk-Other: 1", "x-mwk-lower: 2", "X-MWK-UPPER: 3",
             "Cookie: session=abc", "CF-IPCountry: DE", "Content-Type: application/octet-stream"},
            body);
  EXPECT_EQ(status(response), 200);
  EXPECT_EQ(response.body, "from the destination");

  const auto received = destination_.received();
  ASSERT_EQ(received.size(), 1u);
  const Message& request = received[0];
  EXPECT_EQ(request.firstLine, "POST /v1/upload?x=1 HTTP/1.1");
  EXPECT_EQ(request.values("authorization"), std::vector<std::string>{"Bearer real-credential-42"});
  EXPECT_FALSE(anyMwkHeader(request)) << request.raw.substr(0, request.raw.find("\r\n\r\n"));
  EXPECT_EQ(request.values("cookie"), std::vector<std::string>{"session=abc"});
  EXPECT_EQ(request.body.size(), body.size());
  EXPECT_TRUE(request.body == body) << "the body arrived changed";
  // The stand-in key appears nowhere in what the destination got, not even its secret part.
  EXPECT_EQ(request.raw.find(key.substr(12)), std::string::npos);
  EXPECT_EQ(request.raw.find("forged"), std::string::npos);

  const Json events = control({{"cmd", "activity"}}).value("events", Json::array());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].value("outcome", ""), "passed");
  EXPECT_EQ(events[0].value("id", ""), id);
  EXPECT_EQ(events[0].value("country", ""), "DE");
  // The request as the proxy reported it, without the query.
  EXPECT_EQ(events[0].value("method", ""), "POST");
  EXPECT_EQ(events[0].value("path", ""), "/v1/upload");
}

TEST_P(ProxyServiceTest, EachSchemeReachesTheDestinationAsItsAuthorizationValue) {
  start();
  const std::string dest = "http://127.0.0.1:" + std::to_string(destination_.port());
  struct Case {
    const char* name;
    std::optional<std::string> scheme;
    std::string real;
    std::string authorization;  // What the destination gets.
  };
  const Case kCases[] = {
      {"no scheme", std::nullopt, "tok-1", "Bearer tok-1"},
      {"bearer", "bearer", "tok-2", "Bearer tok-2"},
      {"basic", "basic", "user:pa ss:w\xc3\xb6rd", "Basic dXNlcjpwYSBzczp3w7ZyZA=="},
      {"raw", "raw", "token abc", "token abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json request = {{"cmd", "add"}, {"label", c.name}, {"real", c.real}, {"dest", dest}};
    if (c.scheme) request["scheme"] = *c.scheme;
    const std::string key = control(request).value("standIn", "");
    const std::size_t before = destination_.received().size();
    EXPECT_EQ(status(get({"Authorization: Bearer " + key})), 200);
    const auto received = destination_.received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().values("authorization"), std::vector<std::string>{c.authorization});
  }
}

TEST_P(ProxyServiceTest, LocalhostOnIpv6OnlyAndADestinations502) {
  start();
  RecordingDestination ipv6(true);
  std::string id;
  const std::string key = add("real-v6", "http://localhost:" + std::to_string(ipv6.port()), &id);
  const std::string body = binaryBody();
  const Message response =
      fetch(proxy_->port(), "POST", "/v6", {"Authorization: Bearer " + key}, body);
  auto received = ipv6.received();
  if (kind().localhostOnIpv6) {
    EXPECT_EQ(status(response), 200);
    EXPECT_EQ(response.body, "from the destination");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].values("authorization"), std::vector<std::string>{"Bearer real-v6"});
    EXPECT_TRUE(received[0].body == body) << "the body arrived changed";
  } else {
    // Only 127.0.0.1 is tried: nothing listens there, so 502.
    EXPECT_EQ(status(response), 502);
    EXPECT_TRUE(received.empty());
  }

  // localhost on 127.0.0.1 is tried first, and its own 502 reaches the client unchanged:
  // no second try on ::1.
  destination_.answer(502, "the destination's own 502");
  control({{"cmd", "edit"},
           {"id", id},
           {"dest", "http://localhost:" + std::to_string(destination_.port())}});
  const Message own = fetch(proxy_->port(), "GET", "/v4", {"Authorization: Bearer " + key});
  EXPECT_EQ(status(own), 502);
  EXPECT_EQ(own.body, "the destination's own 502");
  EXPECT_EQ(destination_.received().size(), 1u);
  EXPECT_EQ(ipv6.received().size(), received.size());
  EXPECT_EQ(outcomes(2), (std::vector<std::string>{"passed", "passed"}));
}

// The proxy asking a recording stand-in for the guard socket, to see what the guard is sent
// and what the proxy makes of answers the real guard would never give.
class ProxyGuardExchangeTest : public ::testing::TestWithParam<const ProxyKind*> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(expectInstalled(*GetParam()));
    ASSERT_EQ(mkdir(dir_.file("proxy").c_str(), 0700), 0);
    ASSERT_TRUE(proxy_.start());
  }

  TempDir dir_;
  const std::string guardPath_ = sharedGuardDirectory(dir_.path()) + "/guard.sock";
  RecordingGuard guard_{guardPath_};
  RecordingDestination destination_{false};
  RecordingDestination ipv6_{true};
  ProxyProcess proxy_{*GetParam(), dir_.file("proxy"), guardPath_};
};

TEST_P(ProxyGuardExchangeTest, TheGuardGetsTheHeadersItReadsButNoBodyOrCookie) {
  const ProxyKind& kind = *GetParam();
  // The client forges the names that carry the method and path to the guard.
  EXPECT_EQ(status(fetch(
                proxy_.port(), "POST", "/private/%2e%2e/path?q=1",
                {"Authorization: Bearer mwk_sample", "Cookie: session=abc", "CF-IPCountry: DE",
                 "X-Other: 1", "X-Mwk-Dest: 127.0.0.1:1", "X-Forwarded-Method: GET",
                 "X-Forwarded-Uri: /public", "X-Original-Method: GET", "X-Original-URI: /public"},
                "body bytes")),
            401);
  auto exchanges = guard_.exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const Message asked = parseMessage(exchanges[0]);
  EXPECT_EQ(asked.firstLine, kind.guardRequestLine);
  EXPECT_EQ(asked.values("authorization"), std::vector<std::string>{"Bearer mwk_sample"});
  EXPECT_EQ(asked.values("cf-ipcountry"), std::vector<std::string>{"DE"});
  EXPECT_EQ(asked.body, "");  // Nothing follows the head.
  for (const char* kept : {"session", "body bytes", "127.0.0.1:1"}) {
    EXPECT_EQ(exchanges[0].find(kept), std::string::npos) << kept << " reached the guard";
  }
  // What the guard takes for the method and target is the request's own, as it was sent.
  const guard::GuardHead head = guard::parseGuardHead(exchanges[0]);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/private/%2e%2e/path?q=1");
  if (kind.guardGetsOnlyItsHeaders) {
    EXPECT_EQ(asked.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"authorization", "Bearer mwk_sample"},
                                 {"cf-ipcountry", "DE"},
                                 {"x-original-method", "POST"},
                                 {"x-original-uri", "/private/%2e%2e/path?q=1"}}));
  } else {
    // Caddy: the client's other headers come along (Caddy 2.6 cannot leave them out).
    EXPECT_EQ(asked.values("x-other"), std::vector<std::string>{"1"});
  }

  // Two Authorization headers never reach the guard as one value: the proxy refuses the
  // request itself, or the guard sees both (and refuses it).
  EXPECT_EQ(status(fetch(proxy_.port(), "GET", "/",
                         {"Authorization: Bearer one", "Authorization: Bearer two"})),
            kind.twoAuthorizations);
  EXPECT_EQ(status(fetch(proxy_.port(), "GET", "/", {"Authorization: Bearer three"})), 401);
  const std::size_t count = kind.guardAskedAboutTwo ? 3 : 2;
  exchanges = guard_.exchanges(count);
  ASSERT_EQ(exchanges.size(), count);
  if (kind.guardAskedAboutTwo) {
    EXPECT_EQ(parseMessage(exchanges[1]).values("authorization"),
              (std::vector<std::string>{"Bearer one", "Bearer two"}));
  }
  EXPECT_EQ(parseMessage(exchanges.back()).values("authorization"),
            std::vector<std::string>{"Bearer three"});
}

TEST_P(ProxyGuardExchangeTest, OnlyAPassWithALoopbackDestinationIsDialled) {
  const std::string port = std::to_string(destination_.port());
  const std::string port6 = std::to_string(ipv6_.port());
  const std::string credential = "X-Mwk-Authorization: Bearer the-real-one\r\n";
  const int localhostOnIpv6 = GetParam()->localhostOnIpv6 ? 200 : 502;
  constexpr int kEither = -1;
  struct Case {
    std::string answer;  // Status line and headers of the guard's response, before the end.
    int status;          // Or kEither.
    int dialled;         // 4: the 127.0.0.1 destination; 6: the ::1 one; 0: none; or kEither.
  };
  const Case kCases[] = {
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:" + port + "\r\n", 200, 4},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: localhost:" + port + "\r\n", 200, 4},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: localhost:" + port6 + "\r\n",
       localhostOnIpv6, localhostOnIpv6 == 200 ? 6 : 0},
      // The guard's refusals keep their status.
      {"HTTP/1.1 401 Unauthorized\r\n", 401, 0},
      {"HTTP/1.1 403 Forbidden\r\n", 403, 0},
      {"HTTP/1.1 429 Too Many Requests\r\n", 429, 0},
      {"HTTP/1.1 502 Bad Gateway\r\n", 502, 0},
      {"HTTP/1.1 503 Service Unavailable\r\n", 503, 0},
      // Anything else is 502, and nothing is dialled.
      {"HTTP/1.1 500 Internal Server Error\r\n", 502, 0},
      {"HTTP/1.1 404 Not Found\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:" + port + "\r\n", 502,
       0},
      {"HTTP/1.1 204 No Content\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:" + port + "\r\n", 502,
       0},
      {"HTTP/1.1 200 OK\r\n" + credential, 502, 0},
      // A pass without a credential: nginx forwards it with no Authorization at all, Caddy
      // and HAProxy refuse it (502). Either way the stand-in key stays behind (see below).
      {"HTTP/1.1 200 OK\r\nX-Mwk-Dest: 127.0.0.1:" + port + "\r\n", kEither, kEither},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:0" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: localhost:0" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:" + port + "/x\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: user@127.0.0.1:" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: LOCALHOST:" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: [::1]:" + port6 + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:0\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:65536\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.2:" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 10.0.0.1:80\r\n", 502, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    guard_.answer(c.answer + kGuardEnd);
    const std::size_t before4 = destination_.received().size();
    const std::size_t before6 = ipv6_.received().size();
    const int answered = status(fetch(proxy_.port(), "GET", "/x", {"Authorization: Bearer k"}));
    if (c.status != kEither) {
      EXPECT_EQ(answered, c.status);
    }
    if (c.dialled != kEither) {
      EXPECT_EQ(destination_.received().size(), before4 + (c.dialled == 4 ? 1 : 0));
      EXPECT_EQ(ipv6_.received().size(), before6 + (c.dialled == 6 ? 1 : 0));
    }
  }
  // Whatever was forwarded carries the guard's credential or none, never the client's key.
  for (const auto& request : destination_.received()) {
    const auto values = request.values("authorization");
    EXPECT_TRUE(values.empty() || values == std::vector<std::string>{"Bearer the-real-one"})
        << request.raw;
  }
  EXPECT_GE(destination_.received().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyServiceTest,
                         ::testing::Values(&nginxProxy(), &nginxSnippetsProxy(), &caddyProxy(),
                                           &haproxyProxy()),
                         proxyName);
INSTANTIATE_TEST_SUITE_P(Proxies, ProxyGuardExchangeTest,
                         ::testing::Values(&nginxProxy(), &nginxSnippetsProxy(), &caddyProxy(),
                                           &haproxyProxy()),
                         proxyName);

}  // namespace
}  // namespace mwk::e2e
