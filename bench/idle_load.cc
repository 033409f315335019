// mwk-idle-load: holds many connections to a socket open without ever completing a request, as
// idle or stalled peers would, and measures what they cost the server in resident memory, and
// whether that memory comes back once they have gone. Prints one line of key=value pairs per
// round. Threading: one thread.
#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/load_common.h"

namespace mwk::bench {

void fail(const std::string& line) {
  std::fprintf(stderr, "mwk-idle-load: %s\n", line.c_str());
  std::exit(2);
}

namespace {

constexpr std::string_view kUsage =
    "usage: mwk-idle-load --socket PATH --server-pid PID [--connections N] [--rounds N]\n"
    "                     [--partial BYTES] [--settle-ms MS]\n"
    "Opens N connections (default 5000), each sending BYTES of an unfinished request head\n"
    "(default 0), waits until the server holds them all, closes them, waits until it has let\n"
    "them go; --rounds times (default 3). Per round: the server's VmRSS before, with the\n"
    "connections held, and after.\n";

struct Options : LoadOptions {
  Options() : LoadOptions(1) {}

  int connections = 5000;
  int rounds = 3;
  std::size_t partial = 0;
  int settleMs = 1000;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  parseArguments(argc, argv, kUsage, options, [&](const std::string& name, const std::string& v) {
    if (name == "--connections") {
      options.connections = parseNumber<int>(name, v);
    } else if (name == "--rounds") {
      options.rounds = parseNumber<int>(name, v);
    } else if (name == "--partial") {
      options.partial = parseNumber<std::size_t>(name, v);
    } else if (name == "--settle-ms") {
      options.settleMs = parseNumber<int>(name, v);
    } else {
      return false;
    }
    return true;
  });
  checkSocket(options, kUsage);
  if (!options.serverPid) fail("--server-pid is required\n" + std::string(kUsage));
  if (options.connections < 1 || options.rounds < 1) fail("--connections and --rounds: >= 1");
  return options;
}

// The number of descriptors the server holds; absent when /proc does not show them to us.
std::optional<int> serverDescriptors(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(path.c_str()), closedir);
  if (!directory) return std::nullopt;
  int count = 0;
  while (const dirent* entry = readdir(directory.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

// Waits until the server holds `wanted` descriptors or more (`atLeast`), or at most that many;
// then `settleMs` more, for its memory to come to rest. Without /proc access, only the settle.
void waitForServer(const Options& options, int wanted, bool atLeast) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::optional<int> held = serverDescriptors(*options.serverPid);
    if (!held || (atLeast ? *held >= wanted : *held <= wanted)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options.settleMs));
}

long rss(const Options& options) {
  const std::optional<long> kb = serverRssKb(*options.serverPid);
  if (!kb) fail("cannot read the server's VmRSS");
  return *kb;
}

}  // namespace
}  // namespace mwk::bench

int main(int argc, char** argv) {
  using namespace mwk::bench;
  const Options options = parseOptions(argc, argv);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const SocketTarget target(options);
  const std::string head =
      std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ") + std::string(options.partial, 'p');
  const std::string_view partial = std::string_view(head).substr(0, options.partial);
  const int base = serverDescriptors(*options.serverPid).value_or(0);
  for (int round = 1; round <= options.rounds; ++round) {
    waitForServer(options, base, false);
    const long before = rss(options);
    std::vector<std::unique_ptr<Connection>> held;
    held.reserve(static_cast<std::size_t>(options.connections));
    for (int i = 0; i < options.connections; ++i) {
      held.push_back(std::make_unique<Connection>(target, partial));
      if (held.back()->error()) {
        fail(std::string(held.back()->error()) + " " + std::to_string(i) + ": " +
             std::strerror(held.back()->errnum()));
      }
    }
    waitForServer(options, base + options.connections, true);
    const long with = rss(options);
    held.clear();
    waitForServer(options, base, false);
    const long after = rss(options);
    std::printf(
        "round=%d connections=%d partial=%zu before_kb=%ld held_kb=%ld per_connection_b=%ld "
        "after_kb=%ld\n",
        round, options.connections, options.partial, before, with,
        (with - before) * 1024 / options.connections, after);
    std::fflush(stdout);
  }
  return 0;
}
