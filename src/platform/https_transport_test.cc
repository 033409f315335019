#include "platform/https_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/fake_cloudflare_api.h"

namespace mwk::platform {
namespace {

using Fault = testing::FakeCloudflareApi::Fault;
using std::chrono::milliseconds;

constexpr milliseconds kCeiling{10'000};

class CurlTransportTest : public ::testing::Test {
 protected:
  HttpsRequest get(const std::string& path) const {
    return HttpsRequest{"GET", api_.base() + path, {{"Authorization", "Bearer t"}}, std::nullopt};
  }

  testing::FakeCloudflareApi api_;
  CurlTransport transport_;
};

TEST_F(CurlTransportTest, AnswerOfAnyStatusIsDeliveredAsIs) {
  struct Case {
    Fault fault;
    int status;
    std::string data;
  };
  const Case kCases[] = {
      {Fault::raw(502, "<html>bad gateway</html>\r\n", "text/html"), 502,
       "<html>bad gateway</html>\r\n"},
      {Fault::empty(204), 204, ""},
      {Fault::raw(200, std::string("a\0b", 3)), 200, std::string("a\0b", 3)},
      {Fault::raw(302, "moved"), 302, "moved"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    api_.failNext(c.fault);
    HttpsOutcome outcome = transport_.send(get("/zones"), kCeiling);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.data, c.data);
  }
}

TEST_F(CurlTransportTest, BodyIsSentOnlyWhenGivenAndNeverOnGet) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    bool sent;  // With a length, empty when no body was given.
  };
  const Case kCases[] = {
      {"GET", std::string("{}"), false},
      {"POST", std::string("{\"a\":1}"), true},
      {"PUT", std::string("{\"b\":2}"), true},
      {"DELETE", std::string("{}"), true},
      {"GET", std::nullopt, false},
      {"POST", std::nullopt, true},
      {"PUT", std::nullopt, true},
      {"DELETE", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + (c.body ? " with body" : " without body"));
    api_.clearRequests();
    HttpsRequest request{
        c.method, api_.base() + "/x", {{"Content-Type", "application/json"}}, c.body};
    EXPECT_EQ(transport_.send(request, kCeiling).failure, std::nullopt);
    ASSERT_EQ(api_.requests().size(), 1u);
    testing::FakeCloudflareApi::Request received = api_.requests()[0];
    EXPECT_EQ(received.method, c.method);
    EXPECT_EQ(received.contentType, "application/json");
    EXPECT_EQ(received.hadBody, c.sent);
    EXPECT_EQ(received.body, c.sent && c.body ? *c.body : "");
  }
}

TEST_F(CurlTransportTest, CeilingEndsExchangeAsTimedOut) {
  api_.failNext(Fault::late(milliseconds(5000)));
  auto start = std::chrono::steady_clock::now();
  HttpsOutcome outcome = transport_.send(get("/zones"), milliseconds(200));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.data, "");
  EXPECT_GE(elapsed, milliseconds(180));  // curl's clock may run a little apart from ours.
  EXPECT_LT(elapsed, milliseconds(3000));
}

TEST_F(CurlTransportTest, RequestsThatCannotGoOutFailWithoutStatus) {
  struct Case {
    const char* name;
    HttpsRequest request;
    const char* failure;  // Null: any text.
  };
  const Case kCases[] = {
      {"file scheme",
       {"GET", "file:///etc/hostname", {}, std::nullopt},
       "Protocol \"file\" not supported or disabled in libcurl"},
      {"ftp scheme",
       {"GET", "ftp://127.0.0.1/x", {}, std::nullopt},
       "Protocol \"ftp\" not supported or disabled in libcurl"},
      {"line break in a header value",
       {"GET", api_.base() + "/x", {{"Authorization", "Bearer a\r\nX-Other: b"}}, std::nullopt},
       "A libcurl function was given a bad argument"},
      {"line feed in a header name",
       {"GET", api_.base() + "/x", {{"X-A\nB", "c"}}, std::nullopt},
       "A libcurl function was given a bad argument"},
      {"nul in a header value",
       {"GET",
        api_.base() + "/x",
        {{"Authorization", std::string("Bearer a\0b", 10)}},
        std::nullopt},
       "A libcurl function was given a bad argument"},
      {"https without a server", {"GET", "https://127.0.0.1:1/x", {}, std::nullopt}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpsOutcome outcome = transport_.send(c.request, kCeiling);
    ASSERT_TRUE(outcome.failure);
    if (c.failure) {
      EXPECT_EQ(*outcome.failure, c.failure);
    }
    EXPECT_EQ(outcome.failure->find('\n'), std::string::npos);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.data, "");
  }
  EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
}  // namespace mwk::platform
