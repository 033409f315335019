// mwk-guard-load: plays the reverse proxy against a guard socket. Each of N client threads
// loops: connect, write one request head, read the answer to the end of the stream, close.
// Bounded by a request count and a wall-clock limit. Prints one line of key=value pairs:
// throughput, latency percentiles, answer counts and, given --server-pid, the server's CPU time
// per answer and its resident memory.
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
#include <map>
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

constexpr std::size_t kMaxAnswer = 65536;
constexpr std::string_view kUsage =
    "usage: mwk-guard-load --socket PATH [--clients N] [--requests TOTAL] [--seconds MAX]\n"
    "                      [--warmup N] [--header 'Name: value']... [--server-pid PID]\n"
    "                      [--io-timeout-ms MS]\n";

struct Options {
  std::string socket;
  int clients = 1;
  std::uint64_t requests = 100000;
  double seconds = 10;
  std::uint64_t warmup = 0;
  std::vector<std::string> headers;
  std::optional<int> serverPid;
  int ioTimeoutMs = 5000;
};

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "mwk-guard-load: %s\n", line.c_str());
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
    } else if (name == "--clients") {
      options.clients = parseNumber<int>(name, value);
    } else if (name == "--requests") {
      options.requests = parseNumber<std::uint64_t>(name, value);
    } else if (name == "--seconds") {
      options.seconds = parseNumber<double>(name, value);
    } else if (name == "--warmup") {
      options.warmup = parseNumber<std::uint64_t>(name, value);
    } else if (name == "--header") {
      options.headers.push_back(value);
    } else if (name == "--server-pid") {
      options.serverPid = parseNumber<int>(name, value);
    } else if (name == "--io-timeout-ms") {
      options.ioTimeoutMs = parseNumber<int>(name, value);
    } else {
      fail("unknown option " + name + "\n" + std::string(kUsage));
    }
  }
  if (options.socket.empty()) fail("--socket is required\n" + std::string(kUsage));
  if (options.socket.size() >= sizeof(sockaddr_un::sun_path)) fail("socket path too long");
  if (options.clients < 1 || options.clients > 4096) fail("--clients must be 1..4096");
  if (options.requests < 1) fail("--requests must be at least 1");
  if (!(options.seconds > 0 && options.seconds <= 86400)) fail("--seconds must be in (0, 86400]");
  if (options.ioTimeoutMs < 1) fail("--io-timeout-ms must be at least 1");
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

// What one exchange gave: the HTTP status (0 for an error) and, on error, why.
struct Outcome {
  int status = 0;
  const char* error = nullptr;
  int errnum = 0;
};

class Exchanger {
 public:
  Exchanger(const Options& options, std::string head) : head_(std::move(head)) {
    std::memset(&address_, 0, sizeof(address_));
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, options.socket.data(), options.socket.size());
    timeout_.tv_sec = options.ioTimeoutMs / 1000;
    timeout_.tv_usec = (options.ioTimeoutMs % 1000) * 1000;
  }

  // One whole exchange; `answer` is scratch space owned by the calling thread.
  Outcome exchange(std::string& answer) const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {0, "socket", errno};
    Outcome outcome = run(fd, answer);
    close(fd);
    return outcome;
  }

 private:
  Outcome run(int fd, std::string& answer) const {
    // The send time-out also bounds a connect that waits for room in a full backlog.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout_, sizeof(timeout_));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout_, sizeof(timeout_));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0) {
      return {0, "connect", errno};
    }
    for (std::size_t sent = 0; sent < head_.size();) {
      ssize_t n = send(fd, head_.data() + sent, head_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {0, "send", n < 0 ? errno : 0};
      sent += static_cast<std::size_t>(n);
    }
    answer.resize(kMaxAnswer);
    std::size_t have = 0;
    for (;;) {
      if (have == answer.size()) return {0, "answer too long", 0};
      ssize_t n = recv(fd, answer.data() + have, answer.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, "recv", errno};
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    std::string_view text(answer.data(), have);
    constexpr std::string_view kPrefix = "HTTP/1.1 ";
    if (text.substr(0, kPrefix.size()) != kPrefix || text.size() < kPrefix.size() + 3) {
      return {0, have == 0 ? "closed without an answer" : "not an HTTP/1.1 answer", 0};
    }
    int status = 0;
    auto digits = text.substr(kPrefix.size(), 3);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (ec != std::errc() || end != digits.data() + digits.size() || status < 100) {
      return {0, "bad status code", 0};
    }
    return {status, nullptr, 0};
  }

  std::string head_;
  sockaddr_un address_;
  timeval timeout_;
};

struct ClientResult {
  std::vector<std::uint32_t> latenciesNs;  // Of measured answers; saturates at ~4.29 s.
  std::map<int, std::uint64_t> statuses;
  std::uint64_t errors = 0;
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

  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (const auto& header : options.headers) head += header + "\r\n";
  head += "\r\n";
  const Exchanger exchanger(options, head);

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
  std::atomic<std::uint64_t> warmupClaimed{0};
  std::atomic<std::uint64_t> claimed{0};
  std::mutex firstErrorMutex;
  std::string firstError;
  std::barrier warmedUp(options.clients + 1);
  std::barrier go(options.clients + 1);
  std::vector<ClientResult> results(static_cast<std::size_t>(options.clients));

  auto noteError = [&](const Outcome& outcome) {
    std::lock_guard lock(firstErrorMutex);
    if (!firstError.empty()) return;
    firstError = outcome.error;
    if (outcome.errnum != 0) firstError += std::string(": ") + std::strerror(outcome.errnum);
  };

  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (auto& result : results) {
    threads.emplace_back([&] {
      std::string answer;
      while (warmupClaimed.fetch_add(1, std::memory_order_relaxed) < options.warmup &&
             Clock::now() < deadline) {
        exchanger.exchange(answer);
      }
      warmedUp.arrive_and_wait();
      go.arrive_and_wait();
      result.latenciesNs.reserve(
          std::min<std::uint64_t>(options.requests / results.size() + 16, 1u << 24));
      while (claimed.fetch_add(1, std::memory_order_relaxed) < options.requests) {
        auto begin = Clock::now();
        if (begin >= deadline) break;
        Outcome outcome = exchanger.exchange(answer);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin);
        if (outcome.status == 0) {
          ++result.errors;
          noteError(outcome);
          continue;
        }
        ++result.statuses[outcome.status];
        result.latenciesNs.push_back(
            static_cast<std::uint32_t>(std::min<std::int64_t>(ns.count(), UINT32_MAX)));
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

  std::vector<std::uint32_t> latencies;
  std::map<int, std::uint64_t> statuses;
  std::uint64_t errors = 0;
  for (auto& result : results) {
    latencies.insert(latencies.end(), result.latenciesNs.begin(), result.latenciesNs.end());
    for (auto [status, count] : result.statuses) statuses[status] += count;
    errors += result.errors;
  }
  const auto answers = static_cast<std::uint64_t>(latencies.size());

  std::string statusText;
  for (auto [status, count] : statuses) {
    if (!statusText.empty()) statusText += ",";
    statusText += std::to_string(status);
    if (statuses.size() > 1) statusText += ":" + std::to_string(count);
  }
  if (statusText.empty()) statusText = "none";

  std::printf("clients=%d answers=%llu errors=%llu seconds=%.3f rps=%.0f", options.clients,
              static_cast<unsigned long long>(answers), static_cast<unsigned long long>(errors),
              elapsed, elapsed > 0 ? static_cast<double>(answers) / elapsed : 0.0);
  std::printf(" p50_us=%.1f p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f",
              percentileUs(latencies, 0.50), percentileUs(latencies, 0.90),
              percentileUs(latencies, 0.99), percentileUs(latencies, 0.999),
              percentileUs(latencies, 1.0));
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
  std::printf(" status=%s\n", statusText.c_str());
  std::fflush(stdout);
  if (!firstError.empty()) {
    std::fprintf(stderr, "mwk-guard-load: first error: %s\n", firstError.c_str());
  }
  return answers > 0 ? 0 : 1;
}
