// mwk-control-load: plays the front end against a control socket. Each of N client threads
// loops: connect, write one request line, read the reply to the end of the stream, close.
// Bounded by a request count and a wall-clock limit; SIGINT or SIGTERM ends the measurement
// early and still prints the result. Prints one line of key=value pairs: throughput, latency
// percentiles, error counts, reply size and, given --server-pid, the server's CPU time per
// answer and its resident memory.
// Threading: one thread per client; counters are atomics, latencies per-thread vectors.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/load_common.h"

namespace mwk::bench {

void fail(const std::string& line) {
  std::fprintf(stderr, "mwk-control-load: %s\n", line.c_str());
  std::exit(2);
}

namespace {

constexpr std::size_t kFirstBuffer = 65536;
constexpr std::size_t kShownReply = 200;  // Bytes of a bad reply quoted in the first error.
constexpr std::string_view kUsage =
    "usage: mwk-control-load --socket PATH --request JSON [--clients N] [--requests TOTAL]\n"
    "                        [--seconds MAX] [--warmup N] [--expect PREFIX] [--server-pid PID]\n"
    "                        [--io-timeout-ms MS] [--max-reply BYTES] [--replies FILE]\n";

struct Options : LoadOptions {
  Options() : LoadOptions(10000) {}

  std::string request;
  std::string expect = "{\"ok\":true";
  std::size_t maxReply = 16 << 20;
  std::string repliesPath;
};

// Set by SIGINT or SIGTERM: the clients stop after their current exchange. Lock-free, so the
// handler may store to it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void requestStop(int) { stopRequested.store(true, std::memory_order_relaxed); }
bool stopped() { return stopRequested.load(std::memory_order_relaxed); }

Options parseOptions(int argc, char** argv) {
  Options options;
  bool haveRequest = false;
  const auto toolOption = [&](const std::string& name, const std::string& value) {
    if (name == "--request") {
      options.request = value;
      haveRequest = true;
    } else if (name == "--expect") {
      options.expect = value;
    } else if (name == "--max-reply") {
      options.maxReply = parseNumber<std::size_t>(name, value);
    } else if (name == "--replies") {
      options.repliesPath = value;
    } else {
      return false;
    }
    return true;
  };
  parseArguments(argc, argv, kUsage, options, toolOption);
  checkSocket(options, kUsage);
  if (!haveRequest) fail("--request is required\n" + std::string(kUsage));
  // The server answers at the first line feed; the tool appends it.
  if (options.request.find('\n') != std::string::npos) fail("--request must be one line");
  checkLimits(options);
  if (options.maxReply < 2) fail("--max-reply must be at least 2");
  return options;
}

// What one exchange gave: the reply's length when it was accepted; otherwise why not, and
// whether a whole reply came back (one that did not match).
struct Outcome {
  std::size_t replyBytes = 0;
  const char* error = nullptr;
  int errnum = 0;
  bool badReply = false;
};

class Exchanger {
 public:
  explicit Exchanger(const Options& options)
      : target_(options),
        line_(options.request + "\n"),
        expect_(options.expect),
        maxReply_(options.maxReply) {}

  // One whole exchange; `reply` is scratch space owned by the calling thread and holds the
  // bytes received afterwards (the first `replyBytes`, or up to the failure).
  Outcome exchange(std::string& reply, std::size_t& have) const {
    have = 0;
    const Connection connection(target_, line_);
    if (connection.error() != nullptr) return {0, connection.error(), connection.errnum(), false};
    if (reply.size() < kFirstBuffer) reply.resize(std::min(kFirstBuffer, maxReply_));
    for (;;) {
      if (have == reply.size()) {
        if (reply.size() >= maxReply_) return {0, "reply too long", 0, false};
        reply.resize(std::min(reply.size() * 2, maxReply_));
      }
      ssize_t n = connection.receive(reply.data() + have, reply.size() - have);
      if (n < 0) return {0, "recv", errno, false};
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    std::string_view text(reply.data(), have);
    if (have == 0) return {0, "closed without a reply", 0, false};
    // A whole reply is one line: its only line feed is the last byte.
    if (text.back() != '\n') return {0, "reply does not end with a line feed", 0, false};
    if (text.find('\n') != have - 1) return {0, "reply holds more than one line", 0, false};
    if (text.substr(0, expect_.size()) != expect_) {
      return {0, "reply does not start with the expected prefix", 0, true};
    }
    return {have, nullptr, 0, false};
  }

 private:
  SocketTarget target_;
  std::string line_;
  std::string expect_;
  std::size_t maxReply_;
};

// One client thread's scratch reply and counts. Accepted replies go to `replies` when it is
// open, one client at a time.
class Client {
 public:
  Client(const Exchanger& exchanger, FirstError& firstError, std::FILE* replies,
         std::mutex& repliesMutex)
      : exchanger_(&exchanger),
        firstError_(&firstError),
        replies_(replies),
        repliesMutex_(&repliesMutex) {}

  Outcome exchange() { return exchanger_->exchange(reply_, have_); }
  // Counts `outcome`; true when the reply was accepted.
  bool tally(const Outcome& outcome) {
    if (outcome.error != nullptr) {
      ++errors;
      if (outcome.badReply) ++badReplies;
      firstError_->note(outcome.error, outcome.errnum, std::string_view(reply_.data(), have_),
                        kShownReply);
      return false;
    }
    replyBytes += outcome.replyBytes;
    if (replies_ != nullptr) {
      std::lock_guard lock(*repliesMutex_);
      std::fwrite(reply_.data(), 1, outcome.replyBytes, replies_);
    }
    return true;
  }

  std::uint64_t replyBytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t badReplies = 0;

 private:
  const Exchanger* exchanger_;
  FirstError* firstError_;
  std::FILE* replies_;
  std::mutex* repliesMutex_;
  std::string reply_;
  std::size_t have_ = 0;
};

int run(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  std::FILE* replies = nullptr;
  if (!options.repliesPath.empty()) {
    replies = std::fopen(options.repliesPath.c_str(), "a");
    if (replies == nullptr) {
      fail("could not open " + options.repliesPath + ": " + std::strerror(errno));
    }
  }
  const Exchanger exchanger(options);
  FirstError firstError;
  std::mutex repliesMutex;
  std::vector<Client> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.emplace_back(exchanger, firstError, replies, repliesMutex);
  }

  Measurement measurement = measure(options, clients, 1u << 20, stopped);
  if (replies != nullptr) std::fclose(replies);

  std::uint64_t replyBytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t badReplies = 0;
  for (const Client& client : clients) {
    replyBytes += client.replyBytes;
    errors += client.errors;
    badReplies += client.badReplies;
  }
  const auto answers = static_cast<std::uint64_t>(measurement.latenciesNs.size());
  const double elapsed = measurement.seconds;

  std::printf("clients=%d answers=%llu errors=%llu bad_replies=%llu seconds=%.3f rps=%.0f",
              options.clients, static_cast<unsigned long long>(answers),
              static_cast<unsigned long long>(errors), static_cast<unsigned long long>(badReplies),
              elapsed, elapsed > 0 ? static_cast<double>(answers) / elapsed : 0.0);
  printLatencies(measurement.latenciesNs);
  std::printf(" reply_bytes=%.0f",
              answers > 0 ? static_cast<double>(replyBytes) / static_cast<double>(answers) : 0.0);
  printServerFigures(options, measurement, answers);
  std::printf("\n");
  std::fflush(stdout);
  if (const std::string text = firstError.text(); !text.empty()) {
    std::fprintf(stderr, "mwk-control-load: first error: %s\n", text.c_str());
  }
  return answers > 0 ? 0 : 1;
}

}  // namespace
}  // namespace mwk::bench

int main(int argc, char** argv) { return mwk::bench::run(argc, argv); }
