#pragma once
// ServiceProcess: the real mwk-service binary run as a child in a test, with its standard
// error collected line by line; and small socket clients for its two sockets.
// Thread-safety: one test thread drives an object; lines are collected on a thread of its own.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mwk::e2e {

using namespace std::chrono_literals;

class ServiceProcess {
 public:
  // Starts `binary` with `arguments` (without argument 0) and `environment` added to a
  // minimal one (PATH, HOME, TZ kept). `prefix` runs before the binary (e.g. prlimit).
  ServiceProcess(std::vector<std::string> arguments, std::map<std::string, std::string> environment,
                 std::vector<std::string> prefix = {},
                 const std::string& binary = MWK_SERVICE_BINARY);
  ~ServiceProcess();  // Kills the child if it still runs.

  // `serve --guard GUARD --control CONTROL` with `environment`.
  static std::unique_ptr<ServiceProcess> serve(const std::string& guard, const std::string& control,
                                               std::map<std::string, std::string> environment);

  pid_t pid() const { return pid_; }
  // Waits for both "ready on " lines.
  bool waitUntilReady(std::chrono::milliseconds timeout = 10s) const {
    return waitForLines([](const std::string& l) { return l.rfind("ready on ", 0) == 0; }, 2,
                        timeout);
  }
  // Lines written to standard error so far.
  std::vector<std::string> lines() const;
  // Waits until `count` lines satisfy `match`; false on time-out.
  bool waitForLines(const std::function<bool(const std::string&)>& match, std::size_t count = 1,
                    std::chrono::milliseconds timeout = 10s) const;
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = 10s) const {
    return waitForLines([&](const std::string& l) { return l == line; }, 1, timeout);
  }
  // Waits for the child to end; its exit status, or -signal when a signal ended it; absent on
  // time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  void signal(int number);
  // Bytes written to standard error before the child ended (call after wait()).
  std::string standardError() const;

 private:
  void collect(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string raw_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// One exchange on a Unix socket: connect, write `pieces` (with `pause` between them),
// optionally half-close, then read until the end of the stream. Absent when the connection
// failed; the empty text when it was closed without an answer.
std::optional<std::string> ask(const std::string& path, const std::vector<std::string>& pieces,
                               bool halfClose = false, std::chrono::milliseconds pause = 0ms,
                               std::chrono::milliseconds timeout = 10s);
inline std::optional<std::string> ask(const std::string& path, const std::string& request) {
  return ask(path, std::vector<std::string>{request});
}

// What one run of a program left behind.
struct Outcome {
  int status = -1;  // Exit status, or -signal.
  std::string out, err;
};

// Runs `binary` with `arguments`, `input` on its standard input (then closed) and an
// environment of PATH, the sanitizers' options and `environment` only (HOME is /nonexistent
// unless given); `prefix` runs before it (e.g. setpriv). Gives up after 60 seconds.
Outcome runProgram(const std::string& binary, const std::vector<std::string>& arguments,
                   const std::string& input = "",
                   std::map<std::string, std::string> environment = {},
                   const std::vector<std::string>& prefix = {});

// A prefix that runs a program as `uid` and `gid` with exactly `groups` as its supplementary
// groups (none when empty), through setpriv; the test must run as root.
std::vector<std::string> asUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {});

// A NULL-terminated array of C strings for execve/posix_spawn, owning its strings.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings);
  CStrings(const std::map<std::string, std::string>& environment);  // NAME=value each.
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// A Unix stream socket connected to `path`; -1 when that failed.
int connectTo(const std::string& path);
// A Unix stream socket bound at `path` and listening; -1 when that failed.
int listenAt(const std::string& path, int backlog = 16);
// Sends all of `bytes`; false when the peer is gone.
bool sendAll(int fd, std::string_view bytes);

// A stand-in control socket at `path` that answers its one connection with `answer`, `delay`
// after the request line arrived, then closes. The destructor waits for that connection.
class FakeControlSocket {
 public:
  FakeControlSocket(const std::string& path, std::string answer,
                    std::chrono::milliseconds delay = 0ms);
  ~FakeControlSocket();

 private:
  int listener_ = -1;
  std::thread thread_;
};

// Waits until `path` exists (as any kind of file).
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout = 10s);

}  // namespace mwk::e2e
