/*
 * Runs controlExchange against real Unix sockets in a temporary directory and pins both what goes
 * over the wire and the exact wording of each failure. OneShotServer plays the service on a thread
 * of the test process, so its peer credentials are the test's own user. A test builds the server,
 * makes one exchange from the main thread, then calls finish() to join the server thread and see
 * what was sent. Where no service should answer, the socket file is missing, stale or impossible
 * to address.
 */
#include "cli/control_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace mwk::cli {
namespace {

using namespace std::chrono_literals;

// A listening socket at `path` that takes one connection, reads the request line, then
// writes `answer` (when set) and closes after `hold`.
class OneShotServer {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns; the connection waits in the backlog until accept() takes it. The lambda copies
  // `answer` and `hold` because it outlives the constructor's parameters.
  OneShotServer(const std::string& path, std::optional<std::string> answer,
                std::chrono::milliseconds hold = 0ms) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this, answer, hold] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      char c;
      // Stops at the line feed instead of the end of the stream, so the answer does not depend on
      // the client closing its side first.
      while (::read(connection, &c, 1) == 1) {
        request_ += c;
        if (c == '\n') break;
      }
      if (answer) {
        EXPECT_EQ(::write(connection, answer->data(), answer->size()),
                  static_cast<ssize_t>(answer->size()));
      }
      // With no answer and no hold the client meets the end of the stream; with a hold it meets
      // silence for that long.
      std::this_thread::sleep_for(hold);
      ::close(connection);
    });
  }
  ~OneShotServer() { finish(); }
  // Waits for the connection to end; the request bytes received.
  std::string finish() {
    // May run twice, from the test and again from the destructor, hence the joinable() test and
    // the reset of listener_. A client must have connected, since the thread stays in accept()
    // until then.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return request_;
  }

 private:
  int listener_ = -1;
  // Filled by the server thread without a lock; read it only after the join in finish().
  std::string request_;
  std::thread thread_;
};

TEST(ControlClientTest, ReplyIsReadUpToItsLineFeedOrTheEnd) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool ok;
    std::string replyOrFailure;
  };
  testing::TempDir dir;
  const std::string path = dir.file("c.sock");
  const Case kCases[] = {
      {"one line", "{\"ok\":true}\n", true, "{\"ok\":true}\n"},
      {"bytes after the line feed are not part of it", "{\"ok\":true}\nmore", true,
       "{\"ok\":true}\n"},
      {"end of stream without line feed", "{\"ok\":true}", true, "{\"ok\":true}"},
      {"closed without a reply", std::nullopt, false,
       "the service at " + path + " closed the connection without a reply"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    // The path is reused for each case, and bind() fails on an existing file, so the socket left
    // by the case before has to be unlinked first.
    OneShotServer server(path, c.answer);
    const ExchangeResult result = controlExchange(path, "{\"cmd\":\"list\"}", 5s);
    // Joins the server before the reply is judged, and shows that exactly one line feed was added
    // to the line given.
    EXPECT_EQ(server.finish(), "{\"cmd\":\"list\"}\n");
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(c.ok ? result.reply : result.failure, c.replyOrFailure);
  }
}

TEST(ControlClientTest, ASilentServiceTimesOut) {
  testing::TempDir dir;
  const std::string path = dir.file("c.sock");
  // The server stays silent for 600 ms, past the 550 ms bound below, so meeting the bound shows
  // that the client gave up on its own 200 ms timeout and did not merely see the connection close.
  OneShotServer server(path, std::nullopt, 600ms);
  const auto started = std::chrono::steady_clock::now();
  const ExchangeResult result = controlExchange(path, "{\"cmd\":\"list\"}", 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);
  EXPECT_FALSE(result.ok);
  // The text counts whole seconds, so 200 ms reads as 0 s.
  EXPECT_EQ(result.failure, "no reply from the service at " + path + " within 0 s");
}

TEST(ControlClientTest, UnreachableSocketsNameThePathAndTheLikelyCause) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing.sock");
  EXPECT_EQ(controlExchange(missing, "{}").failure,
            "cannot reach the service at " + missing +
                ": no socket there (is mwk-service running? is --socket right?)");

  // A socket file that nobody listens on any more, as a killed service leaves it.
  const std::string stale = dir.file("stale.sock");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    // Bound but never listened on; closing the descriptor leaves the file behind, and connecting
    // to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(controlExchange(stale, "{}").failure,
            "cannot reach the service at " + stale +
                ": connection refused (mwk-service is not running; the socket is stale)");

  // 121 characters do not fit in sun_path, which holds 108 bytes on Linux.
  const std::string tooLong = "/" + std::string(120, 'x');
  EXPECT_EQ(controlExchange(tooLong, "{}").failure,
            "cannot reach the service at " + tooLong + ": the path is too long for a Unix socket");

  EXPECT_EQ(unreachableText("/s", EACCES),
            "cannot reach the service at /s: permission denied (run as the service's user, or "
            "start the service with --control-owner)");
  // Errors with the same likely cause share one text.
  EXPECT_EQ(unreachableText("/s", EPERM), unreachableText("/s", EACCES));
  EXPECT_EQ(unreachableText("/s", ENOTDIR), unreachableText("/s", ENOENT));
}

}  // namespace
}  // namespace mwk::cli
