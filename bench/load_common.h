#pragma once
// What the socket load tools share: the common command-line options, the bounded Unix-socket
// (or loopback TCP) client side of one exchange, the client threads' warm-up and measured phases, the server's
// figures from /proc, and the latency and server fields of the result line. Header-only; plain
// POSIX. Threading: measure() runs one thread per client; everything else runs on the caller's.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <netinet/in.h>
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
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mwk::bench {

using Clock = std::chrono::steady_clock;

// Writes "<tool>: " + line to standard error and exits with status 2. Each tool defines it.
[[noreturn]] void fail(const std::string& line);

// The options every load tool takes; `requests` has the tool's own default.
struct LoadOptions {
  explicit LoadOptions(std::uint64_t defaultRequests) : requests(defaultRequests) {}

  std::string socket;
  int clients = 1;
  std::uint64_t requests;
  double seconds = 10;
  std::uint64_t warmup = 0;
  int tcpPort = 0;  // Set: connect to 127.0.0.1 on this port instead of the socket.
  std::optional<int> serverPid;
  std::vector<int> alsoPids;  // Their CPU time counts as the server's too.
  int ioTimeoutMs = 5000;
};

template <typename T>
T parseNumber(const std::string& name, const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    fail("bad value for " + name + ": " + text);
  }
  return value;
}

// Reads "--name value" pairs; --help or -h prints `usage` and exits with status 0. The common
// options land in `options`; any other name goes to `other(name, value)`, which returns false
// when it does not know the name either.
inline void parseArguments(
    int argc, char** argv, std::string_view usage, LoadOptions& options,
    const std::function<bool(const std::string& name, const std::string& value)>& other) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(usage.data(), stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) fail("missing value for " + name + "\n" + std::string(usage));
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
    } else if (name == "--tcp") {
      options.tcpPort = parseNumber<int>(name, value);
    } else if (name == "--server-pid") {
      options.serverPid = parseNumber<int>(name, value);
    } else if (name == "--also-pid") {
      options.alsoPids.push_back(parseNumber<int>(name, value));
    } else if (name == "--io-timeout-ms") {
      options.ioTimeoutMs = parseNumber<int>(name, value);
    } else if (!other(name, value)) {
      fail("unknown option " + name + "\n" + std::string(usage));
    }
  }
}

// Fails unless a socket path was given that fits a Unix socket address, or a TCP port.
inline void checkSocket(const LoadOptions& options, std::string_view usage) {
  if (options.tcpPort != 0) {
    if (options.tcpPort < 1 || options.tcpPort > 65535) fail("--tcp must be a port 1..65535");
    return;
  }
  if (options.socket.empty()) fail("--socket is required\n" + std::string(usage));
  if (options.socket.size() >= sizeof(sockaddr_un::sun_path)) fail("socket path too long");
}

// Fails unless the client count, the bounds of the run and the time-out are in range.
inline void checkLimits(const LoadOptions& options) {
  if (options.clients < 1 || options.clients > 4096) fail("--clients must be 1..4096");
  if (options.requests < 1) fail("--requests must be at least 1");
  if (!(options.seconds > 0 && options.seconds <= 86400)) fail("--seconds must be in (0, 86400]");
  if (options.ioTimeoutMs < 1) fail("--io-timeout-ms must be at least 1");
}

// One process's CPU time (user + system) in seconds, from /proc/PID/stat.
inline std::optional<double> processCpuSeconds(int pid) {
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

// The server's CPU time (user + system) in seconds, from /proc/PID/stat; with `also`, theirs
// added.
inline std::optional<double> serverCpuSeconds(int pid, const std::vector<int>& also = {}) {
  std::optional<double> total = processCpuSeconds(pid);
  for (const int other : also) {
    const std::optional<double> more = processCpuSeconds(other);
    if (!total || !more) return std::nullopt;
    *total += *more;
  }
  return total;
}

// The server's resident set size in kB (VmRSS of /proc/PID/status).
inline std::optional<long> serverRssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// The socket address and the per-operation time-out of every exchange.
class SocketTarget {
 public:
  explicit SocketTarget(const LoadOptions& options) {
    std::memset(&address_, 0, sizeof(address_));
    if (options.tcpPort != 0) {
      auto* inet = reinterpret_cast<sockaddr_in*>(&address_);
      inet->sin_family = AF_INET;
      inet->sin_port = htons(static_cast<std::uint16_t>(options.tcpPort));
      inet->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length_ = sizeof(sockaddr_in);
    } else {
      auto* local = reinterpret_cast<sockaddr_un*>(&address_);
      local->sun_family = AF_UNIX;
      std::memcpy(local->sun_path, options.socket.data(), options.socket.size());
      length_ = sizeof(sockaddr_un);
    }
    timeout_.tv_sec = options.ioTimeoutMs / 1000;
    timeout_.tv_usec = (options.ioTimeoutMs % 1000) * 1000;
  }

  int family() const { return address_.ss_family; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return length_; }
  const timeval& timeout() const { return timeout_; }

 private:
  sockaddr_storage address_;
  socklen_t length_ = 0;
  timeval timeout_;
};

// One exchange's connection: connects to the target and writes `bytes` whole. When that fails,
// error() names the step ("socket", "connect", "send") and errnum() its errno (0 when send
// wrote nothing). The socket closes when the object goes.
class Connection {
 public:
  Connection(const SocketTarget& target, std::string_view bytes) {
    fd_ = socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      stopAt("socket", errno);
      return;
    }
    // The send time-out also bounds a connect that waits for room in a full backlog.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &target.timeout(), sizeof(target.timeout()));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &target.timeout(), sizeof(target.timeout()));
    if (connect(fd_, target.address(), target.length()) != 0) {
      stopAt("connect", errno);
      return;
    }
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stopAt("send", n < 0 ? errno : 0);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const char* error() const { return error_; }
  int errnum() const { return errnum_; }
  // Receives into data[0, size): bytes read, 0 at the end of the stream, -1 on an error (with
  // errno set). Retries when interrupted.
  ssize_t receive(char* data, std::size_t size) const {
    for (;;) {
      ssize_t n = recv(fd_, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

 private:
  void stopAt(const char* step, int errnum) {
    error_ = step;
    errnum_ = errnum;
  }

  int fd_ = -1;
  const char* error_ = nullptr;
  int errnum_ = 0;
};

// The first error of a run, kept once for standard error; safe to note from any thread.
class FirstError {
 public:
  // `received`, when not empty, is quoted after the error on one line (line feeds as \n), cut
  // to `shown` bytes and "..." when longer.
  void note(const char* error, int errnum, std::string_view received = {}, std::size_t shown = 0) {
    std::lock_guard lock(mutex_);
    if (!text_.empty()) return;
    text_ = error;
    if (errnum != 0) text_ += std::string(": ") + std::strerror(errnum);
    if (!received.empty()) {
      text_ += ": ";
      for (char c : received.substr(0, shown)) {
        if (c == '\n') {
          text_ += "\\n";
        } else {
          text_ += c;
        }
      }
      if (received.size() > shown) text_ += "...";
    }
  }
  // Empty when there was none. Read after the clients have ended.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// What the measured phase gave.
struct Measurement {
  std::vector<std::uint32_t> latenciesNs;  // Of counted exchanges; saturates at ~4.29 s.
  double seconds = 0;
  std::optional<double> cpuBefore, cpuAfter;  // The server's, given --server-pid.
  std::optional<long> rssKb;                  // The server's after the phase, given --server-pid.
};

// Runs one thread per element of `clients`: warm-up exchanges, claimed from options.warmup,
// while time is left; then, once every client is warm, exchanges claimed from options.requests
// until the deadline (options.seconds from the start) or until `stopped()`. A Client has
// `exchange()`, returning an outcome, and `bool tally(outcome)`, which counts the outcome and
// says whether its time goes into the latencies. Each thread reserves room for its share of
// latencies, up to `maxReserved`.
template <typename Client>
Measurement measure(
    const LoadOptions& options, std::vector<Client>& clients, std::uint64_t maxReserved,
    bool (*stopped)() = [] { return false; }) {
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
  std::atomic<std::uint64_t> warmupClaimed{0};
  std::atomic<std::uint64_t> claimed{0};
  const auto parties = static_cast<std::ptrdiff_t>(clients.size() + 1);
  std::barrier warmedUp(parties);
  std::barrier go(parties);
  std::vector<std::vector<std::uint32_t>> latencies(clients.size());

  std::vector<std::thread> threads;
  threads.reserve(clients.size());
  for (std::size_t index = 0; index < clients.size(); ++index) {
    threads.emplace_back([&, index] {
      Client& client = clients[index];
      std::vector<std::uint32_t>& latenciesNs = latencies[index];
      while (warmupClaimed.fetch_add(1, std::memory_order_relaxed) < options.warmup && !stopped() &&
             Clock::now() < deadline) {
        client.exchange();
      }
      warmedUp.arrive_and_wait();
      go.arrive_and_wait();
      latenciesNs.reserve(
          std::min<std::uint64_t>(options.requests / clients.size() + 16, maxReserved));
      while (claimed.fetch_add(1, std::memory_order_relaxed) < options.requests) {
        auto begin = Clock::now();
        if (begin >= deadline || stopped()) break;
        auto outcome = client.exchange();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin);
        if (!client.tally(outcome)) continue;
        latenciesNs.push_back(
            static_cast<std::uint32_t>(std::min<std::int64_t>(ns.count(), UINT32_MAX)));
      }
    });
  }

  Measurement result;
  warmedUp.arrive_and_wait();
  if (options.serverPid) result.cpuBefore = serverCpuSeconds(*options.serverPid, options.alsoPids);
  const auto measureStart = Clock::now();
  go.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - measureStart).count();
  if (options.serverPid) {
    result.cpuAfter = serverCpuSeconds(*options.serverPid, options.alsoPids);
    result.rssKb = serverRssKb(*options.serverPid);
  }
  for (const auto& own : latencies) {
    result.latenciesNs.insert(result.latenciesNs.end(), own.begin(), own.end());
  }
  return result;
}

inline double percentileUs(std::vector<std::uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                   values.end());
  return values[rank] / 1000.0;
}

// Prints the latency fields of the result line (" p50_us=... max_us=...").
inline void printLatencies(std::vector<std::uint32_t>& latenciesNs) {
  std::printf(" p50_us=%.1f p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f",
              percentileUs(latenciesNs, 0.50), percentileUs(latenciesNs, 0.90),
              percentileUs(latenciesNs, 0.99), percentileUs(latenciesNs, 0.999),
              percentileUs(latenciesNs, 1.0));
}

// Prints the server's fields of the result line, given --server-pid: its CPU time in all and
// per answer, and its resident memory ("unknown" where /proc did not tell).
inline void printServerFigures(const LoadOptions& options, const Measurement& measurement,
                               std::uint64_t answers) {
  if (measurement.cpuBefore && measurement.cpuAfter) {
    double cpuSeconds = *measurement.cpuAfter - *measurement.cpuBefore;
    double cpuUs = cpuSeconds * 1e6;
    std::printf(" server_cpu_s=%.2f cpu_us_per_answer=%.2f", cpuSeconds,
                answers > 0 ? cpuUs / static_cast<double>(answers) : 0.0);
  } else if (options.serverPid) {
    std::printf(" cpu_us_per_answer=unknown");
  }
  if (options.serverPid) {
    if (measurement.rssKb) {
      std::printf(" rss_kb=%ld", *measurement.rssKb);
    } else {
      std::printf(" rss_kb=unknown");
    }
  }
}

}  // namespace mwk::bench
