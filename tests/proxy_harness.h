#pragma once
// Reverse proxies in front of the guard, for end-to-end tests: each proxy that the examples
// support (nginx, Caddy, HAProxy) run from its template in a temporary directory, plus the
// recording stand-ins it talks to (a loopback destination, a guard socket) and a small HTTP
// client. Thread-safety: the recorders serve on threads of their own and lock their accessors;
// everything else belongs to one test thread.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/service_process.h"

namespace mwk::e2e {

// One HTTP message as received: request or status line, headers in order, body.
struct Message {
  std::string raw;
  std::string firstLine;
  std::vector<std::pair<std::string, std::string>> headers;  // Names lower-cased.
  std::string body;

  std::vector<std::string> values(const std::string& name) const;
};
Message parseMessage(const std::string& raw);

// An HTTP/1.1 destination on 127.0.0.1 or on ::1 only, port chosen by the kernel, that records
// every request whole and answers each with a fixed status and body, then closes.
class RecordingDestination {
 public:
  explicit RecordingDestination(bool ipv6);
  ~RecordingDestination();

  int port() const { return port_; }
  void answer(int status, std::string body);
  std::vector<Message> received() const;

 private:
  void serve();

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  int status_ = 200;
  std::string body_ = "from the destination";
  std::vector<Message> received_;
};

// A stand-in for the guard socket: records every byte each exchange brought, up to the end of
// the stream, and answers every head with the response set by `answer` (a 401 at first).
class RecordingGuard {
 public:
  explicit RecordingGuard(std::string path);
  ~RecordingGuard();

  void answer(std::string response);
  // The exchanges so far, once there are at least `count` of them (fewer on time-out).
  std::vector<std::string> exchanges(std::size_t count) const;

 private:
  void serve();

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  std::string response_;
  std::vector<std::string> exchanges_;
};

// The fixed end of every guard answer.
inline constexpr char kGuardEnd[] = "Content-Length: 0\r\nConnection: close\r\n\r\n";

// The proxies' workers when the tests run as root: a user of their own, in the group the guard
// socket is shared with (serve --guard-group), as the system unit and the templates have it.
inline constexpr char kProxyUser[] = "nobody";
inline constexpr char kGuardGroup[] = "nogroup";
bool runAsRoot();

// Makes `parent`/g, a directory for the guard socket alone, and, as root, shares it with
// kGuardGroup as the service does (mode 0750) and lets the workers pass through `parent`;
// returns it.
std::string sharedGuardDirectory(const std::string& parent);

// One proxy as the tests run it, and what it does differently where it cannot keep a promise
// the way nginx does (the examples' READMEs say why).
struct ProxyKind {
  std::string name;
  std::vector<std::string> required;  // Files it needs; the program first.
  std::string templatePath;           // Relative to the source tree.
  std::string configName;             // The filled template, inside the proxy's directory.
  // Values of the template's own placeholders, for a proxy kept in `directory`; @LISTEN@,
  // @LISTEN_ADDRESS@, @LISTEN_PORT@, @GUARD_SOCKET@, @PROXY_USER@, @GUARD_GROUP@ are common.
  std::function<std::map<std::string, std::string>(const std::string& directory)> values;
  // The command line that runs it in the foreground on `config`; what it adds to the environment.
  std::function<std::vector<std::string>(const std::string& config)> command;
  std::function<std::map<std::string, std::string>(const std::string& directory)> environment;
  // Files it needs beside its configuration, made with the filled placeholders' values before
  // each start (none when empty); false, with the reason added to the test's failures, when
  // they could not be made.
  std::function<bool(const std::string& directory, const std::map<std::string, std::string>&)>
      prepare;
  // Whether it takes its workers' user and group from the configuration; one that does not is
  // started as them (as root, through setpriv).
  bool switchesUser;

  // The status a client gets for two Authorization headers, and whether the guard is asked.
  int twoAuthorizations;
  bool guardAskedAboutTwo;
  // The guard's request line, and whether it sees only Authorization and CF-IPCountry.
  std::string guardRequestLine;
  bool guardGetsOnlyItsHeaders;
  // Whether a localhost destination listening on ::1 only is reached.
  bool localhostOnIpv6;
};

const ProxyKind& nginxProxy();
// nginx as Debian installs it, with the example's snippets put in conf.d/ and sites-available/
// (examples/nginx/install-snippets) instead of the whole-file template.
const ProxyKind& nginxSnippetsProxy();
const ProxyKind& caddyProxy();
const ProxyKind& haproxyProxy();

// A proxy run from its template inside `directory`, asking the guard at `guardSocket`; stopped
// (SIGTERM, then SIGKILL to its process group) when the object goes.
class ProxyProcess {
 public:
  ProxyProcess(const ProxyKind& kind, std::string directory, const std::string& guardSocket);
  ~ProxyProcess() { stop(); }

  // Starts it on a free loopback port and waits until it accepts connections; false (with the
  // reason added to the test's failures) when it does not.
  bool start();
  int port() const { return port_; }
  void stop();

 private:
  bool launch();
  bool reap(std::chrono::milliseconds timeout);

  const ProxyKind& kind_;
  std::string directory_;
  std::map<std::string, std::string> values_;
  std::string output_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Connects to 127.0.0.1:`port`; the descriptor, or -1.
int connectTo(int port);

// One request to 127.0.0.1:`port` (the head ends with Connection: close); the response as
// received up to the end of the stream.
Message fetch(int port, const std::string& method, const std::string& target,
              const std::vector<std::string>& headers, const std::string& body = "");
// The response's status; -1 when there was none.
int status(const Message& response);
// 300 kB of every byte value, in an order that a shifted or truncated copy would not match.
std::string binaryBody();
bool anyMwkHeader(const Message& message);

}  // namespace mwk::e2e
