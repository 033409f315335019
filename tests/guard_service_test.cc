// The service binary end to end: command line, start-up, the guard socket's answers and
// framing, diagnostics, activity events and SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "activity/activity_event.h"
#include "store/entry.h"
#include "testing/temp_dir.h"
#include "tests/service_fixture.h"

namespace mwk::e2e {
namespace {

// Tests compare the whole of standard error with this text plus one newline, so a change to the
// service's usage wording must be made here too.
constexpr char kUsageLine[] =
    "usage: mwk-service serve --guard PATH --control PATH [--control-owner UID]";
// "mwk_", an eight-character key id and a 32-character secret, 44 characters in all. The key id of
// this one is "abcd1234". The three keys share the same secret part and differ only in the id.
constexpr char kPassKey[] = "mwk_abcd1234ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr char kPausedKey[] = "mwk_paused01ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr char kRefusedKey[] = "mwk_refused1ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
// The headers and blank line that end each answer compared in full here. An answer has no body,
// and the service closes the connection after it.
constexpr char kEnd[] = "Content-Length: 0\r\nConnection: close\r\n\r\n";

// Each header gets its own CR LF, and one more CR LF makes the blank line that completes the
// request. With no headers the result is 41 bytes long, a size the framing test cuts into pieces.
std::string head(const std::vector<std::string>& headers) {
  std::string text = "GET /v1/items HTTP/1.1\r\nHost: example\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  return text + "\r\n";
}

// Drops blank lines, so the newline at the end of a file or a doubled one never adds to a count.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A service on two sockets in their own new directories, with a store file beside them.
class ServiceTest : public ServiceFixture {
 protected:
  // Two directory levels that do not exist yet, so that tests can check the mode of each one the
  // service makes.
  ServiceTest() : ServiceFixture("g/sub/guard.sock") {}

  // Saves an entry under characters 4 to 11 of the key, which are its id: "mwk_abcd1234ABC..."
  // goes under "abcd1234" with the label "label of abcd1234". The key must be at least four
  // characters long, or substr throws.
  void plant(const std::string& key, std::string dest, bool paused = false,
             std::string real = "real-secret") {
    store::Entry entry{"label of " + key.substr(4, 8),
                       key,
                       "bearer",
                       std::move(real),
                       std::move(dest),
                       std::nullopt};
    // Set only when asked for, so an ordinary entry is encoded with the field's default.
    if (paused) entry.paused = true;
    store_.saveData(key.substr(4, 8), store::encodeEntry(entry));
  }

  // The activity file's events once it holds `count` of them.
  std::vector<activity::ActivityEvent> activityEvents(std::size_t count) {
    std::vector<activity::ActivityEvent> events;
    for (int i = 0; i < 500; ++i) {
      // Each round reads the file from its start, so without this the events of earlier rounds
      // would be counted again.
      events.clear();
      std::ifstream in(activityPath_);
      for (std::string line; std::getline(in, line);) {
        // A line that does not decode, such as one only half written at this moment, is passed
        // over; a later round can still pick it up.
        if (auto event = activity::decodeActivityEvent(line)) events.push_back(*event);
      }
      if (events.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return events;
  }

  const std::string activityPath_ = dir_.file("c/activity.jsonl");
};

TEST(CommandLineE2eTest, UsageFailuresPrintTheUsageLineAndExit1) {
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"run"},
      {"serve", "--guard", "a"},
      {"serve", "--guard", "a", "--control"},
      {"serve", "--guard=a", "--control=b"},
      // --help and --version count only alone on the line.
      {"serve", "--help"},
      {"--version", "serve"},
  };
  for (const auto& arguments : kCases) {
    std::string joined;
    for (const auto& a : arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    // An empty environment is enough, since these command lines must fail before any service
    // starts. The exact match on standard error below also shows that no "starting" line was
    // printed.
    ServiceProcess service(arguments, {});
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.standardError(), std::string(kUsageLine) + "\n");
  }
}

TEST_F(ServiceTest, StartsWithItsLineThenTwoReadyLinesAndOwnerOnlyFiles) {
  // A stale regular file where the guard socket goes is replaced.
  ASSERT_EQ(mkdir((dir_.path() + "/g").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_.path() + "/g/sub").c_str(), 0755), 0);
  testing::writeFile(guardPath_, "stale");
  ServiceProcess& service = start();
  const auto lines = service.lines();
  // Must be an ASSERT: the iterators below reach three lines in and would run past the end of a
  // shorter list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "mwk-service build A starting");
  std::vector<std::string> ready(lines.begin() + 1, lines.begin() + 3);
  // Either socket may become ready first. Sorting removes that order; the expected list is already
  // sorted, with the control path ahead of the guard path.
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(ready,
            (std::vector<std::string>{"ready on " + controlPath_, "ready on " + guardPath_}));

  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would fail the socket check
  // instead of passing on behalf of its target.
  ASSERT_EQ(lstat(guardPath_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type and keeps the set-id and sticky bits along with the permissions,
  // so a stray one of those fails as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::fileMode(controlPath_), 0600);
  EXPECT_EQ(testing::fileMode(dir_.path() + "/c"), 0700);
  // Directories that existed keep their mode; the ones the service made are 0700.
  EXPECT_EQ(testing::fileMode(dir_.path() + "/g/sub"), 0755);
}

// Runs one service per case on the same two paths. A number, with or without a plus sign, hands
// over the control socket; text or a negative number leaves it with the user who runs the service.
// The guard socket's owner and the control socket's group must not change in any case.
TEST_F(ServiceTest, ControlSocketGoesToTheControlOwnerAndTheGroupStays) {
  if (getuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  struct Case {
    const char* owner;
    bool handed;
  };
  const Case kCases[] = {{"4242", true}, {"+4242", true}, {"abc", false}, {"-5", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.owner);
    ServiceProcess service(
        {"serve", "--guard", guardPath_, "--control", controlPath_, "--control-owner", c.owner},
        environment_);
    ASSERT_TRUE(service.waitUntilReady());
    struct stat control {
    }, guard{};
    ASSERT_EQ(lstat(controlPath_.c_str(), &control), 0);
    ASSERT_EQ(lstat(guardPath_.c_str(), &guard), 0);
    EXPECT_EQ(control.st_uid, c.handed ? 4242u : getuid());
    EXPECT_EQ(control.st_gid, getgid());
    EXPECT_EQ(guard.st_uid, getuid());
    // Three lines are the starting line and one ready line for each socket.
    EXPECT_EQ(service.lines().size(), 3u);  // No message about the owner either way.
  }
}

TEST_F(ServiceTest, MadeDirectoriesAreOwnerOnly) {
  // Nothing is made beforehand here, unlike in the start-up test, so both levels of the guard path
  // are the service's own work.
  start();
  EXPECT_EQ(testing::fileMode(dir_.path() + "/g"), 0700);
  EXPECT_EQ(testing::fileMode(dir_.path() + "/g/sub"), 0700);
}

TEST_F(ServiceTest, AListenerThatCannotBeCreatedEndsTheServiceWithStatus1) {
  // A regular file stands where the guard socket's directory should be. No directory can be made
  // there, so this listener fails even though the control path is usable.
  testing::writeFile(dir_.file("file"), "in the way");
  ServiceProcess service(
      {"serve", "--guard", dir_.file("file") + "/guard.sock", "--control", controlPath_},
      environment_);
  EXPECT_EQ(service.wait(), 1);
  const auto lines = service.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "mwk-service build A starting");
  // rfind with position 0 is a prefix test. The reason after the colon is left open, and the whole
  // line is printed when the check fails.
  EXPECT_EQ(lines[1].rfind("could not listen: ", 0), 0u) << lines[1];
}

// Sends one request for each outcome and checks it three ways: the bytes of the answer, the
// diagnostic line and the activity event. The cases run one after another, and the events are
// later checked by position, so a new case must keep both lists in step.
TEST_F(ServiceTest, AnswersAreByteExact) {
  plant(kPassKey, "http://127.0.0.1:8080/base");
  plant(kPausedKey, "http://127.0.0.1:8080", /*paused=*/true);
  plant(kRefusedKey, "https://127.0.0.1:8080");
  start();
  struct Case {
    std::vector<std::string> headers;
    std::string answer;
    std::string line;
  };
  // The first 43 characters of the good key with the last one changed from 5 to 9. The id still
  // matches a stored entry, so the outcome is a wrong key and not an unknown one.
  const std::string wrongSecret = std::string(kPassKey).substr(0, 43) + "9";
  const Case kCases[] = {
      {{}, std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd, "denied: 0 authorization headers"},
      {{"Authorization: Bearer " + wrongSecret},
       std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd,
       "denied: wrong key for key-id=abcd1234"},
      {{"Authorization: Bearer " + std::string(kPausedKey)},
       std::string("HTTP/1.1 503 Service Unavailable\r\n") + kEnd,
       "paused key-id=paused01"},
      {{"authorization:Bearer " + std::string(kRefusedKey)},
       std::string("HTTP/1.1 502 Bad Gateway\r\n") + kEnd,
       "refused: destination of key-id=refused1 is not a service on this Mac"},
      {{"AUTHORIZATION:  Bearer " + std::string(kPassKey) + " ", "CF-IPCountry: DE"},
       std::string("HTTP/1.1 200 OK\r\nX-Mwk-Authorization: Bearer real-secret\r\n"
                   "X-Mwk-Dest: 127.0.0.1:8080\r\n") +
           kEnd,
       "ok key-id=abcd1234"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(guardPath_, head(c.headers)), c.answer);
    // Waiting here ties each line to its own request before the next one is sent.
    EXPECT_TRUE(service_->waitForLine(c.line));
  }
  const auto events = activityEvents(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].outcome, "no-key");
  // With no key presented there is no id to record. A wrong key still names the entry it was aimed
  // at, so the next event has one.
  EXPECT_FALSE(events[0].id.has_value());
  EXPECT_EQ(events[1].outcome, "wrong-key");
  EXPECT_EQ(events[1].id, "abcd1234");
  EXPECT_EQ(events[2].outcome, "paused");
  EXPECT_EQ(events[3].outcome, "refused");
  EXPECT_EQ(events[4].outcome, "passed");
  EXPECT_EQ(events[4].label, "label of abcd1234");
  EXPECT_EQ(events[4].country, "DE");
  EXPECT_EQ(testing::fileMode(activityPath_), 0600);
  // Neither a key nor the credential ever reaches a diagnostic line.
  const std::string diagnostics = service_->standardError();
  EXPECT_EQ(diagnostics.find("real-secret"), std::string::npos);
  // These letters begin the secret part of all three keys, so one search covers them all.
  EXPECT_EQ(diagnostics.find("ABCDEFGHIJKLMNOP"), std::string::npos);
}

TEST_F(ServiceTest, ACredentialThatWouldSplitAHeaderIsRefused) {
  // A passing answer carries the stored credential in X-Mwk-Authorization. With CR LF inside it,
  // "X-Injected: 1" would become a header of its own, so the whole request gets the 502 answer
  // instead.
  plant(kPassKey, "http://localhost:3000", false, "evil\r\nX-Injected: 1");
  start();
  EXPECT_EQ(ask(guardPath_, head({"Authorization: Bearer " + std::string(kPassKey)})),
            std::string("HTTP/1.1 502 Bad Gateway\r\n") + kEnd);
}

TEST_F(ServiceTest, AForgedLineBreakInAKeyIdStaysInsideOneDiagnosticLine) {
  start();
  // Only CR LF splits the head, so a lone LF can travel inside a presented key id.
  const std::string key = "mwk_ab\ncd123ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  EXPECT_EQ(ask(guardPath_, head({"Authorization: Bearer " + key})),
            std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd);
  EXPECT_TRUE(service_->waitForLine("denied: unknown key-id=ab\\ncd123"));
}

// Where the writes fall must not matter: a request is complete once its blank line has arrived.
// The steps build on each other, because the wait for three denial lines counts the three requests
// answered before it.
TEST_F(ServiceTest, FramingFollowsTheRequestNotTheReads) {
  start();
  const std::string refusal = std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd;
  const std::string request = head({});
  // In pieces, one byte at a time for the end.
  std::vector<std::string> pieces{request.substr(0, 10), request.substr(10, request.size() - 13)};
  for (std::size_t i = request.size() - 3; i < request.size(); ++i)
    pieces.push_back(request.substr(i, 1));
  EXPECT_EQ(ask(guardPath_, pieces, false, 5ms), refusal);
  // Completed by the same write that ends the stream.
  EXPECT_EQ(ask(guardPath_, {request}, /*halfClose=*/true), refusal);
  // Half-closed before the request is whole: no answer.
  EXPECT_EQ(ask(guardPath_, {"GET / HTTP/1.1\r\n"}, /*halfClose=*/true), "");
  // 65536 incomplete bytes are still read further; 65537 are dropped.
  const std::string filler = "GET / HTTP/1.1\r\nX-Fill: " + std::string(65536 - 24, 'a');
  ASSERT_EQ(filler.size(), 65536u);
  EXPECT_EQ(ask(guardPath_, {filler, "\r\n\r\n"}, false, 50ms), refusal);
  EXPECT_EQ(ask(guardPath_, {filler + "a", "\r\n\r\n"}, false, 200ms), "");
  // Three requests were answered so far: the one in pieces, the half-closed one and the one of
  // 65536 bytes before its end.
  EXPECT_TRUE(service_->waitForLines(
      [](const std::string& l) { return l == "denied: 0 authorization headers"; }, 3));
  // Bytes that arrive with the head are read too: an authorization line there counts.
  EXPECT_EQ(ask(guardPath_, request + "Authorization: Bearer x\r\n"), refusal);
  // Only this line proves the point, because the 401 answer is the same with no authorization
  // header at all.
  EXPECT_TRUE(service_->waitForLine("denied: not a Moonwicket key"));
}

TEST_F(ServiceTest, ASlowClientDoesNotHoldUpAnother) {
  start();
  const int slow = connectTo(guardPath_);
  ASSERT_GE(slow, 0);
  // A request line with no blank line after it, so the service has to keep waiting on this
  // connection. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
  // the test program.
  ASSERT_EQ(send(slow, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ask(guardPath_, {head({})}, false, 0ms, 2s),
              std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd);
  }
  close(slow);
}

// The service's resident memory in kB (VmRSS).
long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The number of descriptors the service holds.
std::size_t descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// Measures memory three times: before any idle connection, while 2000 are held, and after they
// close. Each measurement waits for the descriptor count to settle first, since the service
// accepts and closes later than the client does.
TEST_F(ServiceTest, IdleConnectionsCostLittleAndTheirMemoryComesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
  constexpr int kIdle = 2000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Raises this process's soft limit to the hard one. It must happen before start(), because a
  // child process inherits its limits and both ends need about 2000 descriptors. The 100 to spare
  // cover everything else that is open.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kIdle + 100) GTEST_SKIP() << "too few descriptors for the test";
  start();
  // Past its start-up (the store is opened once the sockets are ready) and one answer.
  ASSERT_TRUE(ask(guardPath_, head({})).has_value());
  std::this_thread::sleep_for(500ms);
  const pid_t pid = service_->pid();
  const std::size_t baseDescriptors = descriptors(pid);
  const long before = residentKb(pid);
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connectTo(guardPath_);
    ASSERT_GE(fd, 0);
    // Half of them send the start of a head, as a stalled proxy would.
    if (i % 2 == 0) {
      ASSERT_EQ(send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    }
    idle.push_back(fd);
  }
  // connect succeeds as soon as the kernel has queued the connection, so the service may not have
  // accepted it yet. This waits up to about 5 seconds until it holds them all.
  for (int i = 0; i < 500 && descriptors(pid) < baseDescriptors + kIdle; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const long held = residentKb(pid);
  // Each used to hold a 16 kB read buffer while it waited.
  EXPECT_LT((held - before) * 1024 / kIdle, 2048) << before << " kB, then " << held << " kB";
  for (const int fd : idle) close(fd);
  for (int i = 0; i < 500 && descriptors(pid) > baseDescriptors; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  // At most 1 MB may remain. The pause before it gives the service time to hand memory back after
  // its last descriptor closes.
  EXPECT_LT(residentKb(pid) - before, 1024) << "kept after they closed";
  // And it still answers.
  EXPECT_EQ(ask(guardPath_, head({})), std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd);
}

TEST_F(ServiceTest, EveryAnswerHasOneLineAndOneEventAndNothingElseHasAny) {
  start();
  // The count after start-up is the base, so the start-up lines do not enter into the comparison.
  const std::size_t before = service_->lines().size();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ask(guardPath_, head({})).has_value());
  ASSERT_EQ(ask(guardPath_, {"GET / HTTP/1.1\r\n"}, true), "");  // Closed early: nothing.
  EXPECT_EQ(activityEvents(10).size(), 10u);
  // Gives a surplus line time to appear; without it the exact counts below could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service_->lines().size(), before + 10);
  // Counts raw lines, so a stray line that does not decode as an event is noticed too.
  EXPECT_EQ(nonEmptyLines(testing::readFile(activityPath_)).size(), 10u);
}

// Eight clients send 100 requests each at the same time. A client sends its next request only
// after the last call to ask has returned, so its own lines have a fixed order while the clients'
// lines may mix freely.
TEST_F(ServiceTest, ABurstOfAnswersGivesAsManyWholeLinesInOrder) {
  start();
  const std::size_t before = service_->lines().size();
  constexpr int kClients = 8;
  constexpr int kEach = 100;
  // Client c's n-th request names key id "c" + c + n (eight characters); none is stored.
  const auto id = [](int client, int n) {
    const std::string number = std::to_string(n);
    return "c" + std::to_string(client) + std::string(6 - number.size(), '0') + number;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kEach; ++n) {
        const std::string key = "mwk_" + id(c, n) + std::string(32, 'x');
        ask(guardPath_, head({"Authorization: Bearer " + key}));
      }
    });
  }
  // All threads are joined before the first ASSERT. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  for (std::thread& client : clients) client.join();
  ASSERT_TRUE(service_->waitForLines(
      [](const std::string& l) { return l.rfind("denied: unknown key-id=", 0) == 0; },
      kClients * kEach));
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> lines = service_->lines();
  ASSERT_EQ(lines.size(), before + kClients * kEach);
  // Each client's lines whole and in its own order, however the clients' lines interleave.
  int next[kClients] = {};
  for (std::size_t i = before; i < lines.size(); ++i) {
    // "denied: unknown key-id=" is 23 characters long, so position 23 holds the "c" and position
    // 24 the client's digit. A shorter line gives -1 and fails the next check.
    const int client = lines[i].size() > 24 ? lines[i][24] - '0' : -1;
    ASSERT_TRUE(client >= 0 && client < kClients) << lines[i];
    // next[client] is the request number due from that client, so a lost, repeated, swapped or
    // broken line fails at the first place it shows.
    ASSERT_EQ(lines[i], "denied: unknown key-id=" + id(client, next[client]));
    ++next[client];
  }
}

TEST_F(ServiceTest, AStalledStandardErrorHoldsUpNoAnswerAndLosesNoLineWithinItsBacklog) {
  // Standard error is a FIFO that nobody reads until the end, made as small as a pipe can be.
  const std::string fifo = dir_.file("stderr");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is opened first and without blocking. That open succeeds with no writer
  // present, and the shell's open for writing then finds a reader and does not hang.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The kernel may round the size up and returns what it really set, so later checks use that
  // value and not 4096.
  const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  // The shell takes the FIFO as $0 and the service's command line as "$@". exec replaces the shell
  // with the service, so no shell stays between it and the test.
  service_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"serve", "--guard", guardPath_, "--control", controlPath_},
      environment_, std::vector<std::string>{"sh", "-c", "exec \"$@\" 2>\"$0\"", fifo});
  const std::string refusal = std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd;
  std::optional<std::string> answer;
  // The ready lines go into the unread FIFO, so readiness is found by asking until the first
  // refusal comes.
  for (int i = 0; i < 500 && answer != refusal; ++i) {
    std::this_thread::sleep_for(10ms);
    answer = ask(guardPath_, {head({})}, false, 0ms, 1s);
  }
  ASSERT_EQ(answer, refusal);
  // Many times what the pipe holds; every answer comes within the usual time.
  constexpr int kAnswers = 1000;
  // Starts at 1 because the loop above already got the first answer, which makes 1000 denials in
  // all.
  for (int i = 1; i < kAnswers; ++i) {
    ASSERT_EQ(ask(guardPath_, {head({})}, false, 0ms, 5s), refusal) << "answer " << i;
  }
  int queued = 0;
  ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
  // The lines need many times what the pipe holds: it is full (short of a last write that
  // did not fit).
  ASSERT_GT(kAnswers * 32, 4 * capacity);
  EXPECT_GT(queued, capacity / 2) << "the pipe was never full";

  // Once read, the lines held back come out whole, none lost.
  std::string text;
  // Counts over all the text so far instead of each new piece, so a line cut in two by a read is
  // counted once its rest has arrived.
  const auto denials = [&text] {
    std::size_t count = 0;
    for (std::size_t at = text.find("denied: 0 authorization headers\n"); at != std::string::npos;
         at = text.find("denied: 0 authorization headers\n", at + 1)) {
      ++count;
    }
    return count;
  };
  for (int i = 0; i < 1000 && denials() < std::size_t{kAnswers}; ++i) {
    char buffer[65536];
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else {
      // The descriptor does not block, so a read with nothing waiting returns at once; the pause
      // keeps this from spinning.
      std::this_thread::sleep_for(10ms);
    }
  }
  close(reader);
  EXPECT_EQ(denials(), std::size_t{kAnswers});
  for (const std::string& line : nonEmptyLines(text)) {
    // A denial mixed with part of another line could still contain the counted text, so each line
    // that mentions one must equal it exactly.
    if (line.find("denied") != std::string::npos) {
      EXPECT_EQ(line, "denied: 0 authorization headers");
    }
  }
}

TEST_F(ServiceTest, SigtermStopsWithStatus0AndLeavesTheSockets) {
  start();
  // Keep the workers busy while the signal arrives.
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) ask(guardPath_, {head({})}, false, 0ms, 1s);
  });
  std::this_thread::sleep_for(100ms);
  service_->signal(SIGTERM);
  // An EXPECT on purpose: the load thread is still running, and leaving the test before the join
  // would end the program. The thread keeps asking until `stop` is set, even once the service has
  // gone, and its answers are ignored.
  EXPECT_EQ(service_->wait(), 0);
  stop = true;
  load.join();
  EXPECT_TRUE(service_->waitForLine("stopping", 0ms));
  // Read after the process has ended, so both socket files are still in place with their modes
  // unchanged.
  EXPECT_EQ(testing::fileMode(guardPath_), 0600);
  EXPECT_EQ(testing::fileMode(controlPath_), 0600);
}

TEST_F(ServiceTest, SigintEndsAtOnceWithoutStopping) {
  start();
  service_->signal(SIGINT);
  // wait() reports death by a signal as the negative signal number. The service has no orderly
  // stop for SIGINT, unlike SIGTERM, which gives status 0 and a "stopping" line.
  EXPECT_EQ(service_->wait(), -SIGINT);
  for (const auto& line : service_->lines()) EXPECT_NE(line, "stopping");
}

TEST_F(ServiceTest, RunningOutOfDescriptorsIsNotAListenerFailure) {
  // A hard limit of 64 descriptors: the service cannot raise it.
  start({"prlimit", "--nofile=64:64", "--"});
  std::vector<int> held;
  // 80 connections are more than the 64 descriptors the service may hold, so it runs out while
  // accepting. They stay open for 300 ms to keep it in that state before they are released.
  for (int i = 0; i < 80; ++i) {
    const int fd = connectTo(guardPath_);
    if (fd < 0) break;
    held.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  for (const int fd : held) close(fd);
  std::optional<std::string> answer;
  // Connections left over from the burst may still be in the queue, so recovery gets up to 100
  // tries.
  for (int i = 0; i < 100 && answer != std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd; ++i) {
    answer = ask(guardPath_, {head({})}, false, 0ms, 2s);
  }
  EXPECT_EQ(answer, std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd);
  // No exit status within 0 ms means the process is still running.
  EXPECT_FALSE(service_->wait(0ms).has_value()) << service_->standardError();
}

}  // namespace
}  // namespace mwk::e2e
