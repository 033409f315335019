/*
 * Checks the client in two layers. The first two tests need no transport: they give envelopes to
 * unwrap and override values to cloudflareApiBase. The others send requests through the fixture's
 * transport_ and read what api_ recorded, so they can assert both the outcome and whether anything
 * arrived. The record grows within a test, so a test that looks at a request by index either sends
 * just one or clears the record first.
 */
#include "cloudflare/cloudflare_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/https_transport.h"
#include "testing/cloudflare_account.h"
#include "testing/fake_cloudflare_api.h"

namespace mwk::cloudflare {
namespace {

using Fault = testing::FakeCloudflareApi::Fault;
using nlohmann::json;
using std::chrono::milliseconds;

// The 35 is kCallCeiling in seconds. call() prints that figure whatever ceiling its client was
// given, so the test with a 300 ms ceiling expects this same text.
constexpr char kTimeoutText[] = "could not reach Cloudflare: no answer in 35 seconds";

// The text of the CloudflareError that `run` throws, or "<no error>".
std::string errorOf(const std::function<void()>& run) {
  // Only CloudflareError is caught; an exception of another type escapes and fails the test
  // instead of passing for a refusal.
  try {
    run();
  } catch (const CloudflareError& error) {
    return error.description();
  }
  return "<no error>";
}

TEST(CloudflareClientTest, UnwrapTurnsEnvelopeIntoResultOrError) {
  struct Case {
    const char* name;
    std::string data;
    int status;
    const char* result;  // JSON text of the result; null when the envelope is an error.
    const char* error;
  };
  // Only a boolean true counts as success. Otherwise an object is a refusal, and text that does
  // not parse or is not an object is unreadable, the one outcome that shows the status. An errors
  // list of objects replaces "no reason given" even when it is empty, so [] leaves nothing after
  // the colon, while a single non-object element discards the whole list. The separator waits for
  // a first text message: 7, none, "only" gives "only", but "" followed by "b" gives "; b".
  const Case kCases[] = {
      {"success with result", R"({"success":true,"result":{"id":"z1"}})", 200, R"({"id":"z1"})",
       nullptr},
      {"success without result", R"({"success":true,"errors":[]})", 200, "null", nullptr},
      {"result null", R"({"success":true,"result":null})", 200, "null", nullptr},
      {"result of any type", R"({"success":true,"result":"x"})", 200, R"("x")", nullptr},
      {"status never decides success", R"({"success":true,"result":[1]})", 500, "[1]", nullptr},
      {"two messages", R"({"success":false,"errors":[{"code":1,"message":"a"},{"message":"b"}]})",
       403, nullptr, "Cloudflare refused: a; b"},
      {"non-text messages skipped",
       R"({"success":false,"errors":[{"message":7},{"code":2},{"message":"only"}]})", 400, nullptr,
       "Cloudflare refused: only"},
      {"empty message still joined",
       R"({"success":false,"errors":[{"message":""},{"message":"b"}]})", 400, nullptr,
       "Cloudflare refused: ; b"},
      {"empty errors list", R"({"success":false,"errors":[]})", 400, nullptr,
       "Cloudflare refused: "},
      {"no element has a message", R"({"success":false,"errors":[{"code":9}]})", 400, nullptr,
       "Cloudflare refused: "},
      {"no errors member", R"({"success":false})", 200, nullptr,
       "Cloudflare refused: no reason given"},
      {"errors not all objects", R"({"success":false,"errors":[{"message":"a"},"b"]})", 400,
       nullptr, "Cloudflare refused: no reason given"},
      {"errors an object", R"({"success":false,"errors":{"message":"a"}})", 400, nullptr,
       "Cloudflare refused: no reason given"},
      {"success missing", R"({"result":1,"errors":[{"message":"m"}]})", 200, nullptr,
       "Cloudflare refused: m"},
      {"success true as text", R"({"success":"true","result":1})", 200, nullptr,
       "Cloudflare refused: no reason given"},
      {"success as number", R"({"success":1,"result":1})", 200, nullptr,
       "Cloudflare refused: no reason given"},
      {"html 502", "<html><body>502 Bad Gateway</body></html>", 502, nullptr,
       "Cloudflare answered with something unreadable (status 502)"},
      {"empty body 204", "", 204, nullptr,
       "Cloudflare answered with something unreadable (status 204)"},
      {"json list", R"([{"success":true}])", 200, nullptr,
       "Cloudflare answered with something unreadable (status 200)"},
      {"json text", R"("success")", 200, nullptr,
       "Cloudflare answered with something unreadable (status 200)"},
      {"truncated object", R"({"success":true,"result":)", 200, nullptr,
       "Cloudflare answered with something unreadable (status 200)"},
      {"invalid utf-8 in a text", "{\"success\":true,\"result\":\"\xff\"}", 200, nullptr,
       "Cloudflare answered with something unreadable (status 200)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.result) {
      // Both sides are parsed values, so spacing and key order do not matter. The text "null"
      // serves for a missing result and for a null one, which unwrap returns alike.
      EXPECT_EQ(CloudflareClient::unwrap(c.data, c.status), json::parse(c.result));
    } else {
      EXPECT_EQ(errorOf([&] { CloudflareClient::unwrap(c.data, c.status); }), c.error);
    }
  }
}

TEST(CloudflareClientTest, ApiBaseOverrideOnlyForLoopbackAddress) {
  struct Case {
    const char* override;
    const char* expected;
  };
  // A refused override falls back to the API's own base without an error, and an accepted one
  // comes back unchanged, trailing slash or bare colon included. The scheme and host are compared
  // as exact text, which rules out HTTP, localhost and an escaped dot. A port of up to four digits
  // passes, and five digits are compared as text with "65535", so 65535 is accepted and 99999 is
  // not.
  const Case kCases[] = {
      {nullptr, kCloudflareApiBase},
      {"", kCloudflareApiBase},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1:8080/client/v4", "http://127.0.0.1:8080/client/v4"},
      {"http://127.0.0.1:", "http://127.0.0.1:"},
      {"http://127.0.0.1.example.net/", kCloudflareApiBase},
      {"http://127.0.0.10:8080", kCloudflareApiBase},
      {"http://localhost:8080", kCloudflareApiBase},
      {"https://127.0.0.1:8443", kCloudflareApiBase},
      {"HTTP://127.0.0.1:8080", kCloudflareApiBase},
      {" http://127.0.0.1:8080", kCloudflareApiBase},
      {"https://evil.example/client/v4", kCloudflareApiBase},
      // Read as a URL: the host is what follows a user part, and the token must not go there.
      {"http://127.0.0.1:1@127.0.0.2:18112", kCloudflareApiBase},
      {"http://user@127.0.0.1:8080", kCloudflareApiBase},
      {"http://@127.0.0.1:8080", kCloudflareApiBase},
      {"http://127.0.0.1:8080?x=1", kCloudflareApiBase},
      {"http://127.0.0.1:8080/client/v4#top", kCloudflareApiBase},
      {"http://127.0.0.1:99999", kCloudflareApiBase},
      {"http://127.0.0.1:80a", kCloudflareApiBase},
      {"http://127.0.0.1:8080/client v4", kCloudflareApiBase},
      {"http://127.0.0.1%2e/", kCloudflareApiBase},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.override ? c.override : "(unset)");
    // A null pointer becomes an absent override, as for an unset variable, while "" stays a
    // present value that does not parse as an absolute URL. Both end at the default.
    const auto override = c.override ? std::optional<std::string>(c.override) : std::nullopt;
    EXPECT_EQ(cloudflareApiBase(override), c.expected);
  }
}

using CloudflareCallTest = testing::CloudflareAccountTest;

TEST_F(CloudflareCallTest, BaseIsFollowedDirectlyByPath) {
  CloudflareClient given(transport_, kToken, api_.base());
  EXPECT_EQ(given.base(), api_.base());
  // call() joins base and path with nothing between them, so the path must bring its own leading
  // slash and the base must not end in one.
  given.call("GET", "/zones?per_page=50");
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].target, "/client/v4/zones?per_page=50");

  // Without a base, the API's own.
  EXPECT_EQ(CloudflareClient(transport_, kToken).base(), kCloudflareApiBase);
}

TEST_F(CloudflareCallTest, EveryRequestCarriesBothHeadersAndOnlyTheGivenBody) {
  api_.addZone("example.com", "z1", "a1");
  struct Case {
    const char* method;
    const char* path;
    std::optional<json> body;
    const char* sent;  // The body as it arrives; null: no body at all.
  };
  // The GET row with a body expects none to arrive: call() hands the body to the transport
  // whatever the method, so it is dropped further on. The POST body is expected as content, name,
  // proxied, type because nlohmann::json keeps its keys sorted, not in the order written here.
  const Case kCases[] = {
      {"GET", "/zones", std::nullopt, nullptr},
      {"GET", "/zones?per_page=50", json{{"ignored", true}}, nullptr},
      {"POST", "/zones/z1/dns_records",
       json{{"type", "TXT"}, {"name", "n.example.com"}, {"content", "a b"}, {"proxied", false}},
       R"({"content":"a b","name":"n.example.com","proxied":false,"type":"TXT"})"},
      {"PUT", "/accounts/a1/cfd_tunnel/none/configurations", json{{"config", json::object()}},
       R"({"config":{}})"},
      {"DELETE", "/zones/z1/dns_records/none", std::nullopt, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Without this the record would still hold the earlier cases, and both the count of 1 and the
    // index 0 below would be wrong from the second case on.
    api_.clearRequests();
    try {
      client().call(c.method, c.path, c.body);
    } catch (const CloudflareError&) {
      // Refusals of the fake do not matter here; the request as sent does.
    }
    ASSERT_EQ(api_.requests().size(), 1u);
    const auto request = api_.requests()[0];
    EXPECT_EQ(request.method, c.method);
    // The recorded path leaves out the base's /client/v4 but keeps the query, so it can be
    // compared with the path passed to call(); target, used in the test above, holds both.
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(request.contentType, "application/json");
    if (c.sent) {
      EXPECT_EQ(request.body, c.sent);
    } else {
      // The flag is checked beside the text because an empty text alone would not tell a missing
      // body from an empty one.
      EXPECT_FALSE(request.hadBody);
      EXPECT_EQ(request.body, "");
    }
  }
}

TEST_F(CloudflareCallTest, AnswerIsUnwrappedWhateverItsStatus) {
  struct Case {
    const char* name;
    Fault fault;
    const char* error;  // Null: the call returns {"ok":1}.
  };
  // The HTTP status never decides the outcome: a 403 refusal yields its joined messages, and a 500
  // whose envelope reports success yields its result. It appears only in the text for an
  // unreadable answer.
  const Case kCases[] = {
      {"refusal 403",
       Fault::refuse({{9109, "Invalid access token"}, {6003, "Invalid request headers"}}, 403),
       "Cloudflare refused: Invalid access token; Invalid request headers"},
      {"html 502", Fault::html(502), "Cloudflare answered with something unreadable (status 502)"},
      {"empty 204", Fault::empty(204),
       "Cloudflare answered with something unreadable (status 204)"},
      {"json list", Fault::jsonList(200),
       "Cloudflare answered with something unreadable (status 200)"},
      {"success with status 500", Fault::result(json{{"ok", 1}}, 500), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.failNext(c.fault);
    if (c.error) {
      EXPECT_EQ(errorOf([&] { client().call("GET", "/user/tokens/verify"); }), c.error);
    } else {
      EXPECT_EQ(client().call("GET", "/user/tokens/verify"), json({{"ok", 1}}));
    }
  }
}

TEST_F(CloudflareCallTest, AddressThatIsNotAUrlIsNotSent) {
  struct Case {
    std::string base;
    std::string path;
  };
  // Each row spoils the address in one way: a raw space, a bad percent escape, bytes outside
  // ASCII, braces, a bar, a second "#", a port that is not a number, a port above 65535, and a
  // space inside the base.
  const Case kCases[] = {
      {api_.base(), "/zones?name=a b"},
      {api_.base(), "/zones/%zz"},
      {api_.base(), "/zones/\xC3\xA9"},
      {api_.base(), "/zones/{id}"},
      {api_.base(), "/zones|x"},
      {api_.base(), "/zones#a#b"},
      {"http://127.0.0.1:port", "/zones"},
      {"http://127.0.0.1:99999", "/zones"},
      {"http://127.0.0.1:8080/client v4", "/zones"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base + c.path);
    // The constructor takes any base as it is, without cloudflareApiBase, so it is call() that
    // must refuse, by checking base and path as one address before it sends.
    CloudflareClient client(transport_, kToken, c.base, kCallCeiling);
    EXPECT_EQ(errorOf([&] { client.call("GET", c.path); }), "bad address");
  }
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(CloudflareCallTest, BodyThatCannotBeWrittenFailsWithWritersError) {
  // These bytes are not UTF-8. A json value holds them without complaint, and dump() throws only
  // when call() writes the body, which is before the send, so the fake records no request. The
  // type_error is not a CloudflareError, so errorOf would not catch it.
  json body = {{"name", "\xFF\xFE"}};
  EXPECT_THROW(client().call("POST", "/accounts/a1/cfd_tunnel", body), json::type_error);
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(CloudflareCallTest, CeilingEndsExchangeAndLateAnswerChangesNothing) {
  // The answer is held back for 3000 ms against a ceiling of 300 ms. The upper bound of 2500 ms
  // below lies under that delay, so meeting it shows that call() gave up without waiting for the
  // answer.
  api_.failNext(Fault::result(json{{"late", true}}).after(milliseconds(3000)).on("GET /zones"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { client(milliseconds(300)).call("GET", "/zones"); }), kTimeoutText);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(280));  // curl's clock may run a little apart from ours.
  EXPECT_LT(elapsed, milliseconds(2500));

  // The next exchange gets its own answer, not the late one.
  json answer = client(kCallCeiling).call("GET", "/user/tokens/verify");
  // The late answer has no status member and would give the default "" here, so "active" shows
  // that this exchange received its own.
  EXPECT_EQ(answer.value("status", ""), "active");
  // The first request did reach the fake, so the time ran out while waiting for the answer, and
  // the request was not sent a second time.
  EXPECT_EQ(api_.requestLines(),
            (std::vector<std::string>{"GET /zones", "GET /user/tokens/verify"}));
}

TEST_F(CloudflareCallTest, RefusedConnectionGivesTransportTextWithoutToken) {
  // A bound socket that does not listen: connections to its port are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and bind() lets the system pick a free one; getsockname() then fills
  // in which port that was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin_port));

  CloudflareClient refused(transport_, kToken, "http://127.0.0.1:" + port + "/client/v4",
                           kCallCeiling);
  std::string error = errorOf([&] { refused.call("GET", "/zones"); });
  // Closed only after the call: while the socket holds the port, another process is kept from
  // listening there and accepting the connection.
  close(fd);
  // The pattern must match the whole text. The elapsed time and the closing reason can differ from
  // run to run or between systems, so both are left open.
  EXPECT_THAT(error, ::testing::MatchesRegex("could not reach Cloudflare: Failed to connect to "
                                             "127\\.0\\.0\\.1 port " +
                                             port + " after [0-9]+ ms: .+"));
  // The transport's own wording becomes part of the error, so it is checked for the token and,
  // below, for a line break, since an error is meant to be one line.
  EXPECT_EQ(error.find(kToken), std::string::npos);
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST_F(CloudflareCallTest, TokenThatWouldSplitTheHeaderIsNotSent) {
  // The CR and LF would end the Authorization header and start a second one, X-Injected. call()
  // puts the token into the header as it stands; the refusal comes back as a failure from the
  // transport, which is why the text begins with "could not reach Cloudflare" although no request
  // arrived.
  CloudflareClient client(transport_, std::string(kToken) + "\r\nX-Injected: 1", api_.base(),
                          kCallCeiling);
  std::string error = errorOf([&] { client.call("GET", "/zones"); });
  EXPECT_EQ(error, "could not reach Cloudflare: A libcurl function was given a bad argument");
  EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
}  // namespace mwk::cloudflare
