// The service and mwkctl against a second local user, run through setpriv: what another user
// makes or controls is refused, a control socket's owner cannot turn the service's chown onto
// another file, mwkctl sends nothing to a service of another user, the guard alone is shared
// with a proxy's group, and the service's memory is closed even to its own user's processes.
// Every case needs root (to be the other user); run as anyone else, the tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/service_process.h"

namespace mwk::e2e {
namespace {

using testing::TempDir;

constexpr uid_t kStranger = 65534;  // nobody, and its group nogroup.
constexpr uid_t kProxy = 65533;     // A user with no name: a proxy's workers.
constexpr char kPython[] = "/usr/bin/python3";
// Connects to a Unix socket and prints the first line of the answer to a request head, or the
// reason the connection failed (and exits with status 1).
constexpr char kProbe[] =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "try:\n"
    "    s.connect(sys.argv[1])\n"
    "except OSError as e:\n"
    "    print(e.strerror)\n"
    "    sys.exit(1)\n"
    "s.sendall(b'GET / HTTP/1.1\\r\\n\\r\\n')\n"
    "print(s.recv(100).decode().split('\\r\\n')[0])\n";

// Runs `argv` (argv[0] the program, a setpriv prefix included), `input` on its standard input.
Outcome run(const std::vector<std::string>& argv, const std::string& input = "") {
  return runProgram(argv.front(), {argv.begin() + 1, argv.end()}, input);
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A temporary directory that other users may pass through (0711), with copies of both binaries
// that they may run, wherever the build directory lies.
class SecondUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "being another user needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    for (const auto& [from, to] :
         {std::pair{MWK_SERVICE_BINARY, service_}, std::pair{MWKCTL_BINARY, mwkctl_}}) {
      testing::writeFile(to, testing::readFile(from));
      ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
    }
  }

  // A directory of `owner`, mode `mode`.
  std::string directory(const std::string& name, uid_t owner, mode_t mode = 0700) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  }

  // The service on GUARD and CONTROL (each in a directory of its own) with its store in STORE.
  std::unique_ptr<ServiceProcess> serve(const std::string& guard, const std::string& control,
                                        const std::string& store,
                                        std::vector<std::string> options = {},
                                        std::vector<std::string> prefix = {}) {
    std::vector<std::string> arguments{"serve", "--guard", guard, "--control", control};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return std::make_unique<ServiceProcess>(
        arguments, std::map<std::string, std::string>{{"MWK_KEYCHAIN", store}}, std::move(prefix),
        service_);
  }

  TempDir dir_;
  const std::string service_ = dir_.file("mwk-service");
  const std::string mwkctl_ = dir_.file("mwkctl");
};

TEST_F(SecondUserTest, AControlOwnerWhoMayWriteTheDirectoryCannotTakeAnotherFile) {
  // The owner's own directory holds the control socket; a file of root's lies elsewhere.
  const std::string control = directory("c", kStranger);
  const std::string target = dir_.file("target");
  testing::writeFile(target, "root's own\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // A FIFO where the activity log goes would hold the service up in its start-up.
  std::vector<std::string> mkfifo = asUser(kStranger, kStranger);
  mkfifo.insert(mkfifo.end(), {"/usr/bin/mkfifo", control + "/activity.jsonl"});
  ASSERT_EQ(run(mkfifo).status, 0);
  auto service = serve(dir_.file("g/guard.sock"), control + "/control.sock",
                       dir_.file("s/keychain.db"), {"--control-owner", "65534"});
  ASSERT_TRUE(waitForFile(control + "/control.sock"));
  // The owner swaps the socket for a link to the other file.
  std::vector<std::string> swap = asUser(kStranger, kStranger);
  swap.insert(swap.end(),
              {"/bin/sh", "-c", "ln -s \"$0\" \"$1/link\" && mv -T \"$1/link\" \"$1/control.sock\"",
               target, control});
  const Outcome swapped = run(swap);
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  // Let a start-up that waits on the FIFO go on.
  for (int i = 0; i < 200 && !service->wait(0ms); ++i) {
    const int fifo = ::open((control + "/activity.jsonl").c_str(), O_WRONLY | O_NONBLOCK);
    if (fifo >= 0) {
      ::close(fifo);
      break;
    }
    if (service->waitForLines([](const std::string& l) { return l.starts_with("ready on "); }, 2,
                              10ms)) {
      break;
    }
  }
  ASSERT_TRUE(service->waitUntilReady()) << service->standardError();
  std::this_thread::sleep_for(100ms);

  const struct stat info = statOf(target);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::readFile(target), "root's own\n");
  EXPECT_TRUE(
      service->waitForLine("refusing " + control + "/activity.jsonl: not a regular file", 0ms))
      << service->standardError();
}

TEST_F(SecondUserTest, DirectoriesAndFilesOfAnotherUserAreRefusedBeforeAnySocketIsMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> arrange;
    std::string guard;  // Relative to the case's directory unless absolute.
    std::function<std::string(const std::string& root)> refusal;
  };
  const std::string kStrangers = "owned by uid " + std::to_string(kStranger);
  const Case kCases[] = {
      {"a guard directory another user made",
       [](const std::string& root) {
         ::mkdir((root + "/g").c_str(), 0700);
         ::chown((root + "/g").c_str(), kStranger, kStranger);
       },
       "g/guard.sock", [&](const std::string& root) { return root + "/g: " + kStrangers; }},
      {"/tmp itself", [](const std::string&) {}, "/tmp/mwk-guard-of-a-refused-start.sock",
       [](const std::string&) { return std::string("/tmp: writable by group or others"); }},
      {"a store file another user planted",
       [](const std::string& root) {
         ::mkdir((root + "/s").c_str(), 0700);
         testing::writeFile(root + "/s/keychain.db", "");
         ::chown((root + "/s/keychain.db").c_str(), kStranger, kStranger);
       },
       "g/guard.sock",
       [&](const std::string& root) { return root + "/s/keychain.db: " + kStrangers; }},
      {"a key that is a link to another file",
       [](const std::string& root) {
         ::mkdir((root + "/s").c_str(), 0700);
         ::symlink("/etc/hostname", (root + "/s/keychain.db.key").c_str());
       },
       "g/guard.sock",
       [](const std::string& root) { return root + "/s/keychain.db.key: a symbolic link"; }},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.file(std::to_string(n++));
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    c.arrange(root);
    const std::string guard = c.guard.starts_with('/') ? c.guard : root + "/" + c.guard;
    auto service = serve(guard, root + "/c/control.sock", root + "/s/keychain.db");
    EXPECT_EQ(service->wait(), 1);
    EXPECT_EQ(service->standardError(),
              "mwk-service build A starting\nrefusing " + c.refusal(root) + "\n");
    EXPECT_NE(::access(guard.c_str(), F_OK), 0);
    EXPECT_NE(::access((root + "/c/control.sock").c_str(), F_OK), 0);
    if (c.guard.starts_with('/')) ::unlink(guard.c_str());
  }
}

// The service run as the other user, in a directory of that user's.
class StrangersServiceTest : public SecondUserTest {
 protected:
  void SetUp() override {
    SecondUserTest::SetUp();
    if (IsSkipped()) return;
    const std::string home = directory("u", kStranger);
    control_ = home + "/c/control.sock";
    stranger_ = serve(home + "/g/guard.sock", control_, home + "/s/keychain.db", {},
                      asUser(kStranger, kStranger));
    ASSERT_TRUE(stranger_->waitUntilReady()) << stranger_->standardError();
  }

  std::string control_;
  std::unique_ptr<ServiceProcess> stranger_;  // Runs as kStranger.
};

TEST_F(StrangersServiceTest, MwkctlSendsNoCredentialToAServiceOfAnotherUser) {
  const Outcome refused =
      run({mwkctl_, "--socket", control_, "add", "notes", "http://127.0.0.1:8080"},
          "real-credential-of-root\n");
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "mwkctl: refusing " + control_ +
                             ": the socket is held by user nobody (uid 65534), not by you or "
                             "root; nothing was sent\n");
  // The service's own user is answered.
  const Outcome own = run([&] {
    std::vector<std::string> argv = asUser(kStranger, kStranger);
    argv.insert(argv.end(), {mwkctl_, "--socket", control_, "list"});
    return argv;
  }());
  EXPECT_EQ(own.status, 0) << own.err;
  for (const std::string& line : stranger_->lines()) {
    EXPECT_FALSE(line.starts_with("added ")) << line;
  }
}

TEST_F(StrangersServiceTest, ItsOwnUsersOtherProcessesCannotReadItsMemory) {
  const std::string proc = "/proc/" + std::to_string(stranger_->pid());
  for (const char* file : {"/environ", "/mem", "/maps"}) {
    SCOPED_TRACE(file);
    std::vector<std::string> argv = asUser(kStranger, kStranger);
    argv.insert(argv.end(), {"/bin/dd", "if=" + proc + file, "of=/dev/null", "count=1"});
    const Outcome read = run(argv);
    EXPECT_NE(read.status, 0);
    EXPECT_NE(read.err.find("Permission denied"), std::string::npos) << read.err;
  }
  // No core dump either: soft and hard limits 0.
  std::ifstream limits(proc + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max core file size")) {
  }
  std::istringstream fields(line.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "0 0") << line;
}

TEST_F(SecondUserTest, AGuardGroupSharesTheGuardAndNothingElse) {
  constexpr gid_t kGroup = 65534;
  const std::string guard = dir_.file("g/guard.sock");
  const std::string control = dir_.file("c/control.sock");
  const std::string store = dir_.file("s/keychain.db");
  auto service = serve(guard, control, store, {"--guard-group", std::to_string(kGroup)});
  ASSERT_TRUE(service->waitUntilReady()) << service->standardError();
  // A connection, so that the store and its key exist.
  ASSERT_EQ(run({mwkctl_, "--socket", control, "add", "n", "http://127.0.0.1:1"}, "r\n").status, 0);

  EXPECT_EQ(statOf(guard).st_mode & 07777, 0660u);
  EXPECT_EQ(statOf(guard).st_gid, kGroup);
  EXPECT_EQ(statOf(dir_.file("g")).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(dir_.file("g")).st_gid, kGroup);
  for (const std::string& own : {control, dir_.file("c"), store, store + ".key"}) {
    SCOPED_TRACE(own);
    EXPECT_EQ(statOf(own).st_mode & 077, 0u);
  }

  struct Case {
    const char* name;
    std::vector<gid_t> groups;
    std::vector<std::string> program;
    std::string out;
  };
  const Case kCases[] = {
      {"guard, in the group",
       {kGroup},
       {kPython, "-c", kProbe, guard},
       "HTTP/1.1 401 Unauthorized\n"},
      {"guard, outside it", {}, {kPython, "-c", kProbe, guard}, "Permission denied\n"},
      {"control, in the group", {kGroup}, {kPython, "-c", kProbe, control}, "Permission denied\n"},
      {"store, in the group", {kGroup}, {"/bin/cat", store}, ""},
      {"key, in the group", {kGroup}, {"/bin/cat", store + ".key"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = asUser(kProxy, kProxy, c.groups);
    argv.insert(argv.end(), c.program.begin(), c.program.end());
    const Outcome probe = run(argv);
    EXPECT_EQ(probe.out, c.out) << probe.err;
    EXPECT_EQ(probe.status == 0, c.out.starts_with("HTTP/")) << probe.err;
  }
}

}  // namespace
}  // namespace mwk::e2e
