/*
 * Talks to a UnixServer over real Unix-domain sockets in a temporary directory and checks what a
 * peer gets back: an answer, a bare end of stream or, for a bad path, the reason start() gives. A
 * fixture test sets answerSize_ if it needs long answers, calls start(), then uses ask() for one
 * exchange, or connectTo(), sendAll() and readToEnd() when several connections must stay open at
 * once. The fixture's tests run twice, with replies made inline and on pool_. The socket tests at
 * the end build their own servers and stop at start(), without serving.
 */
#include "core/unix_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking_pool.h"
#include "testing/temp_dir.h"

namespace mwk::core {
namespace {

using namespace std::chrono_literals;

// A failed connect is recorded as a test failure, but the descriptor is still returned, so the
// caller carries on and closes it as usual.
int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is never written, so the path stays
  // null-terminated; a path too long for the field would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // The server dropped the connection.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything up to the end of the stream; absent when nothing happened for `timeout`.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string answer;
  char buffer[65536];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    // The wait starts afresh for each chunk, so a long answer may take longer than `timeout` in
    // total.
    if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read error ends the answer just as an orderly close does, so a dropped connection gives
    // the bytes so far, not an absent value.
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

// One exchange: `pieces` with `pause` between them, then optionally a half-close; the answer
// (empty when the connection was closed without one).
std::optional<std::string> ask(const std::string& path, const std::vector<std::string>& pieces,
                               bool halfClose = false, std::chrono::milliseconds pause = 0ms) {
  const int fd = connectTo(path);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    sendAll(fd, pieces[i]);
  }
  // Only the sending direction is shut; the answer can still be read.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::optional<std::string> answer = readToEnd(fd);
  ::close(fd);
  return answer;
}

// A line protocol: a request is whole at its first line feed; the answer tells how many bytes
// came, and is `answerSize` bytes long when that is set.
class UnixServerTest : public ::testing::TestWithParam<bool> {
 protected:
  // GetParam(): replies on an executor rather than inline.
  void start(std::size_t acceptThreads = 2) {
    UnixServer::Executor executor;
    // When the parameter is false the executor stays an empty std::function.
    if (GetParam()) executor = [this](std::function<void()> task) { pool_.run(std::move(task)); };
    server_ = std::make_unique<UnixServer>(
        path_, SocketAccess{},
        [](std::string_view buffer, std::size_t scanned) {
          // Starting at `scanned` skips the bytes before it. That works because the end mark is a
          // single byte and cannot be split between two reads.
          return buffer.find('\n', scanned) != std::string_view::npos;
        },
        [this](std::string_view request) {
          // The size counts the line feed and anything after it: "a\nbc" is answered with "got
          // 4\n".
          std::string answer = "got " + std::to_string(request.size()) + "\n";
          // Padding goes after the first line, so tests can still read the count from a long
          // answer.
          if (answerSize_ > answer.size()) answer.resize(answerSize_, '.');
          return answer;
        },
        executor, acceptThreads);
    // Set before start() and serve(), so that no answer can be sent before the callback is in
    // place.
    server_->onAnswered([this](std::chrono::steady_clock::duration took) {
      std::lock_guard lock(mutex_);
      answerTimes_.push_back(took);
    });
    // A failure here leaves this helper before serve(), but not the test that called it.
    ASSERT_EQ(server_->start(), std::nullopt);
    server_->serve();
  }

  testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_.file("s.sock");
  std::size_t answerSize_ = 0;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::duration> answerTimes_;  // Guarded by mutex_.
  BlockingPool pool_;
  std::unique_ptr<UnixServer> server_;  // Goes first: its executor is pool_.
};

TEST_P(UnixServerTest, AnswersOnceTheRequestIsWholeHoweverItArrives) {
  start();
  // With the line feed this makes the 65537 bytes expected below, so the limit is 65536; one more
  // byte without a line feed gets the connection dropped.
  const std::string full(kMaxIncomplete, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool halfClose;
    std::string answer;
  };
  const Case kCases[] = {
      {"at once", {"hello\n"}, false, "got 6\n"},
      {"in pieces", {"he", "l", "lo", "\n"}, false, "got 6\n"},
      {"whole with the end of the stream", {"hello\n"}, true, "got 6\n"},
      {"what follows the end is handed over too", {"a\nbc"}, false, "got 4\n"},
      {"half-closed before it is whole", {"hello"}, true, ""},
      {"the largest incomplete request is read further", {full, "\n"}, false, "got 65537\n"},
      {"a larger one is dropped", {full + "a", "\n"}, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An absent answer is not equal to an empty one, so the cases expecting "" also fail if the
    // server leaves the connection open until the read times out.
    EXPECT_EQ(ask(path_, c.pieces, c.halfClose, 20ms), c.answer);
  }
}

TEST_P(UnixServerTest, EachAnswerSentInFullIsTimedFromItsAccept) {
  start();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(path_, {"hel", "lo\n"}, false, 30ms), "got 6\n");
  // Measured from before the connect until after the end of the stream, so it encloses the time
  // from accept to answer.
  const auto whole = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(ask(path_, {"never whole"}, true), "");
  EXPECT_EQ(ask(path_, {"quick\n"}), "got 6\n");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(answerTimes_.size(), 2u);  // The connection closed unanswered is not timed.
  // Within the exchange as the peer saw it (the accept may come late on a busy machine).
  EXPECT_GT(answerTimes_[0].count(), 0);
  EXPECT_LE(answerTimes_[0], whole);
}

TEST_P(UnixServerTest, ASlowPeerHoldsUpNoOther) {
  answerSize_ = 8 << 20;  // Far more than a socket holds: the rest must wait for the reader.
  // With a single accept thread, blocking on either connection below would leave nobody to take
  // the next one.
  start(/*acceptThreads=*/1);
  const int unfinished = connectTo(path_);
  sendAll(unfinished, "half a request");
  const int unread = connectTo(path_);
  sendAll(unread, "give me a lot\n");
  // Gives the server time to take both connections and fill the unread socket before the others
  // arrive.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 5; ++i) {
    const std::optional<std::string> answer = ask(path_, {"next\n"});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->size(), answerSize_);
  }
  // The reader that came late still gets every byte, and the other one its answer.
  const std::optional<std::string> late = readToEnd(unread);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->size(), answerSize_);
  EXPECT_EQ(late->substr(0, 7), "got 14\n");
  sendAll(unfinished, "\n");
  const std::optional<std::string> finished = readToEnd(unfinished);
  ASSERT_TRUE(finished.has_value());
  // "half a request" is 14 bytes and the line feed sent last makes 15: the bytes from before the
  // pause were kept.
  EXPECT_EQ(finished->substr(0, 7), "got 15\n");
  ::close(unread);
  ::close(unfinished);
}

TEST_P(UnixServerTest, ConnectionsStillWaitingAreClosedWithTheServer) {
  start();
  const int waiting = connectTo(path_);
  sendAll(waiting, "never finished");
  // Lets the server accept the connection and read the partial request before it is destroyed.
  std::this_thread::sleep_for(50ms);
  server_.reset();
  EXPECT_EQ(readToEnd(waiting), "");
  ::close(waiting);
}

INSTANTIATE_TEST_SUITE_P(Replies, UnixServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& replies) {
                           return replies.param ? "OnAnExecutor" : "Inline";
                         });

TEST(UnixServerSocketTest, ReplacesWhatIsAtThePathWithASocketOfTheAccessMode) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    SocketAccess access;
    int mode;
  };
  // The second case uses the process's own group, which a file's owner may assign without
  // privileges.
  const Case kCases[] = {
      {"owner only", {}, 0600},
      {"shared with a group", {std::nullopt, static_cast<std::uint32_t>(::getgid())}, 0660},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("s.sock");
    ::unlink(path.c_str());
    // A regular file takes the path first, so start() must replace it and not merely bind to a
    // free name.
    testing::writeFile(path, "stale");
    UnixServer server(
        path, c.access, [](std::string_view, std::size_t) { return true; },
        [](std::string_view) { return std::string(); });
    ASSERT_EQ(server.start(), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // would fail the comparison too.
    EXPECT_EQ(static_cast<int>(info.st_mode & 07777), c.mode);
    EXPECT_EQ(info.st_gid, ::getgid());
  }
}

TEST(UnixServerSocketTest, StartFailsWithTheReason) {
  testing::TempDir dir;
  testing::writeFile(dir.file("file"), "in the way");
  struct Case {
    std::string path;
    std::string failure;
  };
  // The first path runs through a regular file as if it were a directory. The second ends in a
  // 120-character name, which most file systems accept but which does not fit in a socket address,
  // where sun_path holds 108 bytes on Linux and 104 on macOS.
  const Case kCases[] = {
      {dir.file("file") + "/s.sock", "Not a directory"},
      {dir.file(std::string(120, 'x')), "File name too long"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    UnixServer server(
        c.path, {}, [](std::string_view, std::size_t) { return true; },
        [](std::string_view) { return std::string(); });
    EXPECT_EQ(server.start(), c.failure);
  }
}

}  // namespace
}  // namespace mwk::core
