// The tunnel commands end to end, on the real binary against a fake API on the loopback and a
// fake connector program: a created tunnel gets one connector with its own log file, a deleted
// one loses it for good, and the tunnel token shows in no command line, line, reply or file
// but the store. A connector that dies is relaunched, SIGTERM of the service ends them all,
// and connectors left by a killed service are stopped by the next start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_cloudflare_api.h"
#include "testing/temp_dir.h"
#include "tests/service_fixture.h"

namespace mwk::e2e {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;  // Keys in the order of the reply.
using Fault = testing::FakeCloudflareApi::Fault;

constexpr char kCfToken[] = "cfTok-tunnels-8Kd2sVq1";
constexpr char kZone[] = "example.com";

std::string fakeConnectorProgram() { return MWK_SOURCE_DIR "/tests/fixtures/fake_cloudflared"; }

// The whole content of a /proc file, NUL bytes kept; empty when it cannot be read.
std::string procFile(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Live children of `parent` (zombies left out).
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::istringstream status(procFile(pid, "status"));
    std::string line;
    pid_t parentPid = -1;
    bool zombie = false;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parentPid = std::atoi(line.c_str() + 5);
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
    }
    if (parentPid == parent && !zombie) children.push_back(pid);
  }
  closedir(proc);
  return children;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The state letter and parent pid from /proc/<pid>/stat; absent once the process is reaped.
struct ProcState {
  char state;
  pid_t parent;
};
std::optional<ProcState> procState(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  const std::size_t end = stat.rfind(')');  // The command name may hold spaces.
  if (end == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(end + 1));
  ProcState result{};
  if (!(rest >> result.state >> result.parent)) return std::nullopt;
  return result;
}

// True once the process has ended, whether reaped or a zombie waiting for its new parent.
bool ended(pid_t pid) {
  const std::optional<ProcState> state = procState(pid);
  return !state || state->state == 'Z';
}

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A connector's log once the fake program has written all of its start-up lines.
bool logComplete(const std::string& log) {
  return readAll(log).find("to stderr\n") != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// The fake connector program started by the test itself (so its parent is the test), its
// output in `log`; killed and reaped at the end unless the test reaped it.
class OwnConnector {
 public:
  OwnConnector(const std::string& program, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> arguments{program, "tunnel", "--no-autoupdate", "run"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OwnConnector() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OwnConnector(const OwnConnector&) = delete;
  OwnConnector& operator=(const OwnConnector&) = delete;

  pid_t pid() const { return pid_; }
  // SIGTERM, then the wait status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// A service pointed at the fake API and the fake connector program, with a stored token and
// the store file outside the control socket's directory.
class TunnelServiceTest : public ServiceFixture {
 protected:
  TunnelServiceTest() {
    // A copy of its own, so that no connector of another test run is ever taken for one of
    // this test's.
    testing::writeFile(program_, testing::readFile(fakeConnectorProgram()));
    ::chmod(program_.c_str(), 0700);
    api_.acceptToken(kCfToken);
    api_.addZone(kZone, "zone-1", "acc-1");
    store_.saveData("cloudflare-token", kCfToken);
    environment_["MWK_CF_API_BASE"] = api_.base();
    environment_["MWK_CLOUDFLARED"] = program_;
  }

  ~TunnelServiceTest() override {
    // SIGTERM, not the harness's SIGKILL, so that no connector outlives the test.
    if (service_ && !gone(service_->pid())) {
      service_->signal(SIGTERM);
      service_->wait();
    }
    // Connectors a killed service left behind, should the test have ended before they did.
    for (const pid_t pid : strays_) {
      if (!ended(pid) && procFile(pid, "cmdline").find(program_) != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
    service_.reset();  // Before the fake API goes.
  }

  std::string control(const Json& request) {
    replies_.push_back(controlReply(request.dump()));
    return replies_.back();
  }

  // The connector children of the service: their pids.
  std::vector<pid_t> connectors() {
    std::vector<pid_t> found;
    for (const pid_t pid : childrenOf(service_->pid())) {
      if (procFile(pid, "cmdline").find("--no-autoupdate") != std::string::npos) {
        found.push_back(pid);
      }
    }
    return found;
  }

  // Creates a tunnel for `hostname` and waits for its connector to be reported; its id.
  std::string createTunnel(const std::string& hostname) {
    const std::size_t before = api_.tunnels().size();
    const std::string created = control({{"cmd", "tunnel-create"},
                                         {"zone", kZone},
                                         {"hostname", hostname},
                                         {"dest", "http://127.0.0.1:8080"}});
    EXPECT_EQ(api_.tunnels().size(), before + 1) << created;
    if (api_.tunnels().size() != before + 1) return "";
    const std::string id = api_.tunnels().back().id;
    EXPECT_TRUE(service_->waitForLine("started cloudflared for tunnel " + id));
    return id;
  }

  std::string logOf(const std::string& id) const {
    return controlDir_ + "/cloudflared-" + id + ".log";
  }

  const std::string controlDir_ = dir_.file("c");
  const std::string program_ = dir_.file("cloudflared");  // The fake connector program it runs.
  std::vector<pid_t> strays_;  // Connectors that may outlive their service.
  testing::FakeCloudflareApi api_;
  std::vector<std::string> replies_;
};

TEST_F(TunnelServiceTest, CreatedTunnelRunsOneConnectorUntilItIsDeleted) {
  start();
  EXPECT_EQ(control({{"cmd", "tunnel-list"}}), "{\"ok\":true,\"items\":[]}\n");

  const std::string created = control({{"cmd", "tunnel-create"},
                                       {"zone", kZone},
                                       {"hostname", "app.example.com"},
                                       {"dest", "http://127.0.0.1:8080"}});
  ASSERT_EQ(api_.tunnels().size(), 1u) << created;
  const testing::FakeCloudflareApi::Tunnel tunnel = api_.tunnels()[0];
  const std::string& id = tunnel.id;
  EXPECT_EQ(created, Ordered({{"ok", true},
                              {"id", id},
                              {"label", "app.example.com"},
                              {"dest", "http://127.0.0.1:8080"}})
                             .dump() +
                         "\n");
  EXPECT_TRUE(service_->waitForLine("created tunnel " + id + " for app.example.com"));
  EXPECT_TRUE(service_->waitForLine("started cloudflared for tunnel " + id));

  // One connector, the token in its environment only, its output in a log file of its own.
  ASSERT_TRUE(waitUntil([&] { return connectors().size() == 1; })) << service_->standardError();
  const pid_t connector = connectors()[0];
  const std::string cmdline = procFile(connector, "cmdline");
  EXPECT_NE(cmdline.find(std::string("tunnel\0--no-autoupdate\0run", 26)), std::string::npos);
  EXPECT_EQ(cmdline.find(tunnel.token), std::string::npos) << cmdline;
  EXPECT_NE(procFile(connector, "environ").find("TUNNEL_TOKEN=" + tunnel.token + '\0'),
            std::string::npos);
  const std::string log = controlDir_ + "/cloudflared-" + id + ".log";
  EXPECT_EQ(testing::fileMode(log), 0600);
  EXPECT_TRUE(waitUntil([&] { return readAll(log).find("to stderr\n") != std::string::npos; }))
      << readAll(log);

  // The item as before; asked for, plus its connector's health.
  const Ordered plain = Ordered(
      {{"ok", true},
       {"items", {{{"id", id}, {"label", "app.example.com"}, {"dest", "http://127.0.0.1:8080"}}}}});
  EXPECT_EQ(control({{"cmd", "tunnel-list"}}), plain.dump() + "\n");
  Ordered listed = Ordered::parse(control({{"cmd", "tunnel-list"}, {"connectors", true}}));
  Ordered health = listed["items"][0]["connector"];
  listed["items"][0].erase("connector");
  EXPECT_EQ(listed, plain);
  const double since = health.value("since", 0.0);
  health.erase("since");
  EXPECT_EQ(health, Ordered({{"state", "running"},
                             {"pid", connector},
                             {"restarts", 0},
                             {"launches", 1},
                             {"flapping", false}}));
  EXPECT_NEAR(since, static_cast<double>(std::time(nullptr)), 60);

  // An id with no stored tunnel stops nothing.
  EXPECT_EQ(control({{"cmd", "tunnel-delete"}, {"id", id + "x"}}),
            "{\"ok\":false,\"error\":\"no tunnel with that id\"}\n");
  EXPECT_EQ(connectors(), std::vector<pid_t>{connector});

  EXPECT_EQ(control({{"cmd", "tunnel-delete"}, {"id", id}}),
            Ordered({{"ok", true}, {"id", id}}).dump() + "\n");
  EXPECT_TRUE(service_->waitForLine("deleted tunnel " + id));
  EXPECT_TRUE(waitUntil([&] { return gone(connector); })) << "connector still runs";
  EXPECT_TRUE(api_.tunnels().empty());
  EXPECT_TRUE(api_.records().empty());
  EXPECT_EQ(control({{"cmd", "tunnel-list"}}), "{\"ok\":true,\"items\":[]}\n");
  EXPECT_EQ(store_.accounts(), std::vector<std::string>{"cloudflare-token"});

  // No restart follows the requested end.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(connectors().empty());
  ASSERT_NO_FATAL_FAILURE(stop());
  for (const std::string& line : service_->lines()) {
    EXPECT_EQ(line.find("exited, restarting"), std::string::npos) << line;
  }

  // The token is in no line, reply or file next to the sockets.
  const std::string diagnostics = service_->standardError();
  EXPECT_EQ(diagnostics.find(tunnel.token), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find(kCfToken), std::string::npos) << diagnostics;
  for (const std::string& reply : replies_) {
    EXPECT_EQ(reply.find(tunnel.token), std::string::npos) << reply;
  }
  DIR* directory = opendir(controlDir_.c_str());
  ASSERT_NE(directory, nullptr);
  while (dirent* entry = readdir(directory)) {
    const std::string path = controlDir_ + "/" + entry->d_name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    EXPECT_EQ(readAll(path).find(tunnel.token), std::string::npos) << path;
  }
  closedir(directory);
}

TEST_F(TunnelServiceTest, FailedDeleteStopsTheConnectorAndCanBeRepeated) {
  start();
  const std::string created = control({{"cmd", "tunnel-create"},
                                       {"zone", kZone},
                                       {"hostname", "app.example.com"},
                                       {"dest", "http://localhost:9000"}});
  ASSERT_EQ(api_.tunnels().size(), 1u) << created;
  const std::string id = api_.tunnels()[0].id;
  ASSERT_TRUE(waitUntil([&] { return connectors().size() == 1; })) << service_->standardError();
  const pid_t connector = connectors()[0];

  api_.failNext(Fault::refuse({{1022, "Cannot delete tunnel with active connections"}})
                    .on("DELETE /accounts/"));
  const std::string error = "Cloudflare refused: Cannot delete tunnel with active connections";
  EXPECT_EQ(control({{"cmd", "tunnel-delete"}, {"id", id}}),
            Ordered({{"ok", false}, {"error", error}}).dump() + "\n");
  EXPECT_TRUE(service_->waitForLine("delete tunnel failed: " + error));
  // The connector stays stopped; the tunnel stays listed.
  EXPECT_TRUE(waitUntil([&] { return gone(connector); })) << "connector still runs";
  EXPECT_TRUE(api_.records().empty());
  EXPECT_NE(control({{"cmd", "tunnel-list"}}).find(id), std::string::npos);

  api_.clearRequests();
  EXPECT_EQ(control({{"cmd", "tunnel-delete"}, {"id", id}}),
            Ordered({{"ok", true}, {"id", id}}).dump() + "\n");
  EXPECT_EQ(api_.requestLines(),
            std::vector<std::string>{"DELETE /accounts/acc-1/cfd_tunnel/" + id});
  EXPECT_TRUE(api_.tunnels().empty());
  EXPECT_EQ(control({{"cmd", "tunnel-list"}}), "{\"ok\":true,\"items\":[]}\n");
  EXPECT_TRUE(connectors().empty());
  ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(TunnelServiceTest, KilledConnectorIsRelaunchedAfterFiveSecondsWithAFreshLog) {
  start();
  const std::string id = createTunnel("app.example.com");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitUntil([&] { return connectors().size() == 1; })) << service_->standardError();
  const pid_t first = connectors()[0];
  const std::string log = logOf(id);
  ASSERT_TRUE(waitUntil([&] { return logComplete(log); })) << readAll(log);
  ASSERT_NE(readAll(log).find("pid " + std::to_string(first) + "\n"), std::string::npos);

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(
      service_->waitForLine("cloudflared for tunnel " + id + " exited, restarting in 5 seconds"))
      << service_->standardError();
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::vector<pid_t> now = connectors();
        return now.size() == 1 && now[0] != first;
      },
      10s))
      << service_->standardError();
  const auto waited = std::chrono::steady_clock::now() - killed;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 9s);
  const pid_t second = connectors()[0];
  EXPECT_TRUE(service_->waitForLines(
      [&](const std::string& l) { return l == "started cloudflared for tunnel " + id; }, 2));

  // The same log file, emptied: only the new connector's output is in it.
  ASSERT_TRUE(waitUntil([&] { return logComplete(log); })) << readAll(log);
  const std::string content = readAll(log);
  EXPECT_NE(content.find("pid " + std::to_string(second) + "\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("pid " + std::to_string(first) + "\n"), std::string::npos) << content;
  EXPECT_EQ(count(content, "args tunnel --no-autoupdate run\n"), 1u) << content;
  EXPECT_EQ(testing::fileMode(log), 0600);

  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_TRUE(waitUntil([&] { return ended(second); })) << "connector outlived the service";
  std::size_t restarts = 0;
  for (const std::string& line : service_->lines()) {
    restarts += line.find("exited, restarting") != std::string::npos;
  }
  EXPECT_EQ(restarts, 1u) << service_->standardError();
}

TEST_F(TunnelServiceTest, StoppingTheServiceEndsEveryConnector) {
  start();
  const std::string one = createTunnel("one.example.com");
  const std::string two = createTunnel("two.example.com");
  ASSERT_FALSE(one.empty() || two.empty());
  ASSERT_TRUE(waitUntil([&] { return connectors().size() == 2; })) << service_->standardError();
  const std::vector<pid_t> running = connectors();
  strays_ = running;
  for (const std::string& id : {one, two}) {
    ASSERT_TRUE(waitUntil([&] { return logComplete(logOf(id)); })) << readAll(logOf(id));
  }

  ASSERT_NO_FATAL_FAILURE(stop());
  for (const pid_t pid : running) {
    EXPECT_TRUE(waitUntil([&] { return ended(pid); })) << "connector " << pid << " still runs";
  }
  // Each was asked to end with SIGTERM.
  for (const std::string& id : {one, two}) {
    EXPECT_TRUE(waitUntil([&] {
      return readAll(logOf(id)).find("terminated\n") != std::string::npos;
    })) << readAll(logOf(id));
  }
}

TEST_F(TunnelServiceTest, NextStartStopsConnectorsOfAKilledServiceOnly) {
  start();
  const std::string id = createTunnel("app.example.com");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitUntil([&] { return connectors().size() == 1; })) << service_->standardError();
  const pid_t left = connectors()[0];
  strays_.push_back(left);
  ASSERT_TRUE(waitUntil([&] { return logComplete(logOf(id)); })) << readAll(logOf(id));

  // The same program, run by the test: once as its child, once left to be adopted (by process
  // 1, as a user's own connector service would have it).
  const std::string ownLog = dir_.file("own.log");
  OwnConnector own(program_, ownLog);
  ASSERT_GT(own.pid(), 0);
  ASSERT_TRUE(waitUntil([&] { return logComplete(ownLog); })) << readAll(ownLog);
  const std::string orphanLog = dir_.file("orphan.log");
  const std::string orphanPid = dir_.file("orphan.pid");
  ASSERT_EQ(std::system(("/bin/sh -c '\"$0\" tunnel --no-autoupdate run >\"$1\" 2>&1 & "
                         "echo $! >\"$2\"' '" +
                         program_ + "' '" + orphanLog + "' '" + orphanPid + "'")
                            .c_str()),
            0);
  const pid_t orphan = std::stoi(readAll(orphanPid));
  strays_.push_back(orphan);
  ASSERT_TRUE(waitUntil([&] { return logComplete(orphanLog); })) << readAll(orphanLog);

  const pid_t killedService = service_->pid();
  service_->signal(SIGKILL);
  ASSERT_EQ(service_->wait(), -SIGKILL);
  ASSERT_TRUE(waitUntil([&] {
    const std::optional<ProcState> state = procState(left);
    return state && state->parent != killedService;
  })) << "connector not adopted";
  EXPECT_FALSE(ended(left)) << "the connector should outlive a killed service";

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(service_->waitForLine("stopped tunnel programs left by an earlier run"))
      << service_->standardError();
  EXPECT_TRUE(waitUntil([&] { return ended(left); })) << "leftover connector still runs";
  // The stored tunnel gets a connector of the new run; the test's own program runs on.
  EXPECT_TRUE(service_->waitForLine("started cloudflared for tunnel " + id));
  EXPECT_TRUE(waitUntil([&] {
    const std::vector<pid_t> now = connectors();
    return now.size() == 1 && now[0] != left;
  })) << service_->standardError();
  EXPECT_FALSE(ended(own.pid()));
  EXPECT_EQ(readAll(ownLog).find("terminated"), std::string::npos) << readAll(ownLog);
  EXPECT_FALSE(ended(orphan));
  EXPECT_EQ(readAll(orphanLog).find("terminated"), std::string::npos) << readAll(orphanLog);
  ::kill(orphan, SIGTERM);
  const int status = own.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
}  // namespace mwk::e2e
