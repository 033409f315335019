#include "connectors/connectors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_process_launcher.h"
#include "testing/manual_queue.h"
#include "testing/memory_secret_store.h"
#include "testing/temp_dir.h"

namespace mwk::connectors {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

// The committed stand-in for the connector program (tests/fixtures/fake_cloudflared).
std::string fakeProgramSource() { return MWK_SOURCE_DIR "/tests/fixtures/fake_cloudflared"; }

std::string sha256Hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Two digits for each of the 32 bytes, and one place for the terminating zero that
  // sodium_bin2hex adds: 65 characters.
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The "name value" lines of a connector log, name -> values in order.
std::multimap<std::string, std::string> logLines(const std::string& text) {
  // Values with equal names keep the order they were inserted in, so repeated "fd" lines come out
  // as they were logged.
  std::multimap<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    // Splits at the first space only: "fd 1 /x" gives "fd" and "1 /x". A line without a space
    // becomes a name with an empty value.
    lines.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return lines;
}

// The predicate is tried before the deadline is looked at, so it runs at least once whatever the
// limit. A timeout is told only by the false result, which the caller has to check.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An ended process keeps its /proc entry until its parent reaps it, so true means ended and
// reaped, not merely ended.
bool processGone(pid_t pid) {
  return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

// Forwards to the real launcher and records what was asked; can refuse launches instead.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  // The request is recorded before the refusal is considered, so launches() counts attempts,
  // refused ones included.
  Started launch(const platform::LaunchSpec& spec, std::function<void(int)> onExit) override {
    std::lock_guard lock(mutex_);
    launches_.push_back(spec);
    // Neither a pid nor an identity, just an error text: this is what a failed launch looks like
    // to the caller. No process comes of it.
    if (refuseLaunches_) return {std::nullopt, "refused", std::nullopt, ""};
    return real_.launch(spec, std::move(onExit));
  }
  void terminate(platform::ProcessId pid) override {
    std::lock_guard lock(mutex_);
    ++terminations_;
    real_.terminate(pid);
  }
  // Left out of terminations_, so that terminations() counts just the plain terminate() calls.
  bool terminateIfStill(platform::ProcessId pid,
                        const platform::ProcessIdentity& identity) override {
    return real_.terminateIfStill(pid, identity);
  }
  // The lock covers the recording alone, so other calls are not held up while the program runs.
  Finished run(const platform::LaunchSpec& spec) override {
    {
      std::lock_guard lock(mutex_);
      runs_.push_back(spec);
    }
    return real_.run(spec);
  }
  void refuseLaunches() {
    std::lock_guard lock(mutex_);
    refuseLaunches_ = true;
  }
  // Returns a copy, which the test can go through while the queue's thread records further
  // launches.
  std::vector<platform::LaunchSpec> launches() {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  std::vector<platform::LaunchSpec> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  int terminations() {
    std::lock_guard lock(mutex_);
    return terminations_;
  }

 private:
  platform::PosixProcessLauncher real_;
  // Guards the members below it: the connectors' queue writes them while the test's thread reads
  // them.
  std::mutex mutex_;
  std::vector<platform::LaunchSpec> launches_;
  std::vector<platform::LaunchSpec> runs_;
  int terminations_ = 0;
  bool refuseLaunches_ = false;
};

class ConnectorsTest : public ::testing::Test {
 protected:
  ConnectorsTest() {
    // A copy of its own per test, so that leftover searches match nothing of anyone else.
    std::filesystem::create_directory(dir_.file("bin"));
    std::filesystem::copy_file(fakeProgramSource(), programPath_);
    ::chmod(programPath_.c_str(), 0755);
    std::filesystem::create_directory(logDirectory_);
    // 100 ms in place of the service's 5 s. The fixed sleeps in the tests are chosen as multiples
    // of this. Called in the constructor's body because it uses members declared after
    // connectors_.
    make(100ms);
  }

  // Stops what still runs, then fails the test if a collected connector is not reaped in time.
  // Connectors of an object replaced by make() are waited for too, since their pids stay in pids_.
  ~ConnectorsTest() override {
    connectors_->stopAll();
    for (pid_t pid : allPids()) {
      EXPECT_TRUE(waitUntil([pid] { return processGone(pid); })) << "connector " << pid;
    }
    // Reset here, not left to member destruction: notes_ and mutex_, which the note callback uses,
    // are declared after connectors_ and would be destroyed before it.
    connectors_.reset();
  }

  // Replaces the object under test. The old one goes first, so two never share the queue and the
  // launch record; the connectors it started keep running, which lets a test play an earlier run.
  void make(std::chrono::milliseconds restartDelay,
            std::optional<std::string> logDirectory = std::nullopt) {
    connectors_.reset();
    connectors_ = std::make_unique<Connectors>(
        launcher_, files_, queue_, clock_, store_, program_, logDirectory.value_or(logDirectory_),
        [this](const std::string& line) {
          // Notes are made on the queue's thread, while tests read them on their own.
          std::lock_guard lock(mutex_);
          notes_.push_back(line);
        },
        restartDelay);
  }

  // The id is part of the token ("token-of-t1-secret" for t1), so each tunnel has a token of its
  // own and a search for it in a log cannot match by chance.
  static cloudflare::TunnelRecord record(const std::string& id) {
    return {id,    id + ".example.com",         "http://127.0.0.1:8080", "zone", "account",
            "dns", "token-of-" + id + "-secret"};
  }
  std::string launchRecordPath() const { return logDirectory_ + "/cloudflared.pids"; }
  std::string logPath(const std::string& id) const {
    return logDirectory_ + "/cloudflared-" + id + ".log";
  }
  // A missing file reads as empty, because polling may begin before there is a log.
  std::string log(const std::string& id) const {
    return std::filesystem::exists(logPath(id)) ? readFile(logPath(id)) : "";
  }
  // Waits until the connector of `id` has written its record, and returns its pid.
  pid_t waitReady(const std::string& id) {
    EXPECT_TRUE(waitUntil([&] { return log(id).find("to stderr\n") != std::string::npos; }))
        << log(id);
    auto lines = logLines(log(id));
    auto pid = lines.find("pid");
    // Reached when the wait above has failed without ending the test; -1 is not put in pids_, so
    // teardown does not wait for it.
    if (pid == lines.end()) return -1;
    pids_.push_back(std::stoi(pid->second));
    return pids_.back();
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // Compares whole lines and counts from the start of the test, not from this call: to wait for a
  // second start, pass 2.
  bool waitForNote(const std::string& line, std::size_t times = 1) {
    return waitUntil([&] {
      auto all = notes();
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), line)) >= times;
    });
  }
  std::vector<pid_t> allPids() const { return pids_; }

  TempDir dir_;
  const std::string programPath_ = dir_.file("bin/cloudflared");
  const std::string logDirectory_ = dir_.file("logs");
  RecordingLauncher launcher_;
  platform::PosixFiles files_;
  platform::SerialQueue queue_{"moonwicket.connectors"};
  platform::SystemClock clock_;
  mwk::testing::MemorySecretStore secrets_;
  store::Store store_{secrets_};
  ConnectorProgram program_{
      [this](const std::string& name) {
        // Any other name reads as unset, so the environment of the machine running the tests
        // cannot change which program is found.
        return name == "MWK_CLOUDFLARED" ? std::optional(programPath_) : std::nullopt;
      },
      // Only the test's own copy counts, whatever this machine has installed.
      [this](const std::string& path) { return path == programPath_ && isExecutableFile(path); }};
  std::unique_ptr<Connectors> connectors_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
  // Touched on the test's thread only, hence not under mutex_.
  std::vector<pid_t> pids_;
};

TEST_F(ConnectorsTest, ConnectorGetsExactlyItsArgumentsEnvironmentAndDescriptors) {
  ::setenv("MWK_SERVICE_ONLY", "1", 1);
  // An ignored signal stays ignored across exec, unlike a handled one, so the child would show it
  // if the launcher did not reset it.
  auto* previousPipe = ::signal(SIGPIPE, SIG_IGN);  // As the service has it.
  // start() returns after the launch has been made, so the signal setting and the planted variable
  // can be undone straight away.
  connectors_->start(record("t1"));
  ::signal(SIGPIPE, previousPipe);
  ::unsetenv("MWK_SERVICE_ONLY");
  EXPECT_EQ(notes(), std::vector<std::string>{"started cloudflared for tunnel t1"});
  EXPECT_EQ(connectors_->runningIds(), std::set<std::string>{"t1"});
  const pid_t pid = waitReady("t1");

  const std::string text = log("t1");
  const auto lines = logLines(text);
  EXPECT_EQ(lines.find("args")->second, "tunnel --no-autoupdate run");
  // The connector is a direct child, with no shell or helper process in between.
  EXPECT_EQ(lines.find("ppid")->second, std::to_string(::getpid()));
  // MWK_SERVICE_ONLY was set in this process at launch, so its absence here shows that the
  // environment is built anew and not inherited.
  EXPECT_EQ(lines.find("env")->second, "TUNNEL_TOKEN PATH");
  EXPECT_EQ(lines.find("path")->second, "/usr/bin:/bin");
  EXPECT_EQ(lines.find("token-sha256")->second, sha256Hex(record("t1").tunnelToken));
  EXPECT_EQ(lines.find("sigblk")->second, "0000000000000000");
  // SIGPIPE, ignored by the service, is back at its default. Bash itself always ignores
  // SIGQUIT, and glibc's posix_spawn leaves its two internal signals (32, 33) ignored.
  const auto bit = [](int signal) { return 1ull << (signal - 1); };
  // The mask is hexadecimal with signal n at bit n - 1: SIGPIPE, 13 on Linux, is 0x1000.
  const unsigned long long ignored = std::stoull(lines.find("sigign")->second, nullptr, 16);
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u);
  EXPECT_EQ(ignored & ~(bit(SIGQUIT) | bit(32) | bit(33)), 0u);
  std::map<std::string, std::string> fds;
  auto [first, last] = lines.equal_range("fd");
  for (auto it = first; it != last; ++it) {
    // The value of an "fd" line is itself a number and a target; cutting at the first space keeps
    // a target with spaces whole.
    const auto space = it->second.find(' ');
    fds[it->second.substr(0, space)] = it->second.substr(space + 1);
  }
  // The logged targets are resolved paths, so the expected ones are resolved as well, in case the
  // temporary directory lies behind a link.
  const std::string logFile = std::filesystem::canonical(logPath("t1")).string();
  const std::string script = std::filesystem::canonical(programPath_).string();
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"], logFile);
  EXPECT_EQ(fds["2"], logFile);
  for (const auto& [fd, target] : fds) {
    if (fd != "0" && fd != "1" && fd != "2") {
      // The one further file allowed is the script, which its interpreter holds open to read. A
      // descriptor leaked from this process would have another target.
      EXPECT_EQ(target, script) << "descriptor " << fd;
    }
  }
  EXPECT_NE(text.find("to stdout\nto stderr\n"), std::string::npos);
  EXPECT_EQ(text.find(record("t1").tunnelToken), std::string::npos);
  EXPECT_EQ(testing::fileMode(logPath("t1")), 0600);

  const auto launches = launcher_.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, programPath_);
  // Compared as a whole, so an added variable fails the test as surely as a missing one.
  EXPECT_EQ(
      launches[0].environment,
      (std::vector<std::string>{"TUNNEL_TOKEN=" + record("t1").tunnelToken, "PATH=/usr/bin:/bin"}));
  EXPECT_FALSE(processGone(pid));
}

TEST_F(ConnectorsTest, StartOfARunningTunnelDoesNothing) {
  connectors_->start(record("t1"));
  const pid_t pid = waitReady("t1");
  // Taken once the start-up output is complete, so a difference later on can only come from the
  // second start.
  const std::string before = log("t1");
  connectors_->start(record("t1"));
  EXPECT_EQ(notes(), std::vector<std::string>{"started cloudflared for tunnel t1"});
  EXPECT_EQ(launcher_.launches().size(), 1u);
  EXPECT_EQ(log("t1"), before);  // Not emptied: the same connector goes on.
  EXPECT_FALSE(processGone(pid));
}

TEST_F(ConnectorsTest, MissingProgramIsNotedAndNothingRuns) {
  std::filesystem::remove(programPath_);
  connectors_->start(record("t1"));
  EXPECT_EQ(notes(), std::vector<std::string>{"cloudflared not found, tunnel t1 not started"});
  EXPECT_TRUE(connectors_->runningIds().empty());
  // The program is looked up before anything else is done: without it there is neither a launch
  // attempt nor a log file.
  EXPECT_TRUE(launcher_.launches().empty());
  EXPECT_FALSE(std::filesystem::exists(logPath("t1")));
}

TEST_F(ConnectorsTest, ProgramThatCannotStartIsNotedWithoutRetry) {
  std::filesystem::remove(programPath_);
  // The file exists and is executable, so the lookup accepts it, but exec fails for want of the
  // interpreter. That is why the error speaks of a missing file although the program is there.
  testing::writeFile(programPath_, "#!/nonexistent/interpreter\n");
  ::chmod(programPath_.c_str(), 0755);
  connectors_->start(record("t1"));
  EXPECT_EQ(notes(),
            std::vector<std::string>{"could not start cloudflared: No such file or directory"});
  EXPECT_TRUE(connectors_->runningIds().empty());
  // Three restart delays: a retry would have shown as a second launch by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(launcher_.launches().size(), 1u);
}

TEST_F(ConnectorsTest, StopEndsTheConnectorWithoutRestart) {
  connectors_->start(record("t1"));
  connectors_->start(record("t2"));
  const pid_t pid = waitReady("t1");
  waitReady("t2");
  connectors_->stop("t1");
  // The id stops counting as running once stop() returns; the process itself may take longer to
  // go, hence the wait below.
  EXPECT_EQ(connectors_->runningIds(), std::set<std::string>{"t2"});
  EXPECT_TRUE(waitUntil([pid] { return processGone(pid); }));  // Ended and reaped.
  std::this_thread::sleep_for(400ms);                          // Four restart delays.
  EXPECT_EQ(notes(), (std::vector<std::string>{"started cloudflared for tunnel t1",
                                               "started cloudflared for tunnel t2"}));
  EXPECT_EQ(connectors_->runningIds(), std::set<std::string>{"t2"});
}

TEST_F(ConnectorsTest, StopWithoutAConnectorChangesNothing) {
  connectors_->stop("unknown");
  EXPECT_TRUE(connectors_->runningIds().empty());
  EXPECT_TRUE(notes().empty());
  EXPECT_EQ(launcher_.terminations(), 0);
}

TEST_F(ConnectorsTest, StopAllWithNoneChangesNothing) {
  connectors_->stopAll();
  EXPECT_TRUE(connectors_->runningIds().empty());
  EXPECT_TRUE(notes().empty());
  EXPECT_EQ(launcher_.terminations(), 0);
}

TEST_F(ConnectorsTest, StopAllEndsEveryConnectorWithoutRestart) {
  std::vector<pid_t> pids;
  for (const char* id : {"a", "b", "c"}) connectors_->start(record(id));
  // The pids are collected before stopping, since a connector ended early may not get as far as
  // writing its own.
  for (const char* id : {"a", "b", "c"}) pids.push_back(waitReady(id));
  connectors_->stopAll();
  EXPECT_EQ(launcher_.terminations(), 3);
  EXPECT_TRUE(connectors_->runningIds().empty());
  for (pid_t pid : pids) EXPECT_TRUE(waitUntil([pid] { return processGone(pid); })) << pid;
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(notes().size(), 3u);  // The three starts only.
  EXPECT_EQ(launcher_.launches().size(), 3u);
}

TEST_F(ConnectorsTest, ConnectorThatEndsIsRelaunchedWithAnEmptiedLog) {
  connectors_->start(record("t1"));
  const pid_t first = waitReady("t1");
  // The fake ends with status 0 when it finds the marker: restarted like a crash.
  testing::writeFile(logDirectory_ + "/exit-now", "");
  // The note has the same wording whatever delay the object was made with; here the restart
  // follows after 100 ms.
  ASSERT_TRUE(waitForNote("cloudflared for tunnel t1 exited, restarting in 5 seconds"));
  ASSERT_TRUE(waitForNote("started cloudflared for tunnel t1", 2));
  // By the second start note the log has been emptied, so this cannot pick up the first run's pid
  // again.
  const pid_t second = waitReady("t1");
  EXPECT_NE(second, first);
  EXPECT_TRUE(processGone(first));
  const std::string text = log("t1");
  EXPECT_EQ(text.find("exiting"), std::string::npos) << text;  // The first run's output is gone.
  EXPECT_EQ(logLines(text).count("pid"), 1u);
  EXPECT_EQ(connectors_->runningIds(), std::set<std::string>{"t1"});
  EXPECT_EQ(notes(),
            (std::vector<std::string>{"started cloudflared for tunnel t1",
                                      "cloudflared for tunnel t1 exited, restarting in 5 seconds",
                                      "started cloudflared for tunnel t1"}));
}

TEST_F(ConnectorsTest, StopCancelsAPendingRelaunch) {
  // A longer delay leaves time for stop() to arrive between the exit note and the restart; 100 ms
  // could pass first.
  make(1s);
  connectors_->start(record("t1"));
  waitReady("t1");
  testing::writeFile(logDirectory_ + "/exit-now", "");
  ASSERT_TRUE(waitForNote("cloudflared for tunnel t1 exited, restarting in 5 seconds"));
  connectors_->stop("t1");
  // Beyond the 1 s delay, so a restart that was not cancelled would have been launched.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(launcher_.launches().size(), 1u);
  EXPECT_TRUE(connectors_->runningIds().empty());
  EXPECT_EQ(notes().size(), 2u);
}

TEST_F(ConnectorsTest, StartAllStartsEveryReadableStoredTunnel) {
  // Only "good" has both the "tunnel:" prefix and a complete record. "broken" has the prefix but
  // lacks fields; the other two are entries of other kinds without the prefix.
  store_.saveData("tunnel:good", cloudflare::encodeTunnelRecord(record("good")));
  store_.saveData("tunnel:broken", R"({"tunnelId":"broken"})");
  store_.saveData("cloudflare-token", "cf-token");
  store_.saveData("abcdefgh", R"({"label":"a connection"})");
  connectors_->startAll();
  EXPECT_EQ(connectors_->runningIds(), std::set<std::string>{"good"});
  EXPECT_EQ(notes(), std::vector<std::string>{"started cloudflared for tunnel good"});
  EXPECT_TRUE(launcher_.runs().empty());  // No other program is run to find leftovers.
  const pid_t pid = waitReady("good");
  // The launch record names the running connector, privately.
  const auto launched = decodeLaunchRecord(readFile(launchRecordPath()));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].pid, pid);
  // The identity is kept beside the pid because pids are reused; it lets a later run tell this
  // process from another that got the same number.
  EXPECT_EQ(std::optional(launched[0].identity), platform::processIdentity(pid));
  EXPECT_EQ(testing::fileMode(launchRecordPath()), 0600);
}

TEST_F(ConnectorsTest, StartAllStopsOnlyTheConnectorsAnEarlierRunLeft) {
  // An earlier run leaves its connector running, as a killed service would.
  connectors_->start(record("left"));
  const pid_t left = waitReady("left");
  const std::string earlierRecord = readFile(launchRecordPath());
  // Destroying the object leaves the process running and drops its end, so the next object knows
  // of it through the launch record alone.
  connectors_.reset();
  // A copy of the same program that this service never started, and a process that now has
  // the pid of a connector in the record, started after it.
  platform::PosixProcessLauncher others;
  // Runs the same program but is not in the record, so it would be stopped if leftovers were
  // sought by program and not by record.
  auto separate = others.launch({programPath_, {"--own"}, {}, std::nullopt}, [](int) {});
  ASSERT_TRUE(separate.pid) << separate.error;
  auto reused = others.launch({"/bin/sleep", {"30"}, {}, std::nullopt}, [](int) {});
  ASSERT_TRUE(reused.pid && reused.identity) << reused.error;
  LaunchedConnector impostor{*reused.pid, *reused.identity};
  // The pid is right but the start time is one less than the live process's, as if the recorded
  // connector had ended and its pid been given to another.
  impostor.identity.startTime -= 1;
  testing::writeFile(launchRecordPath(), earlierRecord + encodeLaunchRecord({impostor}));

  make(100ms);
  // The store is empty, so nothing new is started and the notes show the clean-up alone.
  connectors_->startAll();
  EXPECT_EQ(notes(), (std::vector<std::string>{"started cloudflared for tunnel left",
                                               "stopped tunnel programs left by an earlier run"}));
  EXPECT_TRUE(waitUntil([left] { return processGone(left); }));
  EXPECT_FALSE(processGone(*separate.pid));
  EXPECT_FALSE(processGone(*reused.pid));
  // The impostor's entry is dropped too, although the process with that pid was left alone.
  EXPECT_EQ(readFile(launchRecordPath()), "");  // Forgotten once stopped.

  // A second start finds nothing left to stop.
  make(100ms);
  connectors_->startAll();
  EXPECT_EQ(notes().size(), 2u);
  // These two were started through a launcher of the test's own, so the fixture's teardown does
  // not know them and they are ended here.
  others.terminate(*separate.pid);
  others.terminate(*reused.pid);
  EXPECT_TRUE(waitUntil([&] { return processGone(*separate.pid) && processGone(*reused.pid); }));
}

TEST_F(ConnectorsTest, LaunchRecordThatIsNotTheServicesOwnIsRefused) {
  connectors_->start(record("t1"));
  const pid_t pid = waitReady("t1");
  const std::string elsewhere = dir_.file("elsewhere");
  ::rename(launchRecordPath().c_str(), elsewhere.c_str());
  // The link leads to a genuine record naming the running connector. Were it followed, startAll()
  // would stop t1 as a leftover, which the last check rules out.
  ASSERT_EQ(::symlink(elsewhere.c_str(), launchRecordPath().c_str()), 0);
  connectors_->startAll();
  EXPECT_EQ(notes(),
            (std::vector<std::string>{"started cloudflared for tunnel t1",
                                      "refusing " + launchRecordPath() + ": a symbolic link"}));
  EXPECT_FALSE(processGone(pid));
}

TEST_F(ConnectorsTest, LogThatIsNotTheServicesOwnIsRefusedAndTheConnectorStillRuns) {
  const std::string target = dir_.file("target");
  testing::writeFile(target, "someone else's file\n");
  ASSERT_EQ(::symlink(target.c_str(), logPath("t1").c_str()), 0);
  // waitReady is of no use here: the log path leads to the target, which stays as it was and gets
  // no start-up lines.
  connectors_->start(record("t1"));
  EXPECT_EQ(notes(), (std::vector<std::string>{"refusing " + logPath("t1") + ": a symbolic link",
                                               "started cloudflared for tunnel t1"}));
  EXPECT_EQ(connectors_->runningIds(), std::set<std::string>{"t1"});
  EXPECT_EQ(readFile(target), "someone else's file\n");
}

TEST_F(ConnectorsTest, EmptyLogDirectoryGivesALogPathAtTheRoot) {
  // Only the path asked for matters here, so no process is let start.
  launcher_.refuseLaunches();
  make(100ms, "");
  connectors_->start(record("t1"));
  const auto launches = launcher_.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].outputFile, "/cloudflared-t1.log");
}

// Connector health through a fake launcher on a manual queue: time moves only when told.
class ConnectorHealthTest : public ::testing::Test {
 protected:
  using State = std::string;
  // Serves as a wait status as well: the low seven bits hold the signal that ended the process, so
  // the bare number reads as killed by SIGTERM.
  static constexpr int kSigterm = SIGTERM;

  // Moves the clock and the queue on together.
  void pass(std::chrono::seconds time) {
    // The clock moves first, so that work falling due in advance() sees the new time. The other
    // way round, a restart would be dated 5 s early.
    clock_.set(clock_.now() + static_cast<double>(time.count()));
    queue_.advance(time);
  }
  // Ends connector `pid` with wait status `status` and handles the end.
  void end(platform::ProcessId pid, int status) {
    // The launcher only hands the end to the queue; running the queue until idle handles it
    // without moving time, so a planned restart stays pending.
    launcher_.end(pid, status);
    queue_.runUntilIdle();
  }
  static cloudflare::TunnelRecord tunnel(const std::string& id) {
    return {id, id + ".example.com", "http://127.0.0.1:8080", "zone", "account", "dns", "token"};
  }
  cloudflare::ConnectorHealth only() {
    auto all = connectors_.health();
    EXPECT_EQ(all.size(), 1u);
    // An empty result is returned when there is none, so the comparisons fail instead of reading
    // past the end.
    return all.empty() ? cloudflare::ConnectorHealth{} : all[0];
  }

  TempDir dir_;
  mwk::testing::FakeProcessLauncher launcher_;
  platform::PosixFiles files_;
  mwk::testing::ManualQueue queue_;
  mwk::testing::FakeClock clock_{1'700'000'000.0};
  mwk::testing::MemorySecretStore secrets_;
  store::Store store_{secrets_};
  // Read at each lookup, so a test can make the program vanish and come back between starts.
  bool programThere_ = true;
  ConnectorProgram program_{[](const std::string&) { return std::optional<std::string>("/cfd"); },
                            [this](const std::string&) { return programThere_; }};
  std::vector<std::string> notes_;
  // Declared last and so destroyed first, since all it was given must outlive it. It takes the
  // default delay, kRestartDelay.
  Connectors connectors_{launcher_,   files_,
                         queue_,      clock_,
                         store_,      program_,
                         dir_.path(), [this](const std::string& line) { notes_.push_back(line); }};
};

TEST_F(ConnectorHealthTest, ConnectorThatEndsIsRestartedCountedAndStopped) {
  const double start = clock_.now();
  connectors_.start(tunnel("t1"));
  EXPECT_EQ(only(), (cloudflare::ConnectorHealth{"t1", "running", 1000, start, 0, 1}));

  pass(30s);
  // A wait status holds the exit code in its second byte, so 3 << 8, or 768, is a normal end with
  // code 3.
  end(1000, 3 << 8);  // Exit code 3.
  const cloudflare::ConnectorExit exited{3, std::nullopt, start + 30};
  // The restart is counted as soon as it is planned: the fifth value is already 1, while the sixth
  // goes from 1 to 2 only with the launch below.
  EXPECT_EQ(only(), (cloudflare::ConnectorHealth{"t1", "waiting-to-restart", std::nullopt,
                                                 start + 30, 1, 1, exited}));

  pass(kRestartDelay);
  // Dated 30 + 5 s after the start. The last exit is kept through the restart.
  EXPECT_EQ(only(), (cloudflare::ConnectorHealth{"t1", "running", 1001, start + 35, 1, 2, exited}));
  EXPECT_EQ(launcher_.calls(), (std::vector<std::string>{"launch /cfd", "launch /cfd"}));

  connectors_.stop("t1");
  EXPECT_EQ(only().state, "stopped");
  // The state is dated by the request. The end that comes 1 s later fills in the exit, at 36 s,
  // but leaves this date at 35 s.
  EXPECT_EQ(only().since, start + 35);
  pass(1s);
  end(1001, kSigterm);  // The asked-for end: dated, and not restarted.
  EXPECT_EQ(only(), (cloudflare::ConnectorHealth{
                        "t1", "stopped", std::nullopt, start + 35, 1, 2,
                        cloudflare::ConnectorExit{std::nullopt, kSigterm, start + 36}}));
  // No delayed task is left, so no restart is waiting.
  EXPECT_EQ(queue_.delayedCount(), 0u);
  EXPECT_EQ(launcher_.calls().back(), "terminate 1001");
}

TEST_F(ConnectorHealthTest, MoreThanThreeRestartsInTenMinutesIsFlapping) {
  connectors_.start(tunnel("t1"));
  platform::ProcessId pid = 1000;
  // Each row: time before the end, then flapping after the restart.
  const struct {
    std::chrono::seconds before;
    bool flapping;
  } kRows[] = {{10s, false},  {10s, false}, {10s, false}, {10s, true},
               {600s, false}, {10s, false}, {10s, false}, {10s, true}};
  // A 10 s row takes 15 s with the delay, so the ends fall at 10, 25, 40 and 55 s, and the fourth
  // makes more than three in 600 s. The fifth end comes at 660 s; by its restart at 665 s the
  // earlier four are out of the window. Ends at 675, 690 and 705 s make four again.
  for (const auto& row : kRows) {
    SCOPED_TRACE(pid);
    pass(row.before);
    // The fake numbers its launches upwards from 1000, so each restart has the next pid.
    end(pid++, 0);
    pass(kRestartDelay);
    EXPECT_EQ(only().flapping, row.flapping);
  }
  // The window slides: flapping again once four restarts fit within it, and over when quiet.
  EXPECT_EQ(only().restarts, 8);
  // Nothing ends or restarts in this time, so the flag has to be worked out when health() is
  // asked, not just at a restart.
  pass(600s);
  EXPECT_FALSE(only().flapping);
}

TEST_F(ConnectorHealthTest, MissingProgramAndFailedStartAreTheirOwnStates) {
  programThere_ = false;
  connectors_.start(tunnel("t1"));
  EXPECT_EQ(only().state, "no-program");
  programThere_ = true;
  launcher_.failLaunches("No such file or directory");
  pass(1s);
  // Finding no program does not bar a later start. This one gets as far as the launcher and fails
  // there, so the state becomes "stopped" with a new date, and both counts stay 0.
  connectors_.start(tunnel("t1"));
  EXPECT_EQ(only(),
            (cloudflare::ConnectorHealth{"t1", "stopped", std::nullopt, clock_.now(), 0, 0}));
  EXPECT_EQ(notes_, (std::vector<std::string>{"cloudflared not found, tunnel t1 not started",
                                              "could not start cloudflared: No such file or "
                                              "directory"}));
  // A tunnel never started has no health; stopping it adds none.
  connectors_.stop("t2");
  EXPECT_EQ(connectors_.health().size(), 1u);
}

}  // namespace
}  // namespace mwk::connectors
