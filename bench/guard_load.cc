// mwk-guard-load: plays the reverse proxy against a guard socket. Each of N client threads
// loops: connect, write one request head, read the answer to the end of the stream, close.
// Bounded by a request count and a wall-clock limit. Prints one line of key=value pairs:
// throughput, latency percentiles, answer counts and, given --server-pid, the server's CPU time
// per answer and its resident memory.
// Threading: one thread per client; counters are atomics, latencies per-thread vectors.
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/load_common.h"

namespace mwk::bench {

void fail(const std::string& line) {
  std::fprintf(stderr, "mwk-guard-load: %s\n", line.c_str());
  std::exit(2);
}

namespace {

constexpr std::size_t kMaxAnswer = 65536;
constexpr std::string_view kUsage =
    "usage: mwk-guard-load (--socket PATH | --tcp PORT) [--clients N] [--requests TOTAL]\n"
    "                      [--seconds MAX] [--warmup N] [--header 'Name: value']...\n"
    "                      [--server-pid PID [--also-pid PID]...] [--io-timeout-ms MS]\n";

struct Options : LoadOptions {
  Options() : LoadOptions(100000) {}

  std::vector<std::string> headers;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  const auto header = [&](const std::string& name, const std::string& value) {
    if (name != "--header") return false;
    options.headers.push_back(value);
    return true;
  };
  parseArguments(argc, argv, kUsage, options, header);
  checkSocket(options, kUsage);
  checkLimits(options);
  return options;
}

// What one exchange gave: the HTTP status (0 for an error) and, on error, why.
struct Outcome {
  int status = 0;
  const char* error = nullptr;
  int errnum = 0;
};

class Exchanger {
 public:
  Exchanger(const Options& options, std::string head) : target_(options), head_(std::move(head)) {}

  // One whole exchange; `answer` is scratch space owned by the calling thread.
  Outcome exchange(std::string& answer) const {
    const Connection connection(target_, head_);
    if (connection.error() != nullptr) return {0, connection.error(), connection.errnum()};
    answer.resize(kMaxAnswer);
    std::size_t have = 0;
    for (;;) {
      if (have == answer.size()) return {0, "answer too long", 0};
      ssize_t n = connection.receive(answer.data() + have, answer.size() - have);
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

 private:
  SocketTarget target_;
  std::string head_;
};

// One client thread's scratch answer and counts.
class Client {
 public:
  Client(const Exchanger& exchanger, FirstError& firstError)
      : exchanger_(&exchanger), firstError_(&firstError) {}

  Outcome exchange() { return exchanger_->exchange(answer_); }
  // Counts `outcome`; true when it was an answer.
  bool tally(const Outcome& outcome) {
    if (outcome.status == 0) {
      ++errors;
      firstError_->note(outcome.error, outcome.errnum);
      return false;
    }
    ++statuses[outcome.status];
    return true;
  }

  std::map<int, std::uint64_t> statuses;
  std::uint64_t errors = 0;

 private:
  const Exchanger* exchanger_;
  FirstError* firstError_;
  std::string answer_;
};

int run(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (const auto& header : options.headers) head += header + "\r\n";
  head += "\r\n";
  const Exchanger exchanger(options, head);
  FirstError firstError;
  std::vector<Client> clients;
  for (int i = 0; i < options.clients; ++i) clients.emplace_back(exchanger, firstError);

  Measurement measurement = measure(options, clients, 1u << 24);

  std::map<int, std::uint64_t> statuses;
  std::uint64_t errors = 0;
  for (const Client& client : clients) {
    for (auto [status, count] : client.statuses) statuses[status] += count;
    errors += client.errors;
  }
  const auto answers = static_cast<std::uint64_t>(measurement.latenciesNs.size());
  const double elapsed = measurement.seconds;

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
  printLatencies(measurement.latenciesNs);
  printServerFigures(options, measurement, answers);
  std::printf(" status=%s\n", statusText.c_str());
  std::fflush(stdout);
  if (const std::string text = firstError.text(); !text.empty()) {
    std::fprintf(stderr, "mwk-guard-load: first error: %s\n", text.c_str());
  }
  return answers > 0 ? 0 : 1;
}

}  // namespace
}  // namespace mwk::bench

int main(int argc, char** argv) { return mwk::bench::run(argc, argv); }
