// mwkctl on a terminal (a pseudo-terminal in the test): the no-echo prompt for a secret, the
// terminal restored afterwards, colour unless NO_COLOR, and the spinner while a Cloudflare
// command waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/service_fixture.h"

namespace mwk::e2e {
namespace {

using testing::TempDir;

// mwkctl run with a pseudo-terminal as its standard input, output and error.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv = {MWKCTL_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> all = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"TZ", "UTC"}};
    all.insert(environment.begin(), environment.end());
    CStrings argvp(argv), envpp(all);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execve(argvp.data()[0], argvp.data(), envpp.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << std::strerror(errno);
  }
  ~TerminalRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads what the terminal shows until `text` appears; false after 10 s or at the end.
  bool readUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
    }
    return true;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Terminal settings while the program runs or after it ended (the master still holds them).
  termios settings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }
  // Reads to the end (killing the program after 20 s), then waits for the exit status.
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readSome()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "mwkctl did not end; the terminal shows: " << screen_;
        kill(pid_, SIGKILL);
        deadline = std::chrono::steady_clock::time_point::max();
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return *status_;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool readSome() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 200) == 0) return true;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the program's side is closed.
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string screen_;
};

class MwkctlTerminalTest : public ServiceFixture {
 protected:
  MwkctlTerminalTest() : ServiceFixture("guard.sock", "control.sock") {}
  void SetUp() override { start(); }
};

TEST_F(MwkctlTerminalTest, TheSecretPromptDoesNotEchoAndTheTerminalIsRestored) {
  TerminalRun run({"add", "notes", "http://127.0.0.1:8080"},
                  {{"MWK_CONTROL_SOCKET", controlPath_}});
  ASSERT_TRUE(run.readUntil("Real credential: ")) << run.screen();
  EXPECT_FALSE(run.settings().c_lflag & ECHO);
  run.type("tty-Secret-77\n");
  EXPECT_EQ(run.finish(), 0) << run.screen();
  EXPECT_EQ(run.screen().find("tty-Secret-77"), std::string::npos) << run.screen();
  EXPECT_TRUE(run.settings().c_lflag & ECHO);

  // The typed credential is the one the guard hands out for the new key.
  std::string key = run.screen().substr(run.screen().find("mwk_"));
  key = key.substr(0, key.find_first_of("\r\n\033"));
  ASSERT_EQ(key.size(), 44u) << run.screen();
  const auto answer =
      ask(guardPath_, "GET / HTTP/1.1\r\nAuthorization: Bearer " + key + "\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("X-Mwk-Authorization: Bearer tty-Secret-77\r\n"), std::string::npos)
      << *answer;
}

TEST_F(MwkctlTerminalTest, ColourOnATerminalUnlessNoColorIsSet) {
  const auto added =
      ask(controlPath_, R"({"cmd":"add","label":"notes","real":"r","dest":"http://127.0.0.1:1"})"
                        "\n");
  ASSERT_TRUE(added && added->starts_with(R"({"ok":true)"));
  struct Case {
    const char* noColor;  // nullptr: unset.
    bool colour;
  };
  const Case kCases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.noColor ? c.noColor : "(unset)");
    std::map<std::string, std::string> environment = {{"MWK_CONTROL_SOCKET", controlPath_}};
    if (c.noColor) environment["NO_COLOR"] = c.noColor;
    TerminalRun run({"list"}, environment);
    EXPECT_EQ(run.finish(), 0);
    EXPECT_NE(run.screen().find("notes"), std::string::npos) << run.screen();
    EXPECT_EQ(run.screen().find("\033[") != std::string::npos, c.colour) << run.screen();
  }
}

TEST_F(MwkctlTerminalTest, RemoveAsksOnATerminalUnlessYes) {
  const auto added =
      ask(control_, R"({"cmd":"add","label":"notes","real":"r","dest":"http://127.0.0.1:1"})"
                    "\n");
  ASSERT_TRUE(added && added->starts_with(R"({"ok":true)"));
  const std::string id = nlohmann::json::parse(*added).value("id", "");
  struct Case {
    std::vector<std::string> arguments;
    const char* answer;  // nullptr: no question expected.
    int status;
    bool removed;
  };
  const Case kCases[] = {
      {{"remove", "notes"}, "\n", 1, false},
      {{"remove", id}, "no\n", 1, false},
      {{"remove", "notes"}, "Y\n", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + c.answer);
    TerminalRun run(c.arguments, {{"MWK_CONTROL_SOCKET", control_}});
    ASSERT_TRUE(run.readUntil("Remove connection " + id + " 'notes'? [y/N] ")) << run.screen();
    run.type(c.answer);
    EXPECT_EQ(run.finish(), c.status) << run.screen();
    EXPECT_EQ(run.screen().find("Removed connection") != std::string::npos, c.removed)
        << run.screen();
  }
  // --yes removes without a question.
  ASSERT_TRUE(ask(control_, R"({"cmd":"add","label":"b","real":"r","dest":"http://127.0.0.1:1"})"
                            "\n"));
  TerminalRun run({"remove", "--yes", "b"}, {{"MWK_CONTROL_SOCKET", control_}});
  EXPECT_EQ(run.finish(), 0) << run.screen();
  EXPECT_EQ(run.screen().find("[y/N]"), std::string::npos) << run.screen();
  EXPECT_NE(run.screen().find("Removed connection"), std::string::npos) << run.screen();
}

TEST(MwkctlTerminalSpinnerTest, ASlowCloudflareCommandSpinsOnTheTerminalAndErasesIt) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  // A service that takes a second to hear back from Cloudflare.
  std::optional<FakeControlSocket> slow;
  slow.emplace(path, "{\"ok\":true}\n", std::chrono::seconds(1));
  TerminalRun run({"cf", "verify"}, {{"MWK_CONTROL_SOCKET", path}});
  const int status = run.finish();
  slow.reset();
  EXPECT_EQ(status, 0);
  const std::string& screen = run.screen();
  const std::size_t spun = screen.find("waiting for Cloudflare...");
  ASSERT_NE(spun, std::string::npos) << screen;
  const std::size_t erased = screen.rfind("\r\033[K");
  ASSERT_NE(erased, std::string::npos) << screen;
  EXPECT_LT(spun, erased);
  // Nothing of the spinner after it was erased.
  EXPECT_EQ(screen.find("waiting for Cloudflare", erased), std::string::npos) << screen;
}

}  // namespace
}  // namespace mwk::e2e
