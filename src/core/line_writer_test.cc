#include "core/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace mwk::core {
namespace {

using namespace std::chrono_literals;

// The two ends of a pipe or socket pair; the reader collects what arrives on a thread of its
// own once started, one string per read(2).
class Ends {
 public:
  explicit Ends(int type = 0) {
    int fds[2];
    const int made = type == 0 ? ::pipe2(fds, O_CLOEXEC) : ::socketpair(AF_UNIX, type, 0, fds);
    EXPECT_EQ(made, 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Ends() {
    stopReading();
    ::close(read_);
    ::close(write_);
  }
  int writeEnd() const { return write_; }
  int readEnd() const { return read_; }

  void startReading() {
    reader_ = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      for (;;) {
        pollfd readable{read_, POLLIN, 0};
        if (::poll(&readable, 1, 20) == 0) {
          if (stop_) return;
          continue;
        }
        const ssize_t n = ::read(read_, buffer.data(), buffer.size());
        if (n <= 0) return;
        reads_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
      }
    });
  }
  // Stops once nothing more arrives.
  void stopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  const std::vector<std::string>& reads() const { return reads_; }
  std::string all() const {
    std::string joined;
    for (const std::string& piece : reads_) joined += piece;
    return joined;
  }

 private:
  int read_ = -1, write_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::vector<std::string> reads_;  // The reader's until stopReading().
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  EXPECT_EQ(from, text.size()) << "a line without its line feed";
  return lines;
}

TEST(LineWriterTest, ABurstFromManyThreadsGivesEveryLineWholeInOrderAndSeveralPerWrite) {
  // One record per write(2), so the records show how the lines were written.
  Ends ends(SOCK_SEQPACKET);
  int bufferSize = 0;
  socklen_t size = sizeof bufferSize;
  ASSERT_EQ(::getsockopt(ends.writeEnd(), SOL_SOCKET, SO_SNDBUF, &bufferSize, &size), 0);
  // Every line fits in the backlog, and every write in one record.
  constexpr int kThreads = 4;
  const int perThread = bufferSize / 2 / kThreads / 16;
  ends.startReading();
  {
    LineWriter writer(ends.writeEnd(), static_cast<std::size_t>(bufferSize) / 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t, perThread] {
        char line[32];
        for (int n = 0; n < perThread; ++n) {
          std::snprintf(line, sizeof line, "t%d n%06d", t, n);
          writer.write(line);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(writer.flush(10s));
  }
  ends.stopReading();
  std::vector<int> next(kThreads, 0);
  const std::vector<std::string> lines = splitLines(ends.all());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * perThread));
  for (const std::string& line : lines) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &n), 2) << line;
    ASSERT_EQ(line.size(), 10u) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++) << line;
  }
  for (const std::string& record : ends.reads()) EXPECT_EQ(record.back(), '\n');
  EXPECT_LT(ends.reads().size() * 10, lines.size()) << "lines were not gathered into writes";
}

TEST(LineWriterTest, ALineAfterAQuietSpellIsWrittenWithoutAFlush) {
  Ends ends;
  LineWriter writer(ends.writeEnd());
  for (const char* line : {"first", "second"}) {
    writer.write(line);
    pollfd readable{ends.readEnd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1) << line;
    char buffer[16];
    const ssize_t n = ::read(ends.readEnd(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              std::string(line) + "\n");
    std::this_thread::sleep_for(20ms);  // Quiet again.
  }
}

TEST(LineWriterTest, AStalledDescriptorDropsLinesAndSaysHowManyWhereTheyWere) {
  Ends ends;                     // Nobody reads until every line is handed over.
  constexpr int kLines = 20000;  // Far more than the pipe and the backlog hold.
  LineWriter writer(ends.writeEnd(), 4096);
  for (int n = 0; n < kLines; ++n) writer.write("line " + std::to_string(n));
  ends.startReading();
  EXPECT_TRUE(writer.flush(10s));
  ends.stopReading();

  // Every line is either there, in order, or counted by the "dropped" line at its place.
  int expected = 0, dropped = 0;
  for (const std::string& line : splitLines(ends.all())) {
    int n = -1;
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "line %d", &n) == 1) {
      EXPECT_EQ(line, "line " + std::to_string(n));
      EXPECT_EQ(n, expected) << "a gap without its dropped line";
      expected = n + 1;
    } else {
      ASSERT_EQ(std::sscanf(line.c_str(), "dropped %llu", &count), 1) << line;
      EXPECT_EQ(line, droppedLinesLine(count));
      expected += static_cast<int>(count);
      dropped += static_cast<int>(count);
    }
  }
  EXPECT_EQ(expected, kLines);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(writer.droppedTotal(), static_cast<std::uint64_t>(dropped));
}

TEST(LineWriterTest, AFlushGivesUpOnADescriptorThatTakesNothing) {
  Ends ends;
  LineWriter writer(ends.writeEnd(), 1 << 20);
  const std::string line(1000, 'x');
  for (int n = 0; n < 200; ++n) writer.write(line);  // More than a pipe holds.
  EXPECT_FALSE(writer.flush(100ms));
  ends.startReading();  // Lets the writer finish before it goes.
  EXPECT_TRUE(writer.flush(10s));
  ends.stopReading();
  EXPECT_EQ(splitLines(ends.all()), std::vector<std::string>(200, line));
}

}  // namespace
}  // namespace mwk::core
