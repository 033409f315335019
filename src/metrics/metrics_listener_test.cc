/*
 * Checks address parsing through a table, then drives a real listener over loopback sockets.
 * connectTo opens a blocking client socket, and exchange sends one request and reads until the
 * listener closes, which works because an answer ends its connection. Where a test needs a free
 * port it passes 0, and port() tells after start() which one the system chose.
 */
#include "metrics/metrics_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace mwk::metrics {
namespace {

TEST(ParseListenAddressTest, OnlyLoopbackAddressesWithAPort) {
  struct Case {
    const char* text;
    const char* host;  // Empty: refused.
    int port;
    const char* reason;  // When refused.
  };
  const Case kCases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, ""},
      {"127.3.4.5:1", "127.3.4.5", 1, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"0.0.0.0:9464", "", 0, "not a loopback address"},
      {"192.168.1.2:9464", "", 0, "not a loopback address"},
      {"[::]:9464", "", 0, "not a loopback address"},
      {"[127.0.0.1]:9464", "", 0, "not a loopback address"},
      {"localhost:9464", "", 0, "not a loopback address"},
      {"::1:9464", "", 0, "an IPv6 address goes in brackets, as in [::1]:9464"},
      {"127.0.0.1", "", 0, "no port"},
      {"127.0.0.1:", "", 0, "no port"},
      {":9464", "", 0, "no address"},
      {"127.0.0.1:0", "", 0, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", "", 0, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:94x", "", 0, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:+80", "", 0, "the port must be a number from 1 to 65535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseListenAddress(c.text);
    if (*c.host != '\0') {
      ASSERT_TRUE(std::holds_alternative<ListenAddress>(parsed));
      EXPECT_EQ(std::get<ListenAddress>(parsed).host, c.host);
      EXPECT_EQ(std::get<ListenAddress>(parsed).port, c.port);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), c.reason);
    }
  }
}

// The caller closes the descriptor. A failed connect is recorded but does not stop the test, as
// EXPECT is used.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// What the listener writes until it closes, after `request`.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = connectTo(port);
  // MSG_NOSIGNAL turns a write to a closed connection into an error rather than a SIGPIPE that
  // would end the test process.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    // 10 s is above the listener's 5 s limit per connection, so a stalled connection ends by its
    // close first.
    if (::poll(&readable, 1, 10000) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(MetricsListenerTest, AnswersGetMetricsAndRefusesEverythingElse) {
  // Atomic because the listener's thread increments it while this one reads it.
  std::atomic<int> renders{0};
  MetricsListener listener({"127.0.0.1", 0}, [&renders] {
    ++renders;
    return std::string("mwk_x 1\n");
  });
  ASSERT_EQ(listener.start(), std::nullopt);
  listener.serve();
  const std::uint16_t port = listener.port();
  ASSERT_NE(port, 0);

  // A peer that connects and says nothing holds up no one.
  const int silent = connectTo(port);
  struct Case {
    std::string request;
    std::string statusLine;
  };
  // The last head is over 9000 bytes with no blank line in the first 8192, so it meets the 431
  // branch.
  const Case kCases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const std::string answer = exchange(port, c.request);
    EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine);
  }
  // Just the two 200 answers called render; the refusals were made without it.
  EXPECT_EQ(renders.load(), 2);
  const std::string answer = exchange(port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // The body "mwk_x 1\n" is 8 bytes, the newline included.
  EXPECT_NE(answer.find("\r\nContent-Length: 8\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nmwk_x 1\n"));
  ::close(silent);
}

TEST(MetricsListenerTest, APortInUseIsAFailureWithItsReason) {
  MetricsListener first({"127.0.0.1", 0}, [] { return std::string(); });
  ASSERT_EQ(first.start(), std::nullopt);
  // first listens without serve(), and that alone holds the port, even though both set
  // reuse_address.
  MetricsListener second({"127.0.0.1", first.port()}, [] { return std::string(); });
  EXPECT_EQ(second.start(), "Address already in use");
}

}  // namespace
}  // namespace mwk::metrics
