// mwk-control-load: plays the front end against a control socket. Each of N client threads
// loops: connect, write one request line, read the reply to the end of the stream, close.
// Bounded by a request count and a wall-clock limit; SIGINT or SIGTERM ends the measurement
// early and still prints the result. Prints one line of key=value pairs: throughput, latency
// percentiles, error counts, reply size and, given --server-pid, the server's CPU time per
// answer and its resident memory.
// Threading: one thread per client; counters are atomics, latencies per-thread vectors.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFirstBuffer = 65536;
constexpr std::size_t kShownReply = 200;  // Bytes of a bad reply quoted in the first error.
constexpr std::string_view kUsage =
    "usage: mwk-control-load --socket PATH --request JSON [--clients N] [--requests TOTAL]\n"
    "                        [--seconds MAX] [--warmup N] [--expect PREFIX] [--server-pid PID]\n"
    "                        [--io-timeout-ms MS] [--max-reply BYTES] [--replies FILE]\n";

struct Options {
  std::string socket;
  std::string request;
  int clients = 1;
  std::uint64_t requests = 10000;
  double seconds = 10;
  std::uint64_t warmup = 0;
  std::string expect = "{\"ok\":true";
  std::optional<int> serverPid;
  int ioTimeoutMs = 5000;
  std::size_t maxReply = 16 << 20;
  std::string repliesPath;
};

// Set by SIGINT or SIGTERM: the clients stop after their current exchange. Lock-free, so the
// handler may store to it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void requestStop(int) { stopRequested.store(true, std::memory_order_relaxed); }

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "mwk-control-load: %s\n", line.c_str());
  std::exit(2);
}

template <typename T>
T parseNumber(const std::string& name, const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    fail("bad value for " + name + ": " + text);
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  bool haveRequest = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) fail("missing value for " + name + "\n" + std::string(kUsage));
    std::string value = argv[++i];
    if (name == "--socket") {
      options.socket = value;
    } else if (name == "--request") {
      options.request = value;
      haveRequest = true;
    } else if (name == "--clients") {
      options.clients = parseNumber<int>(name, value);
    } else if (name == "--requests") {
      options.requests = parseNumber<std::uint64_t>(name, value);
    } else if (name == "--seconds") {
      options.seconds = parseNumber<double>(name, value);
    } else if (name == "--warmup") {
      options.warmup = parseNumber<std::uint64_t>(name, value);
    } else if (name == "--expect") {
      options.expect = value;
    } else if (name == "--server-pid") {
      options.serverPid = parseNumber<int>(name, value);
    } else if (name == "--io-timeout-ms") {
      options.ioTimeoutMs = parseNumber<int>(name, value);
    } else if (name == "--max-reply") {
      options.maxReply = parseNumber<std::size_t>(name, value);
    } else if (name == "--replies") {
      options.repliesPath = value;
    } else {
      fail("unknown option " + name + "\n" + std::string(kUsage));
    }
  }
  if (options.socket.empty()) fail("--socket is required\n" + std::string(kUsage));
  if (options.socket.size() >= sizeof(sockaddr_un::sun_path)) fail("socket path too long");
  if (!haveRequest) fail("--request is required\n" + std::string(kUsage));
  // The server answers at the first line feed; the tool appends it.
  if (options.request.find('\n') != std::string::npos) fail("--request must be one line");
  if (options.clients < 1 || options.clients > 4096) fail("--clients must be 1..4096");
  if (options.requests < 1) fail("--requests must be at least 1");
  if (!(options.seconds > 0 && options.seconds <= 86400)) fail("--seconds must be in (0, 86400]");
  if (options.ioTimeoutMs < 1) fail("--io-timeout-ms must be at least 1");
  if (options.maxReply < 2) fail("--max-reply must be at least 2");
  return options;
}

// The server's CPU time (user + system) in seconds, from /proc/PID/stat.
std::optional<double> serverCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces; fields 14 and 15
  // (utime, stime) are the 12th and 13th after the closing parenthesis.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (!fields) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's resident set size in kB (VmRSS of /proc/PID/status).
std::optional<long> serverRssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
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
      : line_(options.request + "\n"), expect_(options.expect), maxReply_(options.maxReply) {
    std::memset(&address_, 0, sizeof(address_));
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, options.socket.data(), options.socket.size());
    timeout_.tv_sec = options.ioTimeoutMs / 1000;
    timeout_.tv_usec = (options.ioTimeoutMs % 1000) * 1000;
  }

  // One whole exchange; `reply` is scratch space owned by the calling thread and holds the
  // bytes received afterwards (the first `replyBytes`, or up to the failure).
  Outcome exchange(std::string& reply, std::size_t& have) const {
    have = 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {0, "socket", errno, false};
    Outcome outcome = run(fd, reply, have);
    close(fd);
    return outcome;
  }

 private:
  Outcome run(int fd, std::string& reply, std::size_t& have) const {
    // The send time-out also bounds a connect that waits for room in a full backlog.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout_, sizeof(timeout_));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout_, sizeof(timeout_));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0) {
      return {0, "connect", errno, false};
    }
    for (std::size_t sent = 0; sent < line_.size();) {
      ssize_t n = send(fd, line_.data() + sent, line_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {0, "send", n < 0 ? errno : 0, false};
      sent += static_cast<std::size_t>(n);
    }
    if (reply.size() < kFirstBuffer) reply.resize(std::min(kFirstBuffer, maxReply_));
    for (;;) {
      if (have == reply.size()) {
        if (reply.size() >= maxReply_) return {0, "reply too long", 0, false};
        reply.resize(std::min(reply.size() * 2, maxReply_));
      }
      ssize_t n = recv(fd, reply.data() + have, reply.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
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

  std::string line_;
  std::string expect_;
  std::size_t maxReply_;
  sockaddr_un address_;
  timeval timeout_;
};

struct ClientResult {
  std::vector<std::uint32_t> latenciesNs;  // Of accepted replies; saturates at ~4.29 s.
  std::uint64_t replyBytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t badReplies = 0;
};

double percentileUs(std::vector<std::uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                   values.end());
  return values[rank] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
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

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
  auto running = [&] {
    return !stopRequested.load(std::memory_order_relaxed) && Clock::now() < deadline;
  };
  std::atomic<std::uint64_t> warmupClaimed{0};
  std::atomic<std::uint64_t> claimed{0};
  std::mutex sharedMutex;  // Guards firstError and the replies file.
  std::string firstError;
  std::barrier warmedUp(options.clients + 1);
  std::barrier go(options.clients + 1);
  std::vector<ClientResult> results(static_cast<std::size_t>(options.clients));

  auto noteError = [&](const Outcome& outcome, std::string_view received) {
    std::lock_guard lock(sharedMutex);
    if (!firstError.empty()) return;
    firstError = outcome.error;
    if (outcome.errnum != 0) firstError += std::string(": ") + std::strerror(outcome.errnum);
    if (!received.empty()) {
      // Quoted on one line, line feeds written as \n.
      firstError += ": ";
      for (char c : received.substr(0, kShownReply)) {
        if (c == '\n') {
          firstError += "\\n";
        } else {
          firstError += c;
        }
      }
      if (received.size() > kShownReply) firstError += "...";
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (auto& result : results) {
    threads.emplace_back([&] {
      std::string reply;
      std::size_t have = 0;
      while (warmupClaimed.fetch_add(1, std::memory_order_relaxed) < options.warmup && running()) {
        exchanger.exchange(reply, have);
      }
      warmedUp.arrive_and_wait();
      go.arrive_and_wait();
      result.latenciesNs.reserve(
          std::min<std::uint64_t>(options.requests / results.size() + 16, 1u << 20));
      while (claimed.fetch_add(1, std::memory_order_relaxed) < options.requests) {
        auto begin = Clock::now();
        if (begin >= deadline || stopRequested.load(std::memory_order_relaxed)) break;
        Outcome outcome = exchanger.exchange(reply, have);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin);
        if (outcome.error != nullptr) {
          ++result.errors;
          if (outcome.badReply) ++result.badReplies;
          noteError(outcome, std::string_view(reply.data(), have));
          continue;
        }
        result.replyBytes += outcome.replyBytes;
        result.latenciesNs.push_back(
            static_cast<std::uint32_t>(std::min<std::int64_t>(ns.count(), UINT32_MAX)));
        if (replies != nullptr) {
          std::lock_guard lock(sharedMutex);
          std::fwrite(reply.data(), 1, outcome.replyBytes, replies);
        }
      }
    });
  }

  warmedUp.arrive_and_wait();
  std::optional<double> cpuBefore;
  if (options.serverPid) cpuBefore = serverCpuSeconds(*options.serverPid);
  const auto measureStart = Clock::now();
  go.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - measureStart).count();
  std::optional<double> cpuAfter;
  std::optional<long> rssKb;
  if (options.serverPid) {
    cpuAfter = serverCpuSeconds(*options.serverPid);
    rssKb = serverRssKb(*options.serverPid);
  }
  if (replies != nullptr) std::fclose(replies);

  std::vector<std::uint32_t> latencies;
  std::uint64_t replyBytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t badReplies = 0;
  for (auto& result : results) {
    latencies.insert(latencies.end(), result.latenciesNs.begin(), result.latenciesNs.end());
    replyBytes += result.replyBytes;
    errors += result.errors;
    badReplies += result.badReplies;
  }
  const auto answers = static_cast<std::uint64_t>(latencies.size());

  std::printf("clients=%d answers=%llu errors=%llu bad_replies=%llu seconds=%.3f rps=%.0f",
              options.clients, static_cast<unsigned long long>(answers),
              static_cast<unsigned long long>(errors), static_cast<unsigned long long>(badReplies),
              elapsed, elapsed > 0 ? static_cast<double>(answers) / elapsed : 0.0);
  std::printf(" p50_us=%.1f p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f",
              percentileUs(latencies, 0.50), percentileUs(latencies, 0.90),
              percentileUs(latencies, 0.99), percentileUs(latencies, 0.999),
              percentileUs(latencies, 1.0));
  std::printf(" reply_bytes=%.0f",
              answers > 0 ? static_cast<double>(replyBytes) / static_cast<double>(answers) : 0.0);
  if (cpuBefore && cpuAfter) {
    double cpuUs = (*cpuAfter - *cpuBefore) * 1e6;
    std::printf(" server_cpu_s=%.2f cpu_us_per_answer=%.2f", *cpuAfter - *cpuBefore,
                answers > 0 ? cpuUs / static_cast<double>(answers) : 0.0);
  } else if (options.serverPid) {
    std::printf(" cpu_us_per_answer=unknown");
  }
  if (options.serverPid) {
    if (rssKb) {
      std::printf(" rss_kb=%ld", *rssKb);
    } else {
      std::printf(" rss_kb=unknown");
    }
  }
  std::printf("\n");
  std::fflush(stdout);
  if (!firstError.empty()) {
    std::fprintf(stderr, "mwk-control-load: first error: %s\n", firstError.c_str());
  }
  return answers > 0 ? 0 : 1;
}
