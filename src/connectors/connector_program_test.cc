#include "connectors/connector_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace mwk::connectors {
namespace {

using testing::TempDir;

// Records the programs run and answers with a preset outcome; launches nothing.
class FakeLauncher final : public platform::ProcessLauncher {
 public:
  Started launch(const platform::LaunchSpec&, std::function<void(int)>) override {
    return {std::nullopt, "not in this test"};
  }
  void terminate(platform::ProcessId) override {}
  Finished run(const platform::LaunchSpec& spec) override {
    runs.push_back(spec);
    return outcome;
  }

  std::vector<platform::LaunchSpec> runs;
  Finished outcome{1, {}};
};

// Notes, safe to collect from any thread.
struct Notes {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
};

TEST(ConnectorProgramTest, CloudflaredPathTakesTheFirstExecutableCandidate) {
  const std::string kChosen = "/home/me/cloudflared";
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::set<std::string> executable;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"variable wins over every fixed place",
       kChosen,
       {kChosen, "/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared",
        "/usr/bin/cloudflared"},
       kChosen},
      {"variable names a missing or non-executable file",
       kChosen,
       {"/usr/local/bin/cloudflared", "/usr/bin/cloudflared"},
       "/usr/local/bin/cloudflared"},
      {"empty variable never qualifies", "", {"", "/usr/bin/cloudflared"}, "/usr/bin/cloudflared"},
      {"variable unset, homebrew first",
       std::nullopt,
       {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared"},
       "/opt/homebrew/bin/cloudflared"},
      {"only /usr/local/bin",
       std::nullopt,
       {"/usr/local/bin/cloudflared"},
       "/usr/local/bin/cloudflared"},
      {"only /usr/bin", std::nullopt, {"/usr/bin/cloudflared"}, "/usr/bin/cloudflared"},
      {"nothing executable", kChosen, {}, std::nullopt},
  };
  FakeLauncher launcher;
  Notes notes;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    ConnectorProgram program(
        [&](const std::string& name) {
          asked.push_back(name);
          return c.variable;
        },
        [&](const std::string& path) { return c.executable.contains(path); }, launcher,
        notes.sink());
    EXPECT_EQ(program.cloudflaredPath(), c.expected);
    EXPECT_EQ(asked, std::vector<std::string>{"MWK_CLOUDFLARED"});
  }
  EXPECT_TRUE(launcher.runs.empty());
  EXPECT_TRUE(notes.lines.empty());
}

TEST(ConnectorProgramTest, StopLeftoversRunsPkillAndNotesOnlyWhatItStopped) {
  using Finished = platform::ProcessLauncher::Finished;
  struct Case {
    const char* name;
    Finished outcome;
    std::vector<std::string> notes;
  };
  const Case kCases[] = {
      {"something stopped", {0, {}}, {"stopped tunnel programs left by an earlier run"}},
      {"nothing matched", {1, {}}, {}},
      {"pkill failed", {3, {}}, {}},
      {"pkill cannot start",
       {std::nullopt, "No such file or directory"},
       {"could not look for leftover tunnel programs: No such file or directory"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeLauncher launcher;
    launcher.outcome = c.outcome;
    Notes notes;
    ConnectorProgram program([](const std::string&) { return "/x/cloudflared"; },
                             [](const std::string& path) { return path == "/x/cloudflared"; },
                             launcher, notes.sink());
    program.stopLeftovers();
    ASSERT_EQ(launcher.runs.size(), 1u);
    EXPECT_EQ(launcher.runs[0].program, "/usr/bin/pkill");
    EXPECT_EQ(launcher.runs[0].arguments,
              (std::vector<std::string>{"-P", "1", "-f", "/x/cloudflared"}));
    EXPECT_FALSE(launcher.runs[0].environment.empty());  // The service's own environment.
    EXPECT_EQ(notes.lines, c.notes);
  }
}

TEST(ConnectorProgramTest, StopLeftoversWithoutAProgramRunsNothing) {
  FakeLauncher launcher;
  Notes notes;
  ConnectorProgram program([](const std::string&) { return std::nullopt; },
                           [](const std::string&) { return false; }, launcher, notes.sink());
  program.stopLeftovers();
  EXPECT_TRUE(launcher.runs.empty());
  EXPECT_TRUE(notes.lines.empty());
}

TEST(ConnectorProgramTest, IsExecutableFileOnlyForExecutableRegularFiles) {
  TempDir dir;
  testing::writeFile(dir.file("tool"), "#!/bin/sh\n");
  ::chmod(dir.file("tool").c_str(), 0700);
  testing::writeFile(dir.file("text"), "plain\n");
  ::chmod(dir.file("text").c_str(), 0600);
  ::symlink(dir.file("tool").c_str(), dir.file("link").c_str());
  struct Case {
    std::string path;
    bool expected;
  };
  const Case kCases[] = {{dir.file("tool"), true},  {dir.file("link"), true},
                         {dir.file("text"), false}, {dir.file("missing"), false},
                         {dir.path(), false},       {"", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isExecutableFile(c.path), c.expected);
  }
}

TEST(ConnectorProgramTest, ProcessEnvironmentTellsUnsetFromEmpty) {
  ::setenv("MWK_CONNECTOR_PROGRAM_TEST", "", 1);
  EXPECT_EQ(processEnvironment("MWK_CONNECTOR_PROGRAM_TEST"), "");
  ::unsetenv("MWK_CONNECTOR_PROGRAM_TEST");
  EXPECT_EQ(processEnvironment("MWK_CONNECTOR_PROGRAM_TEST"), std::nullopt);
}

// Real pkill against real processes: a program that is our child is left alone; one adopted
// by process 1 is stopped.
class LeftoversTest : public ::testing::Test {
 protected:
  LeftoversTest() {
    program_ = dir_.file("cloudflared");
    testing::writeFile(program_, "#!/bin/sh\nwhile :; do sleep 0.1; done\n");
    ::chmod(program_.c_str(), 0700);
  }

  ConnectorProgram program() {
    return ConnectorProgram([this](const std::string&) { return program_; }, isExecutableFile,
                            launcher_, notes_.sink());
  }
  // False once the process has ended (reaped, or a zombie waiting for process 1 to reap it).
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    return static_cast<bool>(stat >> id >> name >> state) && state != "Z";
  }
  static bool waitEnded(pid_t pid) {
    for (int i = 0; i < 200 && alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return !alive(pid);
  }

  TempDir dir_;
  std::string program_;
  platform::PosixProcessLauncher launcher_;
  Notes notes_;
};

TEST_F(LeftoversTest, OwnChildIsLeftAlone) {
  std::promise<int> ended;
  auto started = launcher_.launch({program_, {}, {}, std::nullopt},
                                  [&ended](int status) { ended.set_value(status); });
  ASSERT_TRUE(started.pid) << started.error;
  program().stopLeftovers();
  EXPECT_TRUE(notes_.lines.empty());
  EXPECT_TRUE(alive(*started.pid));
  launcher_.terminate(*started.pid);
  ended.get_future().wait();
}

TEST_F(LeftoversTest, ProgramAdoptedByProcessOneIsStopped) {
  const std::string pidFile = dir_.file("pid");
  // The shell starts the program in the background and ends, so the program is adopted.
  auto finished = launcher_.run(
      {"/bin/sh", {"-c", "\"$0\" & echo $! > \"$1\"", program_, pidFile}, {}, std::nullopt});
  ASSERT_EQ(finished.exitStatus, 0) << finished.error;
  const pid_t orphan = std::stoi(testing::readFile(pidFile));
  std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
  std::string pid, name, state;
  pid_t parent = 0;
  stat >> pid >> name >> state >> parent;
  if (parent != 1) {
    ::kill(orphan, SIGKILL);
    GTEST_SKIP() << "orphans are adopted by " << parent << " here, not by process 1";
  }
  program().stopLeftovers();
  EXPECT_EQ(notes_.lines,
            std::vector<std::string>{"stopped tunnel programs left by an earlier run"});
  EXPECT_TRUE(waitEnded(orphan));
}

}  // namespace
}  // namespace mwk::connectors
