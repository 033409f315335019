/*
 * Runs CurlTransport against servers on the loopback interface and checks the HttpsOutcome each
 * exchange gives back. The fixture tests send to a fake API and cover statuses, bodies, the
 * ceiling and requests refused before they go out. The idle tests use TrickleServer instead, a raw
 * socket server whose pace is set byte by byte, so that the idle limit and the ceiling can be told
 * apart. Across both groups, timedOut is expected only where the ceiling ended the exchange.
 */
#include "platform/https_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  // Has the default idle limit of 30 seconds, which is above every ceiling used with this fixture,
  // so the idle limit never ends an exchange here.
  CurlTransport transport_;
};

// An HTTP error status is still an answer, so failure stays absent. The 302 comes back itself
// because redirects are not followed, and the body with a NUL keeps all 3 bytes because the write
// callback appends by length.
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

// A POST or PUT without a body still counts as sent: the transport gives curl an empty body of
// length 0. A DELETE without one sends none, and a GET drops even the body it was given.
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
    // Forgets the earlier cases' requests, so that the count of one below is about this case
    // alone.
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

// The ceiling of 200 ms runs out long before the 5000 ms delay. The transport reports timedOut
// from 190 ms on (200 less a twentieth), and the upper bound of 3000 ms shows that it did not wait
// for the late answer.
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
  // The schemes are refused by curl's protocol list, the header texts by the transport before curl
  // performs anything. The explicit length 10 keeps the NUL inside the value, which would
  // otherwise end at "Bearer a".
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
    // Stops the test here when there is no failure text, as the checks below dereference it.
    ASSERT_TRUE(outcome.failure);
    if (c.failure) {
      EXPECT_EQ(*outcome.failure, c.failure);
    }
    EXPECT_EQ(outcome.failure->find('\n'), std::string::npos);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.data, "");
  }
  // Three of the cases are addressed to this server, so an empty list shows that their bad headers
  // kept the whole request from going out.
  EXPECT_TRUE(api_.requests().empty());
}

// A loopback HTTP server for one exchange: it reads the request head, sends `head`, then one
// byte of the body every `interval`, `count` bytes in all (or until the client goes).
class TrickleServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket listens
  // before the thread starts, so a client may connect as soon as the constructor returns.
  TrickleServer(std::string head, milliseconds interval, int count)
      : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, head = std::move(head), interval, count] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[1024];
      // The head may arrive in pieces, so the blank line is looked for in all the text so far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // An empty head sends nothing and goes straight to the paced bytes. MSG_NOSIGNAL turns a
      // write to a departed client into an error instead of a SIGPIPE that would end the test
      // program.
      bool open = head.empty() || send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      std::unique_lock lock(mutex_);
      for (int i = 0; open && i < count; ++i) {
        // The wait releases the mutex, so the destructor can set the flag meanwhile. It yields
        // true only on a stop; a full interval without one yields false and the next byte goes
        // out.
        if (stopped_.wait_for(lock, interval, [this] { return stop_; })) break;
        open = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
      }
      close(fd);
    });
  }
  // The notification ends a paced wait and the shutdown ends an accept that no client has
  // answered. The listener is closed only after the join, so the thread never uses a descriptor
  // number that has been given away.
  ~TrickleServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(CurlTransportIdleTest, AnAnswerThatTricklesRunsIntoTheCeilingOnly) {
  // One byte every 2 seconds is never idle for 3: the exchange goes on until the ceiling.
  TrickleServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", milliseconds(2000), 100);
  CurlTransport transport(milliseconds(3000));
  const auto start = std::chrono::steady_clock::now();
  const HttpsOutcome outcome =
      transport.send({"GET", server.url(), {}, std::nullopt}, milliseconds(6000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome.timedOut) << outcome.failure.value_or("");
  EXPECT_TRUE(outcome.failure);
  // 95% of the 6000 ms ceiling, the same margin the transport allows before it calls a time-out
  // the ceiling's.
  EXPECT_GE(elapsed, milliseconds(5700));  // curl's clock may run a little apart from ours.
  EXPECT_LT(elapsed, milliseconds(8000));
}

// The only body byte is due after 60 seconds, so nothing moves once the head, if there is one, has
// arrived. The idle limit of 2 seconds then acts well before the ceiling of 10.
TEST(CurlTransportIdleTest, ExchangesEndAfterTheIdleLimitWithoutAByte) {
  struct Case {
    const char* name;
    std::string head;  // What the server sends before it falls silent.
  };
  const Case kCases[] = {
      {"silent after the head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"silent before the answer", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TrickleServer server(c.head, milliseconds(60'000), 1);
    CurlTransport transport(milliseconds(2000));
    const auto start = std::chrono::steady_clock::now();
    const HttpsOutcome outcome =
        transport.send({"GET", server.url(), {}, std::nullopt}, milliseconds(10'000));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.failure, "nothing received for 2 seconds");
    EXPECT_FALSE(outcome.timedOut);
    // Holds even where a 200 head had arrived: a failed exchange reports no status.
    EXPECT_EQ(outcome.status, 0);
    EXPECT_GE(elapsed, milliseconds(2000));
    // Leaves room for curl's progress callback, which comes about once a second on a silent
    // connection and so may notice the limit late.
    EXPECT_LT(elapsed, milliseconds(4500));
  }
}

}  // namespace
}  // namespace mwk::platform
