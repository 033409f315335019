/*
 * Drives PosixProcessLauncher against real child processes and checks what each child saw and what
 * the launcher reported. Most tests pass launch a callback that fulfils a promise, then wait on
 * its future with a time limit so that a lost exit report fails instead of passing unnoticed. What
 * a child inherits is read back from its output file in a temporary directory, or from its entry
 * under /proc, so the tests need Linux. run, the blocking form, is checked for its exit status and
 * for failing with the same error text as launch.
 */
#include "platform/process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "testing/temp_dir.h"

namespace mwk::platform {
namespace {

using testing::readFile;
using testing::TempDir;

LaunchSpec shell(const std::string& script, std::optional<std::string> output = std::nullopt) {
  // The arguments leave out the program's own name, and PATH is the whole environment, so nothing
  // of the test runner's environment is passed on.
  return LaunchSpec{"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, std::move(output)};
}

// Launches `spec` and waits (up to 10 s) for its wait status.
struct Ended {
  // Both stay -1 when the launch failed. WIFEXITED(-1) is false on Linux, so a caller that asserts
  // it stops there.
  ProcessId pid = -1;
  int status = -1;
};
// The future may be taken after the launch because the promise keeps a value set earlier. get()
// blocks until the callback has delivered the status, even when the timed wait has already failed,
// as the callback refers to the local promise.
Ended launchAndWait(ProcessLauncher& launcher, const LaunchSpec& spec) {
  std::promise<int> ended;
  auto started = launcher.launch(spec, [&ended](int status) { ended.set_value(status); });
  EXPECT_TRUE(started.pid) << started.error;
  if (!started.pid) return {};
  auto future = ended.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return {*started.pid, future.get()};
}

TEST(PosixProcessLauncherTest, OnExitGetsTheWaitStatusAndTheChildIsReaped) {
  PosixProcessLauncher launcher;
  const Ended ended = launchAndWait(launcher, shell("exit 7"));
  // The callback gets the raw wait status, not the exit code: exit 7 arrives as 7 << 8 = 1792, so
  // it has to go through the macros.
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), 7);
  // Already reaped by the launcher: no zombie left to wait for.
  EXPECT_EQ(::waitpid(ended.pid, nullptr, WNOHANG), -1);
  // A zombie would have made waitpid return the pid, and a running child 0; ECHILD says that the
  // pid is no child of this process any more.
  EXPECT_EQ(errno, ECHILD);
}

TEST(PosixProcessLauncherTest, OutputFileIsEmptiedAndTakesBothStreams) {
  TempDir dir;
  const std::string log = dir.file("out.log");
  testing::writeFile(log, "old content of an earlier run\n");
  ::chmod(log.c_str(), 0644);
  PosixProcessLauncher launcher;
  // /proc/$$/environ holds the environment as it was at exec, so variables the shell adds for
  // itself do not show. Its entries end in NUL, which tr turns into '|', hence the bar after the
  // last one too.
  LaunchSpec spec = shell("echo out; echo err >&2; cat; tr '\\0' '|' </proc/$$/environ", log);
  spec.environment.push_back("SPACED=a b");
  launchAndWait(launcher, spec);
  // stdin is /dev/null, so cat ends at once; the environment is exactly the one given.
  EXPECT_EQ(readFile(log), "out\nerr\nPATH=/usr/bin:/bin|SPACED=a b|");
  // The file was 0644 before the launch, so its mode has to be tightened even when it exists
  // already.
  EXPECT_EQ(testing::fileMode(log), 0600);
}

TEST(PosixProcessLauncherTest, OutputThatIsNotTheServicesOwnFileIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string target = dir.file("target");
  testing::writeFile(target, "not the connector's\n");
  const std::string log = dir.file("out.log");
  ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
  PosixProcessLauncher launcher;
  std::promise<int> ended;
  auto started =
      launcher.launch(shell("echo out", log), [&ended](int status) { ended.set_value(status); });
  ASSERT_TRUE(started.pid) << started.error;  // It runs all the same, its output discarded.
  EXPECT_EQ(started.outputRefusal, "a symbolic link");
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The target is neither emptied nor written to through the link.
  EXPECT_EQ(readFile(target), "not the connector's\n");
}

TEST(PosixProcessLauncherTest, TerminateIfStillSignalsOnlyTheSameProcess) {
  PosixProcessLauncher launcher;
  std::promise<int> ended;
  // sleep is started without a shell so that the pid, and with it the identity, belongs to sleep
  // from the start.
  auto started = launcher.launch({"/bin/sleep", {"30"}, {}, std::nullopt},
                                 [&ended](int status) { ended.set_value(status); });
  ASSERT_TRUE(started.pid) << started.error;
  ASSERT_TRUE(started.identity);
  EXPECT_EQ(started.identity, processIdentity(*started.pid));
  // The identity holds the resolved path, and /bin is a link to /usr/bin on many systems.
  EXPECT_EQ(started.identity->program, std::filesystem::canonical("/bin/sleep").string());
  const ProcessIdentity same = *started.identity;
  // Each differs from the real identity in one field only, so a check that compared just the start
  // time or just the program would signal the child here. The first is what a pid reused by a
  // later run of the same program looks like.
  const ProcessIdentity kOthers[] = {{same.startTime + 1, same.program},
                                     {same.startTime, "/usr/bin/other"}};
  for (const ProcessIdentity& other : kOthers) {
    SCOPED_TRACE(other.program);
    EXPECT_FALSE(launcher.terminateIfStill(*started.pid, other));
  }
  auto future = ended.get_future();
  // The child must still be running: a false return alone would not show that no signal was sent.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(launcher.terminateIfStill(*started.pid, same));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(WTERMSIG(future.get()), SIGTERM);
  // Gone: nothing is there to signal any more.
  EXPECT_FALSE(launcher.terminateIfStill(*started.pid, same));
  EXPECT_EQ(processIdentity(*started.pid), std::nullopt);
}

TEST(PosixProcessLauncherTest, OnlyStandardDescriptorsAreInherited) {
  TempDir dir;
  // A descriptor the service forgot to mark close-on-exec still does not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A lower number would be one of the standard descriptors, and the leak could not be told from
  // them.
  ASSERT_GE(leaked, 3);
  PosixProcessLauncher launcher;
  launchAndWait(launcher, shell("ls /proc/$$/fd", dir.file("fds")));
  ::close(leaked);
  // ls writes one name per line when its output is a file, so this text means exactly descriptors
  // 0, 1 and 2.
  EXPECT_EQ(readFile(dir.file("fds")), "0\n1\n2\n");
}

TEST(PosixProcessLauncherTest, SignalsAreAtTheirDefaultAndUnblocked) {
  TempDir dir;
  // A blocked signal and an ignored one both survive exec, so the child would inherit them unless
  // the launcher resets both.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto* previousPipe = ::signal(SIGPIPE, SIG_IGN);
  PosixProcessLauncher launcher;
  launchAndWait(launcher,
                shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status", dir.file("signals")));
  ::signal(SIGPIPE, previousPipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const std::string text = readFile(dir.file("signals"));
  // Each line is an 8-character label with its tab, 16 hex digits and a newline, 25 in all. The
  // masks therefore start at 8 and at 25 + 8 = 33, and those offsets hold only if the length
  // matches.
  ASSERT_EQ(text.size(),
            std::string("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n").size())
      << text;
  EXPECT_EQ(std::stoull(text.substr(8, 16), nullptr, 16), 0u) << text;
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below SIGRTMIN) ignored;
  // no program can use them. Every other signal must be at its default.
  const unsigned long long kGlibcInternal = (1ull << 31) | (1ull << 32);
  // Signal n is bit n - 1, so 32 and 33 are bits 31 and 32. SIGPIPE (13), had it stayed ignored,
  // would show as 0x1000.
  EXPECT_EQ(std::stoull(text.substr(33, 16), nullptr, 16) & ~kGlibcInternal, 0u) << text;
}

TEST(PosixProcessLauncherTest, MissingOrUnrunnableProgramGivesTheErrorText) {
  TempDir dir;
  // The script exists and is executable, but exec reports the missing interpreter with the same
  // error as a missing program.
  testing::writeFile(dir.file("bad"), "#!/nonexistent/interpreter\n");
  ::chmod(dir.file("bad").c_str(), 0700);
  // The length is needed: built from "\0" alone the string would be empty.
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    LaunchSpec spec;
    std::string error;
  };
  // A text with a NUL byte would reach the kernel cut short, naming something else.
  const Case kCases[] = {
      {"missing", {dir.file("missing"), {}, {}, std::nullopt}, "No such file or directory"},
      {"bad interpreter", {dir.file("bad"), {}, {}, std::nullopt}, "No such file or directory"},
      {"a directory", {dir.path(), {}, {}, std::nullopt}, "Permission denied"},
      {"NUL in the program", {"/bin/true" + nul + "x", {}, {}, std::nullopt}, "Invalid argument"},
      {"NUL in an argument",
       {"/bin/true", {"a" + nul + "b"}, {}, std::nullopt},
       "Invalid argument"},
      {"NUL in the environment",
       {"/bin/true", {}, {"A=1" + nul + "B=2"}, std::nullopt},
       "Invalid argument"},
      {"NUL in the output file",
       {"/bin/true", {}, {}, dir.file("out") + nul + ".log"},
       "Invalid argument"},
  };
  PosixProcessLauncher launcher;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A failed launch reports through its result only; the callback must not run as well.
    bool called = false;
    auto started = launcher.launch(c.spec, [&called](int) { called = true; });
    EXPECT_FALSE(started.pid);
    EXPECT_EQ(started.error, c.error);
    auto finished = launcher.run(c.spec);
    EXPECT_FALSE(finished.exitStatus);
    EXPECT_EQ(finished.error, c.error);
    EXPECT_FALSE(called);
  }
  // Cut at its NUL, the output name would be `out`, so no file may have appeared there.
  EXPECT_EQ(testing::fileMode(dir.file("out")), -1);
}

TEST(PosixProcessLauncherTest, TerminateSendsSigtermToARunningChild) {
  PosixProcessLauncher launcher;
  std::promise<int> ended;
  // exec lets sleep take over the shell's pid; otherwise SIGTERM would end the shell and leave
  // sleep running.
  auto started =
      launcher.launch(shell("exec sleep 30"), [&ended](int status) { ended.set_value(status); });
  ASSERT_TRUE(started.pid) << started.error;
  launcher.terminate(*started.pid);
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const int status = future.get();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Once reaped the pid is no longer the launcher's: terminate leaves it alone.
  launcher.terminate(*started.pid);
}

TEST(PosixProcessLauncherTest, RunWaitsAndGivesTheExitStatus) {
  PosixProcessLauncher launcher;
  struct Case {
    std::string script;
    int status;
  };
  // The last script kills its own shell, and run folds that death into one number as shells do:
  // 128 + 15 = 143.
  const Case kCases[] = {{"exit 0", 0}, {"exit 1", 1}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    auto finished = launcher.run(shell(c.script));
    ASSERT_TRUE(finished.exitStatus) << finished.error;
    EXPECT_EQ(*finished.exitStatus, c.status);
  }
}

TEST(PosixProcessLauncherTest, ManyChildrenEachReportOnce) {
  PosixProcessLauncher launcher;
  constexpr int kChildren = 8;
  std::promise<void> all;
  std::atomic<int> remaining{kChildren};
  std::mutex mutex;
  std::map<int, int> statuses;
  for (int i = 0; i < kChildren; ++i) {
    // i is captured by value because the loop changes it while earlier children may still be
    // running.
    auto started = launcher.launch(shell("exit " + std::to_string(i)), [&, i](int status) {
      {
        std::lock_guard lock(mutex);
        // The key joins the child's index and its exit code: child 3 leaving with 3 counts under
        // 3003, but with another child's 4 under 3004.
        ++statuses[i * 1000 + WEXITSTATUS(status)];
      }
      // Counted down after the map is updated, so the last callback releases the test when every
      // status is in.
      if (--remaining == 0) all.set_value();
    });
    ASSERT_TRUE(started.pid);
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(mutex);
  // Checked before the loop below, whose operator[] would add missing keys.
  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kChildren));
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(statuses[i * 1001], 1);
}

}  // namespace
}  // namespace mwk::platform
