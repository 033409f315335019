// mwkctl end to end: the real front end run as a child, its standard input from a pipe,
// against the real service (and the fake Cloudflare API): every command, its exit status, its
// output, --json byte for byte, secrets read only from standard input, and the ways a service
// can be out of reach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_cloudflare_api.h"
#include "testing/temp_dir.h"
#include "tests/service_fixture.h"

// Runs the mwkctl binary as a child process for each check and compares its exit status, standard
// output and standard error with exact text. Most tests start a service in a temporary directory,
// change it through ctl(), then ask the guard socket directly with guard() or injected() to prove
// that the change took effect there. ctl() records its runs, so expectNeverPrinted() at the end of
// a test can search them for secrets. The statuses form one scheme: 0 for success, 1 for a refusal
// by the service or a problem found by status, 2 for a mistake in the command line or input, 3
// when no usable reply arrives. Tests without a service use missing or stale sockets, or a
// FakeControlSocket with a fixed answer.
extern char** environ;

namespace mwk::e2e {
namespace {

using testing::TempDir;

// No test starts a server at this address. The guard's answer alone shows which credential would
// be injected, so the destination only has to pass validation and come back unchanged in the
// output.
constexpr char kDest[] = "http://127.0.0.1:8080";
// expectNeverPrinted looks for these two values as plain substrings, so neither may occur in a
// label, a path or a message that mwkctl prints for another reason.
constexpr char kReal[] = "real-Sx81qWm4";
constexpr char kNewReal[] = "real-new-Tq39Lb";

// Runs mwkctl (or `binary`) with `arguments`, `input` on its standard input and an environment
// of PATH and `environment` only (HOME points nowhere useful unless given); `prefix` runs
// before it (e.g. setpriv).
Outcome mwkctl(const std::vector<std::string>& arguments, const std::string& input = "",
               std::map<std::string, std::string> environment = {},
               const std::vector<std::string>& prefix = {},
               const std::string& binary = MWKCTL_BINARY) {
  return runProgram(binary, arguments, input, std::move(environment), prefix);
}

// Drops at most one final newline, then returns what follows the last one left: "Added\nmwk_x\n"
// becomes "mwk_x". Text without a newline comes back whole and empty text stays empty. Callers
// rely on add and rotate printing the key as the last line of their output, and on show ending
// with its Key row.
std::string lastLine(const std::string& text) {
  const std::string trimmed = text.substr(0, text.size() - (text.ends_with('\n') ? 1 : 0));
  return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

// A socket file at `path` whose listener is gone: what a killed service leaves.
void leaveStaleSocket(const std::string& path) {
  // Closing the descriptor doesn't remove the socket file, so a later connect finds the path but
  // is refused. ASSERT_GE returns from this helper alone, not from the calling test, and needs the
  // helper to return void.
  const int fd = listenAt(path);
  ASSERT_GE(fd, 0);
  close(fd);
}

// A service whose control socket sits where mwkctl looks by default under XDG_STATE_HOME.
class MwkctlServiceTest : public ServiceFixture {
 protected:
  MwkctlServiceTest() : ServiceFixture("guard.sock", "moonwicket/control.sock") {}

  // mwkctl against this service, through --socket.
  Outcome ctl(std::vector<std::string> arguments, const std::string& input = "") {
    // The option goes in front of the command, so tests can append whatever they like after it.
    // The run is kept before it is returned; runs made with the free function mwkctl() are not
    // recorded and so escape expectNeverPrinted.
    arguments.insert(arguments.begin(), {"--socket", controlPath_});
    Outcome run = mwkctl(arguments, input);
    runs_.push_back(run);
    return run;
  }

  // The guard's answer to a request that presents `key`.
  std::string guard(const std::string& key) {
    // Every call is a real request to the guard: it adds an event to the activity log and can use
    // up a rate limit, so extra calls change the figures that later checks expect. A missing
    // answer turns into readable text, which makes the comparison fail instead of reading an empty
    // optional.
    return ask(guardPath_, "GET / HTTP/1.1\r\nAuthorization: Bearer " + key + "\r\n\r\n")
        .value_or("no answer");
  }

  // The credential a passing guard answer injects; empty when it does not pass.
  std::string injected(const std::string& key) {
    // Takes the text between the Bearer prefix of the injected header and the end of that header
    // line. Any status other than 200 gives an empty string, and so does an answer with another
    // scheme, such as Basic; tests of those must read guard() itself.
    const std::string answer = guard(key);
    const std::string name = "X-Mwk-Authorization: Bearer ";
    const std::size_t at = answer.find(name);
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || at == std::string::npos) return "";
    return answer.substr(at + name.size(), answer.find("\r\n", at) - at - name.size());
  }

  // Adds a connection through mwkctl; its stand-in key.
  std::string add(const std::string& label, const std::string& real) {
    // Expects silence on standard error, so the label must not be in use already: a second
    // connection with the same label draws a warning there. EXPECT is used because ASSERT cannot
    // appear in a function that returns a value.
    const Outcome run = ctl({"add", label, kDest}, real + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return lastLine(run.out);
  }

  // No output of any mwkctl run so far holds `secret`.
  void expectNeverPrinted(const std::string& secret) {
    // Covers only what ctl() has recorded up to this call, so it belongs at the end of a test.
    for (const Outcome& run : runs_) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
  }

  // One entry for each ctl() call, in order, failed runs included, because error messages could
  // leak a secret too.
  std::vector<Outcome> runs_;
};

// Takes one connection through its whole life, from add to remove, and checks after each command
// both what mwkctl prints and what the guard then does with the key. The steps build on each
// other: the label, the credential and the counts expected late in the test come from the earlier
// ones.
TEST_F(MwkctlServiceTest, ConnectionCommandsDriveTheGuard) {
  start();
  const std::string key = add("notes", kReal);
  // A key is "mwk_", an id of 8 characters and a secret of 32, so 4 + 8 + 32 = 44. The id
  // therefore sits at substr(4, 8), which the other tests use as well.
  ASSERT_EQ(key.size(), 44u) << key;
  ASSERT_EQ(key.rfind("mwk_", 0), 0u);
  const std::string id = key.substr(4, 8);
  // The credential fed on standard input reaches the guard's 200 answer.
  EXPECT_EQ(injected(key), kReal);

  Outcome run = ctl({"show", id});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "ID     " + id + "\nLabel  notes\nDest   " + kDest + "\nPaused no\nKey    " +
                         key + "\n");

  run = ctl({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "ID        LABEL  DEST                   PAUSED\n" + id + "  notes  " + kDest +
                         "  no\n");

  run = ctl({"pause", id});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Paused connection " + id + ".\n");
  // A paused connection answers 503 rather than the 401 of a wrong key, and resuming it brings
  // back the same credential under the same key.
  EXPECT_EQ(guard(key).rfind("HTTP/1.1 503 ", 0), 0u);
  EXPECT_NE(ctl({"list"}).out.find("  yes\n"), std::string::npos);
  EXPECT_EQ(ctl({"resume", id}).status, 0);
  EXPECT_EQ(injected(key), kReal);

  // edit: only the fields given change; --real reads the new credential from the pipe.
  run = ctl({"edit", id, "--label", "wiki", "--real"}, std::string(kNewReal) + "\r\n");
  // The input ended in CR LF. Had the CR been stored with the credential, injected() would return
  // it as well and the comparison below would fail.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Updated connection " + id + " \"wiki\" for " + kDest + ".\n");
  EXPECT_EQ(injected(key), kNewReal);
  // An empty label counts as a mistake in the command, hence status 2 and a pointer to the help of
  // edit. The connection keeps the label wiki, as the activity output further down confirms.
  run = ctl({"edit", id, "--label", ""});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "mwkctl: the label cannot be empty\nTry 'mwkctl edit --help'.\n");

  run = ctl({"rotate", id});
  EXPECT_EQ(run.status, 0);
  const std::string rotated = lastLine(run.out);
  // The first 12 characters are "mwk_" plus the id. Rotation must keep them and change only the
  // secret part, so commands that name the id go on working while the old key is turned away.
  EXPECT_EQ(rotated.substr(0, 12), key.substr(0, 12));
  EXPECT_NE(rotated, key);
  EXPECT_EQ(guard(key).rfind("HTTP/1.1 401 ", 0), 0u);
  EXPECT_EQ(injected(rotated), kNewReal);

  run = ctl({"activity"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Four passed and two turned away (paused, the old key); events keep the label of their time.
  EXPECT_NE(run.out.find("\nwiki   " + id + "  4       2            just now\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  wrong-key  wiki   -        -\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  paused     notes  -        -\n"), std::string::npos) << run.out;
  // Today's figures name a connection by its label now, even with no event since a rename.
  ASSERT_EQ(ctl({"edit", id, "--label", "docs"}).status, 0);
  run = ctl({"activity"});
  EXPECT_NE(run.out.find("\ndocs   " + id + "  4       2            just now\n"), std::string::npos)
      << run.out;

  run = ctl({"remove", id});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Removed connection " + id + ".\n");
  // Removing twice is a refusal by the service, status 1, and not a silent success. It differs
  // from status 2, which marks a command that is malformed.
  run = ctl({"remove", id});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mwkctl: nothing to remove for that key id\n");
  run = ctl({"show", id});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mwkctl: no connection with that key id\n");
  EXPECT_EQ(ctl({"list"}).out, "No connections. Add one with: mwkctl add LABEL DEST\n");

  expectNeverPrinted(kReal);
  expectNeverPrinted(kNewReal);
}

// Checks each limit of a narrowed key against the guard, then a rotation with a grace period, and
// last the expiry. The order matters: the rate allows two passes a minute, so the refusals come
// first and the passing requests after them.
TEST_F(MwkctlServiceTest, NarrowedKeysThroughMwkctlAndTheRealGuard) {
  start();
  // The method and the country are given in lower case, and list shows them further down as GET
  // and DE, so they are normalised on the way.
  Outcome run = ctl({"add", "narrow", kDest, "--methods", "get", "--paths", "/api", "--rate",
                     "2/min", "--countries", "de", "--expires", "30d"},
                    std::string(kReal) + "\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string key = lastLine(run.out);
  const std::string id = key.substr(4, 8);
  EXPECT_NE(run.out.find(", narrowed:\n"), std::string::npos) << run.out;
  // The guard's status for `key` with a method, target and country as the proxy reports them.
  auto status = [&](const std::string& presented, const std::string& method,
                    const std::string& target, const std::string& country = "DE") {
    // The request line is the same for every call; what the guard judges is the method, target and
    // country in the forwarded headers. Only the status line is returned, so a failed comparison
    // stays short.
    const std::string answer =
        ask(guardPath_, "GET / HTTP/1.1\r\nAuthorization: Bearer " + presented +
                            "\r\nX-Original-Method: " + method + "\r\nX-Original-URI: " + target +
                            "\r\nCF-IPCountry: " + country + "\r\n\r\n")
            .value_or("no answer");
    return answer.substr(0, answer.find("\r\n"));
  };
  EXPECT_EQ(status(key, "POST", "/api"), "HTTP/1.1 403 Forbidden");
  // %2e%2e decodes to "..", so this target means /admin although its text begins with /api. A
  // plain prefix comparison would let it through.
  EXPECT_EQ(status(key, "GET", "/api/%2e%2e/admin"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status(key, "GET", "/api", "US"), "HTTP/1.1 403 Forbidden");
  // A key limited by method, path or country is refused when the headers that report them are
  // absent, so a proxy that doesn't send them cannot widen the key.
  EXPECT_EQ(guard(key).substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");  // No proxy headers.
  // The query string takes no part in the path check, and /api also covers what lies below it.
  // This is the first of the two passes that 2/min allows.
  EXPECT_EQ(status(key, "GET", "/api/x?q=1"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status(key, "GET", "/api"), "HTTP/1.1 200 OK");
  // The third request within the limits meets the rate of 2/min. The four 403 answers before it
  // did not count, or the two passes above would have failed already.
  EXPECT_EQ(status(key, "GET", "/api"), "HTTP/1.1 429 Too Many Requests");

  run = ctl({"list"});
  EXPECT_NE(run.out.find("  EXPIRES  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  GET /api 2/min DE\n"), std::string::npos) << run.out;

  // A grace period keeps the old key working beside the new one.
  run = ctl({"rotate", id, "--grace", "1h"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("; the old key works until "), std::string::npos) << run.out;
  // From here on two keys are valid for one id: the old one until the grace period ends, and this
  // new one.
  const std::string rotated = lastLine(run.out);
  // Every limit has to go before injected() can be used again, because it sends no forwarded
  // headers and the two requests of this minute are spent. With no narrowed connection left, list
  // also drops its EXPIRES column.
  ASSERT_EQ(
      ctl({"edit", id, "--any-method", "--any-path", "--no-rate", "--any-country", "--no-expiry"})
          .status,
      0);
  EXPECT_EQ(ctl({"list"}).out.find("EXPIRES"), std::string::npos);
  EXPECT_EQ(injected(key), kReal);
  EXPECT_EQ(injected(rotated), kReal);
  // Diagnostic lines are written after the answer, on the writer's own thread.
  EXPECT_TRUE(service_->waitForLine("ok key-id=" + id + " (previous key)"))
      << service_->standardError();
  // Without --grace a rotation ends every earlier key at once, including the one still inside its
  // hour of grace, so both known keys must now fail.
  run = ctl({"rotate", id});
  EXPECT_EQ(guard(key).substr(0, 25), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(guard(rotated).substr(0, 25), "HTTP/1.1 401 Unauthorized");

  // edit accepts a date in the past and so ends the key immediately, whereas add refuses such a
  // date with status 1, as the end of this test shows.
  run = ctl({"edit", id, "--expires", "2020-01-01"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The last line of show is "Key" followed by four spaces and the key, so substr(7) leaves the
  // key. It has to be read from show because the output of the last rotation wasn't parsed.
  EXPECT_EQ(guard(lastLine(ctl({"show", id}).out).substr(7)).substr(0, 25),
            "HTTP/1.1 401 Unauthorized");
  run = ctl({"activity"});
  // Each of these outcomes was produced above: out-of-scope by the 403 answers, rate-limited by
  // the 429 and expired by the request just made.
  for (const char* outcome : {"out-of-scope", "rate-limited", "expired"}) {
    EXPECT_NE(run.out.find(std::string("  ") + outcome + "  "), std::string::npos) << outcome;
  }
  run = ctl({"add", "past", kDest, "--expires", "2020-01-01"}, std::string(kReal) + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mwkctl: the expiry must be in the future\n");
  expectNeverPrinted(kReal);
}

// Starts the follower after two events exist, adds four more while it runs and interrupts it. It
// must print the two old events first and then each new one once, in order, and end normally.
TEST_F(MwkctlServiceTest, FollowPrintsEachEventOnceAsItComesUntilInterrupted) {
  start();
  const std::string key = add("notes", kReal);
  EXPECT_EQ(injected(key), kReal);
  EXPECT_EQ(guard("mwk_short").substr(0, 25), "HTTP/1.1 401 Unauthorized");

  // mwkctl --json activity --follow as a child, its standard output in a file.
  const std::string outPath = dir_.file("follow.out");
  // mwkctl() returns only with an exit status, so it cannot serve a command that runs until it is
  // interrupted. Sending output to a file lets the test read it while the child is alive, which
  // also requires the child to write events out as they come instead of holding them until exit.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> arguments = {MWKCTL_BINARY, "--socket", controlPath_,
                                        "--json",      "activity", "--follow"};
  // The pointers refer to the strings in arguments, which must stay alive and unchanged until the
  // spawn is done. posix_spawn needs the null pointer at the end.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn returns 0 or an error number, not -1. Unlike mwkctl(), this passes the whole
  // environment of the test on to the child; --socket still decides which service it talks to.
  ASSERT_EQ(posix_spawn(&child, MWKCTL_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The lines printed so far, once there are `count` of them (or after 10 s).
  auto linesOnceThere = [&](std::size_t count) {
    std::vector<std::string> lines;
    for (int tries = 0; tries < 200; ++tries) {
      // Reads the whole file again on each try, so lines holds one complete view and not pieces
      // added up over several reads.
      std::istringstream text(testing::readFile(outPath));
      lines.clear();
      for (std::string line; std::getline(text, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  };
  // The two events from before the start must be out first. Waiting for them here keeps the later
  // events from being part of the initial output, so they really test the following.
  ASSERT_EQ(linesOnceThere(2).size(), 2u);
  // Events while it runs, some within one of its polls.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(injected(key), kReal);
  // Sets the last event apart from the three above, so the follower has to cope with events that
  // come bunched together and with one that comes later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(guard("mwk_short").substr(0, 25), "HTTP/1.1 401 Unauthorized");
  const std::vector<std::string> lines = linesOnceThere(6);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // Nothing more comes.
  // SIGINT is the normal way to stop following, so the child must exit by itself with status 0;
  // death by the signal would fail the WIFEXITED check. waitpid also reaps the child.
  ASSERT_EQ(kill(child, SIGINT), 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Read again after the child has ended: anything it printed after the snapshot in lines would
  // show up here as a seventh newline.
  const std::string printed = testing::readFile(outPath);
  ASSERT_EQ(lines.size(), 6u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 6) << printed;
  // The order of the requests made above: one pass and one malformed key before the start, then
  // three passes and another malformed key. A key that is too short is logged as no-key, not as
  // wrong-key.
  const char* kOutcomes[] = {"passed", "no-key", "passed", "passed", "passed", "no-key"};
  std::set<std::string> times;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_NE(lines[k].find(std::string("\"outcome\":\"") + kOutcomes[k] + "\""), std::string::npos)
        << lines[k];
    // Keeps the text before the first comma of each line. A repeated event would add nothing to
    // the set and leave it below six, and even the three passes in quick succession must differ
    // here.
    times.insert(lines[k].substr(0, lines[k].find(',')));
  }
  EXPECT_EQ(times.size(), 6u) << printed;  // No event twice.
}

// The first run comes before start(), so nothing listens yet and the status is 3. Afterwards a
// single passing request gives the exact figures that the healthy report must show.
TEST_F(MwkctlServiceTest, StatusIsAHealthCheck) {
  Outcome run = ctl({"status"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("mwkctl: "), std::string::npos);
  start();
  add("notes", kReal);
  EXPECT_EQ(injected(lastLine(ctl({"show", "notes"}).out).substr(7)), kReal);
  run = ctl({"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n            1 connection, 0 tunnels\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nToday       1 passed, 0 turned away\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nAll is well.\n")) << run.out;
  run = ctl({"--json", "status"});
  EXPECT_EQ(run.out, "{\"ok\":true,\"problems\":[]}\n");
}

// Every case must fail inside mwkctl with status 2 although the service is up, which shows that
// the input is checked first. A lone line ending counts as an empty secret, and a secret given as
// an extra argument is refused without being repeated in the message.
TEST_F(MwkctlServiceTest, SecretsAreReadOnlyFromStandardInput) {
  start();
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string err;
  };
  const Case kCases[] = {
      {{"add", "notes", kDest, kReal},
       "",
       "mwkctl: too many arguments: pass the real credential on standard input, never on the "
       "command line\nTry 'mwkctl add --help'.\n"},
      {{"add", "notes", kDest},
       "",
       "mwkctl: no real credential on standard input\nTry 'mwkctl add --help'.\n"},
      {{"add", "notes", kDest},
       "\n",
       "mwkctl: no real credential on standard input\nTry 'mwkctl add --help'.\n"},
      {{"cf", "connect", "cfTok-on-the-line"},
       "",
       "mwkctl: too many arguments: pass the Cloudflare token on standard input, never on the "
       "command line\nTry 'mwkctl cf connect --help'.\n"},
      {{"cf", "connect"},
       "\r\n",
       "mwkctl: no Cloudflare token on standard input\nTry 'mwkctl cf connect --help'.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Outcome run = ctl(c.arguments, c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // Nothing reached the service: no connection, no token.
  EXPECT_EQ(store_.accounts(), std::vector<std::string>{});

  const std::string key = add("notes", kReal);
  const std::string id = key.substr(4, 8);
  // --real takes no value, so the credential after it is a surplus argument and the command fails.
  // The injected() check below proves that neither this attempt nor the empty input replaced the
  // stored credential.
  Outcome run = ctl({"edit", id, "--real", kNewReal});
  EXPECT_EQ(run.status, 2);
  run = ctl({"edit", id, "--real"}, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "mwkctl: no real credential on standard input\nTry 'mwkctl edit --help'.\n");
  EXPECT_EQ(injected(key), kReal);
  // A line break inside is refused before anything is sent.
  run = ctl({"edit", id, "--real"}, "two\nlines\n");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(run.err,
            "mwkctl: the real credential cannot hold a line break (CR or LF) or a NUL byte\n"
            "Try 'mwkctl edit --help'.\n");
  EXPECT_EQ(injected(key), kReal);
}

// Uses labels in place of ids, with one unique label and one shared by two connections, and then
// checks the messages for bad fields. The refused commands must leave both the number of
// connections and the edited destination as they were.
TEST_F(MwkctlServiceTest, LabelsNameConnectionsAndMistakesNameTheirField) {
  start();
  const std::string notes = add("notes", kReal).substr(4, 8);
  Outcome run = ctl({"add", "wiki", kDest}, "r1\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string wiki1 = lastLine(run.out).substr(4, 8);
  // Both oddities, the unused path and the label already in use, only draw warnings on standard
  // error. The connection is added all the same, with status 0.
  run = ctl({"add", "wiki", std::string(kDest) + "/api?x=1"}, "r2\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string wiki2 = lastLine(run.out).substr(4, 8);
  EXPECT_EQ(run.err,
            "mwkctl: warning: the destination's path /api?x=1 is not used: requests keep their own "
            "path (/x reaches /x)\n"
            "mwkctl: warning: the label 'wiki' names a connection already (" +
                wiki1 + "); adding another\n");

  // A label of one connection stands for its id; an ambiguous one lists the ids.
  EXPECT_EQ(ctl({"pause", "notes"}).out, "Paused connection " + notes + ".\n");
  run = ctl({"show", "notes"});
  EXPECT_EQ(run.out.substr(0, 15), "ID     " + notes) << run.out;
  EXPECT_NE(run.out.find("\nPaused yes\n"), std::string::npos) << run.out;
  // The message lists the ids in sorted order, not in order of creation, so the expected text has
  // to sort them too. The two references that minmax returns stay valid because wiki1 and wiki2
  // live to the end of the test.
  const auto [first, second] = std::minmax(wiki1, wiki2);
  run = ctl({"rotate", "wiki"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "mwkctl: the label 'wiki' names 2 connections (" + first + ", " + second +
                         "): give one of their ids\nTry 'mwkctl rotate --help'.\n");

  // Each mistake names its field, and nothing is sent.
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string err;
  };
  const Case kCases[] = {
      {{"add", "x", "https://127.0.0.1:8443"},
       "r\n",
       "mwkctl: the destination must use http, not https: the proxy reaches services on this "
       "machine without TLS\nTry 'mwkctl add --help'.\n"},
      {{"add", "x", "http://127.0.0.1"},
       "r\n",
       "mwkctl: the destination needs a port, like http://127.0.0.1:8080\n"
       "Try 'mwkctl add --help'.\n"},
      {{"add", "", kDest}, "r\n", "mwkctl: the label cannot be empty\nTry 'mwkctl add --help'.\n"},
      {{"add", "x", kDest, "--scheme", "basic"},
       "no-colon\n",
       "mwkctl: a basic credential must be a user name and a password joined by a colon "
       "(user:password)\nTry 'mwkctl add --help'.\n"},
      {{"edit", "notes", "--dest", "http://10.0.0.1:80"},
       "",
       "mwkctl: the destination must be on this machine (127.0.0.1 or localhost), not 10.0.0.1\n"
       "Try 'mwkctl edit --help'.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    run = ctl(c.arguments, c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
  }
  // One notes and two wiki connections; none of the refused add commands left anything behind.
  EXPECT_EQ(store_.accounts().size(), 3u);
  EXPECT_EQ(store_.load(notes)->dest, kDest);

  // A scheme chosen with mwkctl reaches the guard's answer, and show names it.
  run = ctl({"add", "basic", kDest, "--scheme", "basic"}, "user:pass\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string key = lastLine(run.out);
  // HTTP Basic sends user:password in base64, so the guard's header differs from the text that was
  // typed. injected() looks for Bearer and would return an empty string here.
  EXPECT_NE(guard(key).find("\r\nX-Mwk-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  // show names the scheme when it is basic; the bearer connection in the first test has no such
  // row.
  EXPECT_NE(ctl({"show", "basic"}).out.find("\nScheme basic\nPaused no\n"), std::string::npos);

  // Without a terminal, remove asks nothing.
  EXPECT_EQ(ctl({"remove", "notes"}).out, "Removed connection " + notes + ".\n");
  expectNeverPrinted(kReal);
}

// Sends the same request twice, once through mwkctl --json and once straight to the control
// socket, and compares the two replies byte for byte. The cases only read state, since a command
// that changed something would alter the second reply.
TEST_F(MwkctlServiceTest, JsonPrintsTheReplyExactlyAsTheSocketAnswers) {
  start();
  Outcome run = ctl({"--json", "add", "notes", kDest}, kReal);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.starts_with("{\"ok\":true,\"id\":\"")) << run.out;
  // The opening {"ok":true,"id":" is 17 characters long, so the id of 8 characters starts at
  // offset 17.
  const std::string id = run.out.substr(17, 8);
  // The id is right and the length is right, but the secret is wrong, so the guard must refuse.
  // The request also leaves an event, which gives the activity reply below something to contain.
  ASSERT_TRUE(guard("mwk_" + id + std::string(32, 'A')).starts_with("HTTP/1.1 401 "));

  struct Case {
    std::vector<std::string> arguments;
    std::string request;
    int status;
  };
  // --json is accepted before as well as after the command. For the unknown id the refusal still
  // goes to standard output as JSON, with status 1 and nothing on standard error.
  const Case kCases[] = {
      {{"show", id, "--json"}, "{\"cmd\":\"show\",\"id\":\"" + id + "\"}", 0},
      {{"list", "--json"}, "{\"cmd\":\"list\"}", 0},
      {{"--json", "activity"}, "{\"cmd\":\"activity\"}", 0},
      {{"--json", "cf", "status"}, "{\"cmd\":\"cf-status\"}", 0},
      {{"--json", "show", "nobody00"}, "{\"cmd\":\"show\",\"id\":\"nobody00\"}", 1},
      {{"--json", "tunnel", "list"}, "{\"cmd\":\"tunnel-list\",\"connectors\":true}", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    run = ctl(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, ask(controlPath_, c.request + "\n").value_or("no answer"));
    EXPECT_EQ(run.err, "");
  }
  expectNeverPrinted(kReal);
}

TEST_F(MwkctlServiceTest, SocketIsFoundThroughTheEnvironment) {
  start();
  // The default: ${XDG_STATE_HOME}/moonwicket/control.sock.
  Outcome run = mwkctl({"list"}, "", {{"XDG_STATE_HOME", dir_.path()}});
  EXPECT_EQ(run.status, 0) << run.err;
  run = mwkctl({"cf", "status"}, "", {{"MWK_CONTROL_SOCKET", controlPath_}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Cloudflare: not connected\n");
  // --socket wins over the environment.
  run = mwkctl({"list", "--socket", dir_.file("elsewhere.sock")}, "",
               {{"MWK_CONTROL_SOCKET", controlPath_}});
  // The variable names a working socket, so failure with status 3 can only mean that the path from
  // --socket was used.
  EXPECT_EQ(run.status, 3);
}

// What bash's completion of mwkctl offers for `words` (the last one is the word being
// completed), as bash calls it: the completion file sourced, COMP_WORDS and COMP_CWORD set.
std::set<std::string> completions(const std::vector<std::string>& words,
                                  const std::map<std::string, std::string>& environment = {}) {
  // With bash -c the word after the script becomes $0 and the completion file becomes $1. After
  // the shift the arguments are the program and the words, so for the single word "pa" there are
  // two arguments and COMP_CWORD is 1, the index of the last one.
  std::vector<std::string> arguments = {
      "-c",
      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _mwkctl; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"",
      "bash", MWK_SOURCE_DIR "/packaging/completion/mwkctl.bash", MWKCTL_BINARY};
  arguments.insert(arguments.end(), words.begin(), words.end());
  const Outcome run = mwkctl(arguments, "", environment, {}, "/bin/bash");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::set<std::string> offered;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // With nothing to offer, printf still prints one empty line, which must not count as a
    // completion. The set also makes the comparison independent of order.
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

TEST_F(MwkctlServiceTest, BashCompletesCommandsOptionsAndTheIdsTheServiceHas) {
  // Written to the store before start(), so the service has a tunnel to offer without any call to
  // the Cloudflare API.
  store_.saveData(
      "tunnel:0c5e6a1f-7d2b-4e0a-9a55-3f1d2c4b5a69",
      R"({"tunnelId":"0c5e6a1f-7d2b-4e0a-9a55-3f1d2c4b5a69","hostname":"a.example.com",)"
      R"("service":"http://127.0.0.1:8088","zoneId":"z","accountId":"a",)"
      R"("recordId":"r","tunnelToken":"t"})");
  start();
  add("first", kReal);
  // This label contains text that looks like an id field of the JSON reply. Completion must not
  // offer forged, which a careless search through the reply would find.
  add("second \"id\":\"forged\"", kReal);
  std::set<std::string> ids;
  for (const std::string& id : store_.accounts()) {
    // A name with a colon, such as the tunnel entry saved above, is not a connection id.
    if (id.find(':') == std::string::npos) ids.insert(id);
  }
  ASSERT_EQ(ids.size(), 2u);
  std::set<std::string> firstLetter;
  // Ids differ from run to run and the two may begin with the same character, so the expected
  // matches for that one letter are worked out here instead of assuming a single one.
  for (const std::string& id : ids) {
    if (id[0] == ids.begin()->at(0)) firstLetter.insert(id);
  }

  // Every command that --help lists is offered first.
  std::set<std::string> commands;
  std::istringstream help(mwkctl({"--help"}).out);
  for (std::string line; std::getline(help, line);) {
    // Commands are the help lines indented by exactly two spaces and starting with a lower-case
    // letter; the first word is taken. Commands of two words, such as those of cf, yield the same
    // first word several times, and the set keeps one.
    if (line.size() > 2 && line.rfind("  ", 0) == 0 && std::islower(line[2])) {
      commands.insert(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  const std::set<std::string> kAnyCommand = {"--help", "--json", "--socket", "--version", "-h"};
  const std::map<std::string, std::string> here = {{"XDG_STATE_HOME", dir_.path()}};
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offered;
  };
  // An option's value must not be taken for the command's argument: after edit --methods GET the
  // next word is still the id. Once show has its id, nothing more is offered.
  const Case kCases[] = {
      {{""}, commands},
      {{"pa"}, {"pause"}},
      {{"cf", ""}, {"connect", "disconnect", "status", "verify", "zones"}},
      {{"--json", "tunnel", "d"}, {"delete"}},
      {{"list", "--j"}, {"--json"}},
      {{"show", "-"}, kAnyCommand},
      {{"edit", "x", "--"},
       {"--dest", "--help", "--json", "--label", "--real", "--scheme", "--socket", "--version",
        "--expires", "--methods", "--paths", "--rate", "--countries", "--no-expiry", "--any-method",
        "--any-path", "--no-rate", "--any-country"}},
      {{"add", "n", "http://127.0.0.1:1", "--ex"}, {"--expires"}},
      {{"rotate", "x", "--g"}, {"--grace"}},
      {{"remove", "x", "--y"}, {"--yes"}},
      {{"add", "n", "http://127.0.0.1:1", "--scheme", ""}, {"bearer", "basic", "raw"}},
      {{"edit", "--methods", "GET", ""}, ids},
      // Ids come from the service, through the default socket or the one on the line.
      {{"show", ""}, ids},
      {{"--json", "rotate", ids.begin()->substr(0, 1)}, firstLetter},
      {{"edit", "--label", "new", ""}, ids},
      {{"tunnel", "delete", ""}, {"0c5e6a1f-7d2b-4e0a-9a55-3f1d2c4b5a69"}},
      {{"show", *ids.begin(), ""}, {}},
      {{"add", ""}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(completions(c.words, here), c.offered);
  }
  EXPECT_EQ(completions({"--socket", controlPath_, "pause", ""}), ids);
  // Bash splits words at "=" by default, so --socket=PATH typed in a shell reaches the function as
  // three words. The next check passes the same option as a single word, and both must lead to the
  // same socket.
  EXPECT_EQ(completions({"--socket", "=", controlPath_, "pause", ""}), ids);
  EXPECT_EQ(completions({"--socket=" + controlPath_, "pause", ""}), ids);
  EXPECT_EQ(completions({"--socket", "=", dir_.file("mo")}),
            std::set<std::string>{dir_.file("moonwicket")});
  // No service: no ids, and no wait.
  EXPECT_EQ(completions({"--socket", dir_.file("none.sock"), "pause", ""}),
            std::set<std::string>{});
}

// None of these runs needs a service: help, version and mistakes in the command line are settled
// before any socket is opened, so no --socket is given.
TEST(MwkctlTest, UsageHelpAndVersion) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string outBegins;
    std::string err;
  };
  const Case kCases[] = {
      {{"--help"}, 0, "Usage: mwkctl [--socket PATH] [--json] COMMAND [ARGUMENTS]\n", ""},
      {{"tunnel", "create", "-h"},
       0,
       "Usage: mwkctl [--socket PATH] [--json] tunnel create ZONE HOSTNAME DEST\n",
       ""},
      {{"--version"}, 0, "mwkctl ", ""},
      {{}, 2, "", "mwkctl: missing command\nTry 'mwkctl --help'.\n"},
      {{"frobnicate"}, 2, "", "mwkctl: unknown command 'frobnicate'\nTry 'mwkctl --help'.\n"},
      {{"show"}, 2, "", "mwkctl: missing ID\nTry 'mwkctl show --help'.\n"},
      {{"list", "--bogus"}, 2, "", "mwkctl: unknown option '--bogus'\nTry 'mwkctl list --help'.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Outcome run = mwkctl(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.substr(0, c.outBegins.size()), c.outBegins);
    // An empty prefix matches any output, so the comparison above proves nothing for the failing
    // cases. They need this separate check that standard output stayed empty.
    if (c.outBegins.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(MwkctlTest, BothProgramsPrintOneVersionAndTheServiceItsHelp) {
  const Outcome ctl = mwkctl({"--version"});
  const Outcome service = mwkctl({"--version"}, "", {}, {}, MWK_SERVICE_BINARY);
  EXPECT_EQ(ctl.status, 0);
  EXPECT_EQ(service.status, 0);
  // The project's version, then what git says of the checkout when built from one.
  ASSERT_EQ(ctl.out.rfind("mwkctl " MWK_PROJECT_VERSION, 0), 0u) << ctl.out;
  // Cuts the program name off mwkctl's line and puts the other name in front, so everything after
  // the name, line ending included, must be identical in both programs.
  EXPECT_EQ(service.out, "mwk-service " + ctl.out.substr(std::string("mwkctl ").size()));
  EXPECT_EQ(service.err, "");

  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const Outcome run = mwkctl({help}, "", {}, {}, MWK_SERVICE_BINARY);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: mwk-service serve --guard PATH --control PATH "
                            "[--control-owner UID]\n",
                            0),
              0u)
        << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// Both failures give status 3, but the message has to tell a path without a socket from a socket
// file that nobody listens on, because the remedy differs.
TEST(MwkctlTest, UnreachableServiceIsStatusThreeWithTheLikelyCause) {
  TempDir dir;
  const std::string missing = dir.file("missing.sock");
  const std::string stale = dir.file("stale.sock");
  leaveStaleSocket(stale);
  struct Case {
    std::string path;
    std::string err;
  };
  const Case kCases[] = {
      {missing, "mwkctl: cannot reach the service at " + missing +
                    ": no socket there (is mwk-service running? is --socket right?)\n"},
      {stale, "mwkctl: cannot reach the service at " + stale +
                  ": connection refused (mwk-service is not running; the socket is stale)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const Outcome run = mwkctl({"--socket", c.path, "list"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // The default path, with no service behind it.
  const Outcome run = mwkctl({"list"}, "", {{"HOME", dir.path()}});
  // With neither --socket nor the two environment variables set, the path is built from HOME,
  // under .local/state.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "mwkctl: cannot reach the service at " + dir.path() +
                         "/.local/state/moonwicket/control.sock: no socket there (is mwk-service "
                         "running? is --socket right?)\n");
}

TEST(MwkctlTest, ReplyThatIsMissingOrUnreadableIsStatusThree) {
  TempDir dir;
  const std::string path = dir.file("c.sock");
  struct Case {
    std::string answer;
    int status;
    std::string err;
  };
  // An empty answer or one that isn't JSON counts as no usable reply, status 3. A valid
  // {"ok":false} without an error text is a refusal, so it gives status 1 and a message of
  // mwkctl's own.
  const Case kCases[] = {
      {"", 3, "mwkctl: the service at " + path + " closed the connection without a reply\n"},
      {"not json\n", 3, "mwkctl: could not read the reply of the service at " + path + "\n"},
      // The fixed fallback a service sends when its reply cannot be written.
      {"{\"ok\":false}\n", 1,
       "mwkctl: the service failed without saying why (its reply could not be written)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    // Binding a Unix socket fails while its path exists, so the file of the previous round has to
    // go first. In the first round there is nothing to remove and the failed unlink does no harm.
    unlink(path.c_str());
    FakeControlSocket socket(path, c.answer);
    const Outcome run = mwkctl({"--socket", path, "list"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(MwkctlTest, AServicesTextReachesTheTerminalWithoutControlCharacters) {
  TempDir dir;
  const std::string path = dir.file("c.sock");
  // ESC and CSI (C1, as a character) would move the cursor or clear the screen.
  const std::string refusal =
      "{\"ok\":false,\"error\":\"Cloudflare refused: a\\u001b[2J\\u009b1mb\xC2\x9B\"}\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string out, err;
  };
  // The refusal holds three control characters, two as JSON escapes and one as raw UTF-8 bytes. In
  // plain output each becomes a single question mark while the harmless text around it stays; with
  // --json the raw one is escaped, so the meaning of the reply is kept.
  const Case kCases[] = {
      {{"--socket", path, "list"}, "", "mwkctl: Cloudflare refused: a?[2J?1mb?\n"},
      // The same JSON, with C1 escaped.
      {{"--json", "--socket", path, "list"},
       "{\"ok\":false,\"error\":\"Cloudflare refused: a\\u001b[2J\\u009b1mb\\u009b\"}\n",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arguments.front());
    unlink(path.c_str());
    FakeControlSocket socket(path, refusal);
    const Outcome run = mwkctl(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(MwkctlTest, SocketInADirectoryWithoutPermissionIsStatusThree) {
  TempDir dir;
  const std::string closed = dir.file("closed");
  // The order matters: the socket is created while the directory is still open to its owner, and
  // only then are all permissions taken away, since no socket could be bound inside it afterwards
  // without root.
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  leaveStaleSocket(closed + "/control.sock");
  ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  // Root passes every permission check: run a copy of mwkctl as an ordinary user instead.
  std::vector<std::string> prefix;
  std::string binary = MWKCTL_BINARY;
  if (geteuid() == 0) {
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    binary = dir.file("mwkctl");
    testing::writeFile(binary, testing::readFile(MWKCTL_BINARY));
    ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
    // The ordinary user needs search permission on the temporary directory to reach the copied
    // program and the closed directory. Mode 0711 grants that without letting others list the
    // contents.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  }
  const Outcome run =
      mwkctl({"--socket", closed + "/control.sock", "list"}, "", {}, prefix, binary);
  // Gives the owner access again before the checks, so the directory can be emptied and removed
  // even when an expectation fails.
  chmod(closed.c_str(), 0700);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "mwkctl: cannot reach the service at " + closed +
                         "/control.sock: permission denied (run as the service's user, or start "
                         "the service with --control-owner)\n");
}

std::string fakeConnectorProgram() { return MWK_SOURCE_DIR "/tests/fixtures/fake_cloudflared"; }

// The Cloudflare commands through mwkctl, against the fake API and a fake connector program.
class MwkctlCloudflareTest : public MwkctlServiceTest {
 protected:
  // The only token that the fake API is told to accept; any other is refused as invalid.
  static constexpr char kToken[] = "cfTok-mwkctl-P4s8Xw2";

  // Sets up everything the service will need but does not start it, so a test can still change
  // environment_ before start(). The connector is a copy inside the temporary directory, made
  // executable because writing the contents alone doesn't carry the mode over.
  MwkctlCloudflareTest() : program_(dir_.file("cloudflared")) {
    testing::writeFile(program_, testing::readFile(fakeConnectorProgram()));
    chmod(program_.c_str(), 0700);
    api_.acceptToken(kToken);
    api_.addZone("example.com", "zone-1", "acc-1");
    environment_["MWK_CF_API_BASE"] = api_.base();
    environment_["MWK_CLOUDFLARED"] = program_;
  }
  // service_ is null when a test never got as far as start(). The wait happens before the members
  // are destroyed, so the fake API is still there while the service shuts down.
  ~MwkctlCloudflareTest() override {
    // SIGTERM, so that no connector outlives the test.
    if (service_) {
      service_->signal(SIGTERM);
      service_->wait();
    }
  }

  // A command that must succeed quietly: its standard output.
  std::string ok(const std::vector<std::string>& arguments, const std::string& input = "") {
    const Outcome run = ctl(arguments, input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // No terminal, so no spinner either.
    return run.out;
  }

  std::string program_;
  testing::FakeCloudflareApi api_;
};

// Follows the order a user would: refused without a token, connected, then one tunnel created,
// listed and deleted, and refused again after disconnecting. Each step is checked in mwkctl's
// output and, where it matters, in the fake API or the store.
TEST_F(MwkctlCloudflareTest, EveryCloudflareCommand) {
  start();
  EXPECT_EQ(ok({"cf", "status"}), "Cloudflare: not connected\n");
  Outcome run = ctl({"cf", "zones"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mwkctl: connect to Cloudflare first\n");
  run = ctl({"cf", "connect"}, "cfTok-refused-Zz9\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mwkctl: Cloudflare refused: Invalid API Token\n");

  EXPECT_EQ(ok({"cf", "connect"}, std::string(kToken) + "\n"),
            "Connected to Cloudflare; the token is stored.\n");
  EXPECT_EQ(store_.loadData("cloudflare-token"), kToken);
  EXPECT_EQ(ok({"cf", "status"}), "Cloudflare: connected\n");
  EXPECT_EQ(ok({"cf", "verify"}), "The stored Cloudflare token works.\n");
  EXPECT_EQ(ok({"cf", "zones"}), "ZONE\nexample.com\n");
  EXPECT_EQ(ok({"name-check", "example.com", "app.example.com"}),
            "app.example.com is available.\n");
  // a.b.example.com lies two levels below the zone, while a tunnel's hostname must lie exactly one
  // level below it, as app.example.com does.
  run = ctl({"name-check", "example.com", "a.b.example.com"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mwkctl: a zone and a hostname one level below it are required\n");

  EXPECT_EQ(ok({"tunnel", "list"}), "No tunnels.\n");
  const std::string created =
      ok({"tunnel", "create", "example.com", "app.example.com", "http://127.0.0.1:8080"});
  // Has to be an ASSERT: the next line reads the first element, which an empty list would not
  // have.
  ASSERT_EQ(api_.tunnels().size(), 1u) << created;
  const std::string id = api_.tunnels()[0].id;
  EXPECT_EQ(created, "Created tunnel " + id + ": app.example.com -> http://127.0.0.1:8080\n");
  // The same name was available before the tunnel was created, so creating it must have claimed
  // the hostname.
  EXPECT_EQ(ok({"name-check", "example.com", "app.example.com"}), "app.example.com is taken.\n");
  const std::string listed = ok({"tunnel", "list"});
  EXPECT_NE(listed.find(id + "  app.example.com  http://127.0.0.1:8080  running    0\n"),
            std::string::npos)
      << listed;
  EXPECT_EQ(ok({"tunnel", "delete", id}), "Deleted tunnel " + id + ".\n");
  EXPECT_EQ(api_.tunnels().size(), 0u);
  EXPECT_EQ(ok({"tunnel", "list"}), "No tunnels.\n");

  EXPECT_EQ(ok({"cf", "disconnect"}), "Disconnected from Cloudflare.\n");
  // Disconnecting discards the stored token, so verify is refused just like the zones command
  // before the first connection.
  run = ctl({"cf", "verify"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mwkctl: connect to Cloudflare first\n");

  expectNeverPrinted(kToken);
  expectNeverPrinted(api_.tunnels().empty() ? "no-tunnel-token" : api_.tunnels()[0].token);
}

TEST_F(MwkctlCloudflareTest, StatusNamesAConnectorThatCannotRunAndExitsOne) {
  // Replaces the working program set by the constructor. It must come before start(), because a
  // running process doesn't see later changes to the environment it was given.
  environment_["MWK_CLOUDFLARED"] = dir_.file("no-such-program");
  start();
  ok({"cf", "connect"}, std::string(kToken) + "\n");
  // Creating the tunnel succeeds although its connector cannot run; the failure shows up only in
  // status, which then exits with 1 even though Cloudflare itself is connected.
  ok({"tunnel", "create", "example.com", "app.example.com", "http://127.0.0.1:8080"});
  const Outcome run = ctl({"status"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\nCloudflare  connected\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\napp.example.com  no-program  0\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with(
      "\nSomething is wrong:\n"
      "- the connector of app.example.com cannot run: its program is missing (see the "
      "README's Cloudflare steps)\n"))
      << run.out;
}

}  // namespace
}  // namespace mwk::e2e
