/*
 * Runs a reverse proxy as a child process between a small HTTP client and two in-process
 * recorders, so a test can compare what went in with what came out on each side. A ProxyKind
 * supplies the template, command line and expected differences; ProxyProcess fills the template,
 * spawns the program and polls until its port accepts. The client's request then reaches the
 * recorders, whose threads store the raw bytes under a mutex and send a canned reply. Tests set a
 * reply with answer() before fetch(), and read the recordings afterwards. The socket helpers at
 * the top serve both recorders and the client.
 */
#include "tests/proxy_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "testing/temp_dir.h"

extern char** environ;

namespace mwk::e2e {
namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a value that itself contains `from` is not
  // expanded again and the loop ends. With from "@A@" and to "x@A@", "@A@" becomes "x@A@" once,
  // and the next search starts at 4.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Reads into `buffer` until `enough` says so or the stream ends; false on time-out or error.
bool readUntil(int fd, std::string& buffer, const std::function<bool(const std::string&)>& enough,
               std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The test runs before any read, so a buffer that already holds enough returns without touching
  // the socket.
  while (!enough(buffer)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the deadline check instead of failing;
    // the remaining time is computed afresh on each round, so interruptions cannot extend the
    // total wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of stream also counts as success, so true does not prove that `enough` was met; the
    // buffer may hold a partial message.
    if (n == 0) return true;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `buffer` until the stream ends; false on time-out or error.
bool readToEnd(int fd, std::string& buffer, std::chrono::milliseconds timeout = 10s) {
  // A predicate that never holds leaves end of stream as the only way to succeed.
  return readUntil(
      fd, buffer, [](const std::string&) { return false; }, timeout);
}

// Accepts connections on `listener` until it is shut down, handing each to `handle`, which
// owns and closes it.
void acceptEach(int listener, const std::function<void(int client)>& handle) {
  // Connections are handled one after another on the calling thread: the next accept waits until
  // `handle` returns.
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      // Ownership of the descriptor passes here; nothing in this loop closes it.
      handle(client);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      // Shutting the listener down makes accept4 fail with an error other than the two retried
      // ones, which is how the destructors end the serving thread.
      return;
    }
  }
}

// The declared body length of a head; 0 without Content-Length.
std::size_t contentLength(const std::string& head) {
  for (const auto& [name, value] : parseMessage(head + "\r\n\r\n").headers) {
    // parseMessage lower-cases names, so this comparison matches any spelling the sender used. The
    // first such header wins.
    if (name == "content-length") return std::stoul(value);
  }
  return 0;
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, which asks the kernel to pick a port; getsockname then reads back which
  // one it was. Closing the socket releases the port, so another process can take it before the
  // proxy binds, and ProxyProcess::start() retries for that reason.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// The first placeholder (@NAME@, capitals and underscores) left in `text`; empty when none is.
std::string placeholder(const std::string& text) {
  // An '@' that opens no placeholder is passed over and the search goes on from the next
  // character. In "a@b @PID_FILE@" the first '@' is followed by a lower-case letter, so the result
  // is "@PID_FILE@". A bare "@@" does not match either, since at least one character is required
  // between the signs.
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() &&
           (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    if (end > at + 1 && end < text.size() && text[end] == '@') return text.substr(at, end - at + 1);
  }
  return "";
}

// The literals are joined at compile time, so MWK_SOURCE_DIR must be defined as a quoted string.
std::string sourcePath(const std::string& relative) { return MWK_SOURCE_DIR "/" + relative; }

}  // namespace

// Repeated headers stay separate entries, in the order received, so a test can tell one value from
// two. `name` has to be given in lower case, as the stored names are.
std::vector<std::string> Message::values(const std::string& name) const {
  std::vector<std::string> found;
  for (const auto& [n, v] : headers) {
    if (n == name) found.push_back(v);
  }
  return found;
}

// Splits at the first blank line, then walks the head line by line. "GET / HTTP/1.1\r\nHost:
// a\r\n\r\nhi" has a 23-byte head: the first line ends at 14, the header line runs from 16 to 23,
// and the body is "hi". Empty input yields an empty message.
Message parseMessage(const std::string& raw) {
  Message message{raw, "", {}, ""};
  const std::size_t headEnd = raw.find("\r\n\r\n");
  // Without a blank line headEnd is npos, and substr then takes the whole input as the head while
  // the body stays empty.
  const std::string head = raw.substr(0, headEnd);
  if (headEnd != std::string::npos) message.body = raw.substr(headEnd + 4);
  std::size_t from = 0;
  for (bool first = true; from <= head.size(); first = false) {
    std::size_t end = head.find("\r\n", from);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(from, end - from);
    // After the last line this steps past head.size(), which ends the loop; in the 23-byte example
    // it becomes 25.
    from = end + 2;
    if (first) {
      message.firstLine = line;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading blanks go. For a value of nothing but blanks find_first_not_of gives npos, and
    // erase then empties it.
    value.erase(0, value.find_first_not_of(" \t"));
    message.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  return message;
}

RecordingDestination::RecordingDestination(bool ipv6) {
  fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (ipv6) {
    // Keeps the socket from also taking IPv4 connections, so a proxy reaches this destination only
    // if it really tries ::1.
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin6_port);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  listen(fd_, 16);
  // Started last: serve() needs the listening descriptor, and a client may connect as soon as the
  // constructor returns because listen() has already run.
  thread_ = std::thread([this] { serve(); });
}

RecordingDestination::~RecordingDestination() {
  // The order matters: the descriptor is closed only after the join, since the thread still uses
  // it and a closed number could be handed to another file.
  shutdown(fd_, SHUT_RDWR);  // Wakes the blocked accept.
  thread_.join();
  close(fd_);
}

void RecordingDestination::answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<Message> RecordingDestination::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void RecordingDestination::serve() {
  acceptEach(fd_, [this](int client) {
    std::string raw;
    // A request is complete when the head, its four-byte terminator and the declared body are
    // there: with the blank line at 40 and Content-Length 5, that is 49 bytes. The result is
    // ignored, so a request cut short or timed out is recorded as far as it came.
    readUntil(client, raw, [](const std::string& bytes) {
      const std::size_t end = bytes.find("\r\n\r\n");
      return end != std::string::npos &&
             bytes.size() >= end + 4 + contentLength(bytes.substr(0, end));
    });
    std::string reply;
    {
      // The request is stored before the reply goes out, so a test that has its response will find
      // the request in received(). The lock ends with this block, leaving the accessors free while
      // the reply is being sent.
      std::lock_guard lock(mutex_);
      received_.push_back(parseMessage(raw));
      reply = "HTTP/1.1 " + std::to_string(status_) +
              " Whatever\r\nContent-Length: " + std::to_string(body_.size()) +
              "\r\nConnection: close\r\n\r\n" + body_;
    }
    sendAll(client, reply);
    close(client);
  });
}

RecordingGuard::RecordingGuard(std::string path)
    : path_(std::move(path)), response_(std::string("HTTP/1.1 401 Unauthorized\r\n") + kGuardEnd) {
  fd_ = listenAt(path_);
  // As the service gives its guard socket to the group (--guard-group).
  EXPECT_EQ(chmod(path_.c_str(), 0660), 0);
  // Only root may give a file to a group it is not in, so other users keep the socket in their own
  // group.
  if (const group* shared = getgrnam(kGuardGroup); shared != nullptr && runAsRoot()) {
    EXPECT_EQ(chown(path_.c_str(), 0, shared->gr_gid), 0);
  }
  thread_ = std::thread([this] { serve(); });
}

RecordingGuard::~RecordingGuard() {
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

void RecordingGuard::answer(std::string response) {
  std::lock_guard lock(mutex_);
  response_ = std::move(response);
}

std::vector<std::string> RecordingGuard::exchanges(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Waiting releases the mutex, which lets serve() append meanwhile. A count of 0 returns at once,
  // and more than `count` exchanges may come back.
  changed_.wait_for(lock, 10s, [&] { return exchanges_.size() >= count; });
  return exchanges_;
}

void RecordingGuard::serve() {
  acceptEach(fd_, [this](int client) {
    std::string raw;
    readUntil(client, raw,
              [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
    std::string response;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock once the head has arrived, so answer() affects exchanges whose head
      // is still to be read, not those already being answered.
      response = response_;
    }
    sendAll(client, response);
    // Closes only the sending side: the proxy sees the end of the answer while its remaining bytes
    // can still be read and recorded.
    shutdown(client, SHUT_WR);
    // Whatever else the proxy sends (a body, say) arrives before it closes its side.
    readToEnd(client, raw, 5s);
    close(client);
    // Recorded only once the proxy has closed its side or five seconds have passed, which can be
    // after the client has its response. That is why exchanges() waits for a count instead of
    // returning at once.
    std::lock_guard lock(mutex_);
    exchanges_.push_back(raw);
    changed_.notify_all();
  });
}

bool runAsRoot() { return geteuid() == 0; }

std::string sharedGuardDirectory(const std::string& parent) {
  const std::string path = parent + "/g";
  EXPECT_EQ(mkdir(path.c_str(), 0750), 0) << path;
  if (runAsRoot()) {
    // 0711 lets other users pass through `parent` to a known name without being able to list it.
    EXPECT_EQ(chmod(parent.c_str(), 0711), 0);
    const group* shared = getgrnam(kGuardGroup);
    EXPECT_NE(shared, nullptr) << kGuardGroup;
    if (shared != nullptr) {
      EXPECT_EQ(chown(path.c_str(), 0, shared->gr_gid), 0);
    }
  }
  return path;
}

const ProxyKind& nginxProxy() {
  // Built once and never destroyed before exit, so the reference that ProxyProcess keeps stays
  // valid for the whole test.
  static const ProxyKind kNginx{
      .name = "nginx",
      .required = {"/usr/sbin/nginx",
                   "/usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so"},
      .templatePath = "examples/nginx/mwk-proxy.conf.template",
      .configName = "nginx.conf",
      .values =
          [](const std::string& directory) {
            return std::map<std::string, std::string>{
                {"@PID_FILE@", directory + "/nginx.pid"},
                {"@TEMP_DIR@", directory},
                {"@LOG_DIR@", directory},
                {"@HEADERS_MORE_MODULE@",
                 "/usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so"}};
          },
      .command =
          [](const std::string& config) {
            // Keeps the trailing slash: "/t/p/nginx.conf" gives the prefix "/t/p/". With "daemon
            // off;" nginx stays in the foreground, so the spawned pid remains the one that stop()
            // signals and reap() waits for.
            const std::string directory = config.substr(0, config.rfind('/') + 1);
            return std::vector<std::string>{"/usr/sbin/nginx", "-p", directory, "-c", config, "-g",
                                            "daemon off;"};
          },
      .environment = [](const std::string&) { return std::map<std::string, std::string>{}; },
      .prepare = nullptr,
      .switchesUser = true,
      // nginx refuses a second Authorization header itself.
      .twoAuthorizations = 400,
      .guardAskedAboutTwo = false,
      .guardRequestLine = "GET / HTTP/1.0",
      .guardGetsOnlyItsHeaders = true,
      .localhostOnIpv6 = true};
  return kNginx;
}

const ProxyKind& nginxSnippetsProxy() {
  static const ProxyKind kNginxSnippets = [] {
    // Starts from a copy, so the command line, the required files and the expected results stay
    // those of nginxProxy(); only the fields set below differ.
    ProxyKind kind = nginxProxy();
    kind.name = "nginx_snippets";
    kind.templatePath = "tests/fixtures/nginx-debian.conf.template";
    kind.values = [](const std::string& directory) {
      return std::map<std::string, std::string>{{"@PID_FILE@", directory + "/nginx.pid"},
                                                {"@TEMP_DIR@", directory},
                                                {"@LOG_DIR@", directory},
                                                {"@NGINX_DIR@", directory + "/etc"}};
    };
    // Runs on every attempt of start(), because the listen address passed to the installer changes
    // with each new port.
    kind.prepare = [](const std::string& directory,
                      const std::map<std::string, std::string>& values) {
      const std::string etc = directory + "/etc";
      const Outcome installed = runProgram(
          "/bin/bash", {sourcePath("examples/nginx/install-snippets"), "--into", etc, "--listen",
                        values.at("@LISTEN@"), "--guard", values.at("@GUARD_SOCKET@"), "--force"});
      if (installed.status != 0) {
        ADD_FAILURE() << "install-snippets: " << installed.err;
        return false;
      }
      // What Debian's headers-more package and an operator's `ln -s` add.
      std::filesystem::create_directories(etc + "/modules-enabled");
      std::filesystem::create_directories(etc + "/sites-enabled");
      testing::writeFile(etc + "/modules-enabled/50-mod-http-headers-more-filter.conf",
                         "load_module "
                         "/usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so;\n");
      std::error_code ignored;
      // The relative target resolves from sites-enabled. On a second attempt the link already
      // exists, and the error_code overload reports that without throwing.
      std::filesystem::create_symlink("../sites-available/mwk-proxy",
                                      etc + "/sites-enabled/mwk-proxy", ignored);
      return true;
    };
    return kind;
  }();
  return kNginxSnippets;
}

const ProxyKind& caddyProxy() {
  static const ProxyKind kCaddy{
      .name = "caddy",
      .required = {"/usr/bin/caddy"},
      .templatePath = "examples/caddy/mwk-proxy.Caddyfile.template",
      .configName = "Caddyfile",
      .values =
          [](const std::string&) {
            return std::map<std::string, std::string>{{"@ADMIN@", "off"}};
          },
      .command =
          [](const std::string& config) {
            return std::vector<std::string>{"/usr/bin/caddy", "run",       "--config",
                                            config,           "--adapter", "caddyfile"};
          },
      // Caddy keeps its autosaved configuration and its data under these.
      .environment =
          [](const std::string& directory) {
            return std::map<std::string, std::string>{{"HOME", directory},
                                                      {"XDG_CONFIG_HOME", directory + "/config"},
                                                      {"XDG_DATA_HOME", directory + "/data"}};
          },
      .prepare = nullptr,
      // Its unit gives it the guard's group (a drop-in, examples/caddy/README.md).
      .switchesUser = false,
      .twoAuthorizations = 401,
      .guardAskedAboutTwo = true,
      .guardRequestLine = "GET / HTTP/1.1",
      .guardGetsOnlyItsHeaders = false,
      .localhostOnIpv6 = false};
  return kCaddy;
}

const ProxyKind& haproxyProxy() {
  static const ProxyKind kHaproxy{
      .name = "haproxy",
      .required = {"/usr/sbin/haproxy"},
      .templatePath = "examples/haproxy/mwk-proxy.cfg.template",
      .configName = "haproxy.cfg",
      .values =
          [](const std::string&) {
            return std::map<std::string, std::string>{
                {"@GUARD_LUA@", sourcePath("examples/haproxy/mwk-guard.lua")},
                {"@ERROR_502@", sourcePath("examples/haproxy/502.http")}};
          },
      .command =
          [](const std::string& config) {
            // -db keeps HAProxy in the foreground, so the spawned pid is the proxy itself.
            return std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", config};
          },
      .environment = [](const std::string&) { return std::map<std::string, std::string>{}; },
      .prepare = nullptr,
      .switchesUser = true,
      .twoAuthorizations = 401,
      .guardAskedAboutTwo = true,
      .guardRequestLine = "GET / HTTP/1.0",
      .guardGetsOnlyItsHeaders = true,
      .localhostOnIpv6 = false};
  return kHaproxy;
}

// output_ is built from the member directory_, not from the parameter, which has been moved from
// by then; this relies on directory_ being declared before output_.
ProxyProcess::ProxyProcess(const ProxyKind& kind, std::string directory,
                           const std::string& guardSocket)
    : kind_(kind), directory_(std::move(directory)), output_(directory_ + "/output.log") {
  values_ = kind_.values(directory_);
  // Without root a proxy keeps the current user: its user and group lines then do not apply.
  values_["@PROXY_USER@"] = kProxyUser;
  values_["@GUARD_GROUP@"] = kGuardGroup;
  if (!runAsRoot()) {
    // The names are copied into values_ right away, since getpwuid and getgrgid return pointers to
    // storage that later lookups may overwrite.
    const passwd* user = getpwuid(geteuid());
    const group* userGroup = getgrgid(getegid());
    values_["@PROXY_USER@"] = user ? user->pw_name : "nobody";
    values_["@GUARD_GROUP@"] = userGroup ? userGroup->gr_name : "nogroup";
  }
  values_["@GUARD_SOCKET@"] = guardSocket;
}

bool ProxyProcess::start() {
  // The workers keep request bodies, buffered answers and their data there.
  const passwd* proxy = getpwnam(kProxyUser);
  const group* shared = getgrnam(kGuardGroup);
  if (runAsRoot() && proxy != nullptr && shared != nullptr) {
    EXPECT_EQ(chown(directory_.c_str(), proxy->pw_uid, shared->gr_gid), 0);
  }
  const std::string text = testing::readFile(sourcePath(kind_.templatePath));
  // Each attempt takes a new port and rewrites the configuration, which covers a port lost between
  // freePort() and the proxy's bind. An unknown placeholder or a failed prepare ends the loop at
  // once, as another port would not help.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    std::map<std::string, std::string> values = values_;
    values["@LISTEN@"] = "127.0.0.1:" + std::to_string(port_);
    values["@LISTEN_ADDRESS@"] = "127.0.0.1";
    values["@LISTEN_PORT@"] = std::to_string(port_);
    std::string config = text;
    for (const auto& [name, value] : values) replaceAll(config, name, value);
    if (const std::string left = placeholder(config); !left.empty()) {
      ADD_FAILURE() << "the " << kind_.name
                    << " template has a placeholder the test does not know: " << left;
      return false;
    }
    testing::writeFile(directory_ + "/" + kind_.configName, config);
    if (kind_.prepare && !kind_.prepare(directory_, values)) return false;
    if (launch()) return true;
    // A launch that timed out leaves its process running; it must be gone before pid_ is
    // overwritten by the next attempt. If the process already ended, pid_ is -1 and this does
    // nothing.
    stop();
  }
  // The output file is opened for appending, so it holds the messages of all attempts. The
  // error.log is added only when the proxy wrote one in its directory.
  std::string log = testing::readFile(output_);
  if (access((directory_ + "/error.log").c_str(), R_OK) == 0) {
    log += testing::readFile(directory_ + "/error.log");
  }
  ADD_FAILURE() << kind_.name << " did not start:\n" << log;
  return false;
}

void ProxyProcess::stop() {
  // Also protects the kill calls: a pid of 0 or -1 would address the test's own process group or
  // every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // If the first process outlives its ten seconds, the negative pid sends SIGKILL to the whole
  // group, so workers go with it.
  if (!reap(10s)) {
    ::kill(-pid_, SIGKILL);
    reap(10s);
  }
  pid_ = -1;
}

bool ProxyProcess::launch() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    // Splits at the first '=', so values may contain more of them.
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Applied after the inherited variables, so the proxy's own settings, such as Caddy's HOME,
  // replace the test's.
  for (const auto& [name, value] : kind_.environment(directory_)) environment[name] = value;
  std::vector<std::string> command = kind_.command(directory_ + "/" + kind_.configName);
  const passwd* proxy = getpwnam(kProxyUser);
  const group* shared = getgrnam(kGuardGroup);
  if (runAsRoot() && !kind_.switchesUser && proxy != nullptr && shared != nullptr) {
    std::vector<std::string> as = asUser(proxy->pw_uid, shared->gr_gid, {shared->gr_gid});
    command.insert(command.begin(), as.begin(), as.end());
  }
  CStrings argv(command), envp(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added, so stderr follows stdout into the log file and not to the
  // test's own output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child the leader of a new group whose id is its pid; stop() depends on this
  // when it signals -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGQUIT);
  // Ignored signals stay ignored across exec, so without this a test runner that ignores SIGTERM
  // or SIGPIPE would pass that on to the proxy.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const int error =
      posix_spawn(&pid_, argv.data()[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    // pid_ has no defined value after a failed spawn, and stop() must not signal it.
    pid_ = -1;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before connecting: if another process took the port, a connection would succeed
    // against the wrong server, while the proxy itself has typically exited.
    if (reap(0ms)) {  // It ended: a port taken meanwhile, or a bad configuration.
      pid_ = -1;
      return false;
    }
    if (const int fd = connectTo(port_); fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// True once the proxy's first process has ended (and was reaped).
bool ProxyProcess::reap(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Message fetch(int port, const std::string& method, const std::string& target,
              const std::vector<std::string>& headers, const std::string& body) {
  // Header lines are copied as given, without checks or merging, which lets a test send duplicates
  // such as two Authorization headers.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: proxy.example\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  const int fd = connectTo(port);
  // An empty message makes status() return -1, so a refused connection shows up as a missing
  // status.
  if (fd < 0) return Message{};
  std::string raw;
  if (sendAll(fd, request)) {
    // Connection: close is what lets this end with the response. On a time-out the bytes received
    // so far are still parsed.
    readToEnd(fd, raw);
  }
  close(fd);
  return parseMessage(raw);
}

int status(const Message& response) {
  // "HTTP/1.1 " takes nine characters, so the code sits at 9 to 11 and a usable line has at least
  // 12. "HTTP/1.1 401 Unauthorized" gives 401.
  if (response.firstLine.size() < 12) return -1;
  return std::stoi(response.firstLine.substr(9, 3));
}

std::string binaryBody() {
  std::string body(300 * 1024, '\0');
  std::uint32_t state = 12345;
  for (char& c : body) {
    // A linear congruential generator, wrapping modulo 2^32 by unsigned arithmetic. The fixed seed
    // gives the same 307200 bytes on every call, so sender and checker can each build their own
    // copy.
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
    // The first state is 3554416254, which gives the byte 220.
    c = static_cast<char>(state >> 16);
  }
  return body;
}

bool anyMwkHeader(const Message& message) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Names are already lower-cased, so any spelling is caught.
  return std::any_of(message.headers.begin(), message.headers.end(),
                     [](const auto& h) { return h.first.rfind("x-mwk-", 0) == 0; });
}

}  // namespace mwk::e2e
