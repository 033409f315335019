// mwk-service: process entry. Wires the real implementations together, starts both socket
// servers and hands the main thread to the main loop, which serves SIGTERM.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "activity/activity_log.h"
#include "app/command_line.h"
#include "app/startup_paths.h"
#include "cloudflare/cloudflare_client.h"
#include "cloudflare/connector_health.h"
#include "cloudflare/tunnel_records.h"
#include "connectors/connectors.h"
#include "control/dispatch.h"
#include "core/blocking_pool.h"
#include "core/note.h"
#include "core/paths.h"
#include "core/unix_server.h"
#include "core/version.h"
#include "guard/guard_exchange.h"
#include "metrics/counters.h"
#include "metrics/exposition.h"
#include "metrics/figures.h"
#include "metrics/metrics_listener.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/https_transport.h"
#include "platform/process_launcher.h"
#include "platform/random_source.h"
#include "platform/serial_queue.h"
#include "platform/sqlite_secret_store.h"
#include "platform/store_lock.h"
#include "platform/trusted_paths.h"
#include "store/bearer_key.h"
#include "store/store.h"
#include "tools/store_tools.h"

namespace {

using namespace mwk;

constexpr char kBuildTag[] = "A";

// Lets the service use every descriptor it may: each guard request holds one.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Keeps credentials out of crash dumps, and the process's memory from other processes of the
// same user (no ptrace, no /proc/PID/mem). Children get their own setting back at exec.
void keepMemoryPrivate() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

void noteLine(const std::string& line) { core::note(line); }

// Held shared for the life of the process, so that a change of the store's key, which takes it
// exclusively, cannot run under the service; a change under way is waited out first.
void holdStoreLock(platform::Files& files, const std::string& databasePath) {
  files.createDirectories(core::directoryPart(databasePath), 0700);
  static platform::StoreLock lock(databasePath);
  auto state = lock.lock(platform::StoreLock::Mode::kShared, /*wait=*/false);
  if (state == platform::StoreLock::State::kBusy) {
    core::note("waiting for the change of the store's key to end");
    state = lock.lock(platform::StoreLock::Mode::kShared, /*wait=*/true);
  }
  if (state == platform::StoreLock::State::kFailed) {
    core::note("could not lock the store: " + lock.failure());
  }
}

// `mwk-service store ...`: the operator's tools, instead of the service.
int runStoreTools(const std::vector<std::string>& arguments) {
  platform::SystemRandom random;
  return tools::storeCommand({arguments.begin() + 1, arguments.end()},
                             platform::secretStoreLocationFromEnvironment(), random, std::cout,
                             std::cerr);
}

// The connections and tunnels in the store, counted by their accounts (nothing is decrypted).
// The metrics' view of each connector the supervisor reports.
std::vector<metrics::ConnectorFigures> connectorFigures(
    const std::vector<cloudflare::ConnectorHealth>& connectors) {
  std::vector<metrics::ConnectorFigures> figures;
  for (const cloudflare::ConnectorHealth& health : connectors) {
    metrics::ConnectorFigures& tunnel = figures.emplace_back();
    tunnel.tunnel = health.tunnelId;
    tunnel.running = health.state == cloudflare::connector_state::kRunning;
    tunnel.launches = static_cast<std::uint64_t>(health.launches);
    tunnel.restarts = static_cast<std::uint64_t>(health.restarts);
    if (health.lastExit) {
      metrics::LastExit& last = tunnel.lastExit.emplace();
      if (health.lastExit->code) last.code = static_cast<int>(*health.lastExit->code);
      if (health.lastExit->signal) last.signal = static_cast<int>(*health.lastExit->signal);
      last.at = health.lastExit->time;
    }
  }
  return figures;
}

metrics::StoredCounts storedCounts(const store::Store& store) {
  metrics::StoredCounts counts;
  for (const std::string& account : store.accounts()) {
    if (store::isKeyId(account)) ++counts.connections;
    if (account.starts_with(cloudflare::kTunnelAccountPrefix)) ++counts.tunnels;
  }
  return counts;
}

app::KeySource keySource(const platform::SecretStoreLocation& location) {
  if (location.createKey) return app::KeySource::kBesideStore;
  const auto named = platform::processEnvironment("MWK_KEYCHAIN_KEY");
  return named && !named->empty() ? app::KeySource::kNamed : app::KeySource::kCredential;
}

}  // namespace

int main(int argc, char** argv) {
  keepMemoryPrivate();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (const auto information = app::informationAsked(arguments)) {
    std::fputs(information->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!arguments.empty() && arguments.front() == "store") return runStoreTools(arguments);
  const auto commandLine = app::parseCommandLine(arguments);
  if (!commandLine) core::fatal(app::kUsage);

  std::optional<metrics::ListenAddress> metricsAddress;
  if (commandLine->metricsListen) {
    auto parsed = metrics::parseListenAddress(*commandLine->metricsListen);
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
      core::fatal("usage: --metrics-listen " + *commandLine->metricsListen + ": " + *reason +
                  " (give 127.0.0.1:PORT or [::1]:PORT)");
    }
    metricsAddress = std::get<metrics::ListenAddress>(std::move(parsed));
  }

  core::note(std::string("mwk-service build ") + kBuildTag + " starting");
  std::optional<gid_t> guardGroup;
  if (commandLine->guardGroup) {
    guardGroup = app::lookupGroup(*commandLine->guardGroup);
    if (!guardGroup) core::fatal("unknown group " + *commandLine->guardGroup);
  }
  // A peer that goes away never ends the service; children get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // Every object below lives until the process ends: exits go through core::exitNow.
  static platform::PosixFiles files;
  const std::string guardDirectory = core::directoryPart(commandLine->guardPath);
  const std::string controlDirectory = core::directoryPart(commandLine->controlPath);
  files.createDirectories(guardDirectory, 0700);
  files.createDirectories(controlDirectory, 0700);
  ::umask(077);

  // Nothing is bound, read or opened in a directory, and the store is not touched, before
  // the paths are known to be the service's own.
  const platform::SecretStoreLocation storeLocation =
      platform::secretStoreLocationFromEnvironment();
  const app::StartupCheck check = app::checkStartupPaths(
      {guardDirectory, controlDirectory, commandLine->owner, guardGroup.has_value(),
       storeLocation.databasePath, storeLocation.keyPath, keySource(storeLocation)});
  for (const std::string& line : check.notes) core::note(line);
  if (check.refusal) core::fatal(*check.refusal);
  if (guardGroup) {
    const std::string shared = core::orWorkingDirectory(guardDirectory);
    if (auto failure = platform::shareDirectoryWithGroup(shared, *guardGroup)) {
      core::fatal("could not share " + shared + " with group " + *commandLine->guardGroup + ": " +
                  *failure);
    }
  }

  static platform::SystemClock clock;
  static platform::SystemRandom random;
  static platform::SqliteSecretStore secrets(storeLocation, random);
  holdStoreLock(files, storeLocation.databasePath);
  static store::Store store(secrets);
  static platform::SerialQueue activityQueue("moonwicket.activity");
  static activity::ActivityLog activityLog(files, activityQueue, noteLine);
  static guard::RateLimiter rateLimiter;
  static metrics::Counters& counters = metrics::processCounters();
  static const guard::GuardContext guardContext{
      store,        clock,
      noteLine,     [](activity::ActivityEvent event) { activityLog.record(std::move(event)); },
      &rateLimiter, &counters};

  static platform::PosixProcessLauncher launcher;
  static platform::SerialQueue connectorsQueue("moonwicket.connectors");
  static connectors::ConnectorProgram connectorProgram(platform::processEnvironment,
                                                       connectors::isExecutableFile);
  static connectors::Connectors connectorSupervisor(launcher, files, connectorsQueue, clock, store,
                                                    connectorProgram, controlDirectory, noteLine);
  static const auto started = std::chrono::steady_clock::now();
  static const metrics::Metrics serviceMetrics(
      counters,
      {.version = core::kVersion,
       .storePath = storeLocation.databasePath,
       .uptimeSeconds =
           [] {
             return std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                 .count();
           },
       .stored = [] { return storedCounts(store); },
       .droppedLines = [] { return core::droppedNotes(); },
       .connectors = [] { return connectorFigures(connectorSupervisor.health()); }});

  static control::EntryLocks entryLocks;
  static platform::CurlTransport https;
  static const control::ControlContext controlContext{
      store,
      activityLog,
      random,
      clock,
      noteLine,
      entryLocks,
      https,
      connectorSupervisor,
      cloudflare::cloudflareApiBase(platform::processEnvironment("MWK_CF_API_BASE")),
      &serviceMetrics};

  static core::BlockingPool controlPool;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  static core::UnixServer guardServer(
      commandLine->guardPath, core::SocketAccess{std::nullopt, guardGroup},
      guard::guardRequestComplete,
      [](std::string_view request) { return guard::guardReply(guardContext, request); }, nullptr,
      workers);
  static core::UnixServer controlServer(
      commandLine->controlPath, core::SocketAccess{commandLine->owner, std::nullopt},
      control::controlRequestComplete,
      [](std::string_view request) { return control::controlReply(controlContext, request); },
      [](std::function<void()> task) { controlPool.run(std::move(task)); }, 1);
  guardServer.onAnswered(
      [](std::chrono::steady_clock::duration took) { counters.observeAnswerTime(took); });
  for (core::UnixServer* server : {&guardServer, &controlServer}) {
    if (const auto failure = server->start()) core::fatal("could not listen: " + *failure);
  }
  // Off unless asked for; its own thread renders every scrape, away from the guard's.
  static std::unique_ptr<metrics::MetricsListener> metricsListener;
  if (metricsAddress) {
    metricsListener = std::make_unique<metrics::MetricsListener>(
        *metricsAddress, [] { return metrics::exposition(serviceMetrics.figures()); });
    if (const auto failure = metricsListener->start()) {
      core::fatal("could not listen on " + *commandLine->metricsListen + ": " + *failure);
    }
  }

  // The log is open, and SIGTERM armed, before the first connection is served: no answer
  // goes unrecorded, and nothing the service needs later is left to make once the
  // descriptors may have run out.
  activityLog.open(controlDirectory);

  static boost::asio::io_context mainLoop;
  static boost::asio::signal_set termination(mainLoop, SIGTERM);
  termination.async_wait([](const boost::system::error_code& error, int) {
    if (error) return;
    core::note("stopping");
    connectorSupervisor.stopAll();
    core::exitNow(0);
  });

  guardServer.serve();
  controlServer.serve();
  if (metricsListener) {
    metricsListener->serve();
    core::note("metrics ready on http://" + *commandLine->metricsListen + "/metrics");
  }
  connectorSupervisor.startAll();
  mainLoop.run();
  core::exitNow(0);
}
