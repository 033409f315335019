// nginx in front of the guard, end to end: a real nginx, run from
// examples/nginx/mwk-proxy.conf.template inside a temporary directory with workers of the
// current user, asking the real service (or a recording stand-in for the guard socket) and
// forwarding to recording loopback destinations.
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
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"
#include "store/entry.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "tests/service_process.h"

extern char** environ;

namespace mwk::e2e {
namespace {

using Json = nlohmann::json;
using testing::TempDir;

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kHeadersMoreModule[] =
    "/usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so";
constexpr char kEnd[] = "Content-Length: 0\r\nConnection: close\r\n\r\n";

std::string templatePath() {
  const std::string source = __FILE__;
  const std::string tests = source.substr(0, source.rfind('/'));
  return tests.substr(0, tests.rfind('/')) + "/examples/nginx/mwk-proxy.conf.template";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Reads into `buffer` until `enough` says so or the stream ends; false on time-out or error.
bool readUntil(int fd, std::string& buffer, const std::function<bool(const std::string&)>& enough,
               std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!enough(buffer)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `buffer` until the stream ends; false on time-out or error.
bool readToEnd(int fd, std::string& buffer, std::chrono::milliseconds timeout = 10s) {
  return readUntil(
      fd, buffer, [](const std::string&) { return false; }, timeout);
}

// Accepts connections on `listener` until it is shut down, handing each to `handle`, which
// owns and closes it.
void acceptEach(int listener, const std::function<void(int client)>& handle) {
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      handle(client);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      return;
    }
  }
}

// One HTTP message as received: request or status line, headers in order, body.
struct Message {
  std::string raw;
  std::string firstLine;
  std::vector<std::pair<std::string, std::string>> headers;  // Names lower-cased.
  std::string body;

  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& [n, v] : headers) {
      if (n == name) found.push_back(v);
    }
    return found;
  }
};

Message parseMessage(const std::string& raw) {
  Message message{raw, "", {}, ""};
  const std::size_t headEnd = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, headEnd);
  if (headEnd != std::string::npos) message.body = raw.substr(headEnd + 4);
  std::size_t from = 0;
  for (bool first = true; from <= head.size(); first = false) {
    std::size_t end = head.find("\r\n", from);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(from, end - from);
    from = end + 2;
    if (first) {
      message.firstLine = line;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    message.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  return message;
}

// The declared body length of a head; 0 without Content-Length.
std::size_t contentLength(const std::string& head) {
  for (const auto& [name, value] : parseMessage(head + "\r\n\r\n").headers) {
    if (name == "content-length") return std::stoul(value);
  }
  return 0;
}

// An HTTP/1.1 destination on 127.0.0.1 or on ::1 only, port chosen by the kernel, that records
// every request whole and answers each with a fixed status and body, then closes.
// Thread-safety: requests are served on a thread of its own; the accessors lock.
class RecordingDestination {
 public:
  explicit RecordingDestination(bool ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (ipv6) {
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
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingDestination() {
    shutdown(fd_, SHUT_RDWR);  // Wakes the blocked accept.
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Message> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    acceptEach(fd_, [this](int client) {
      std::string raw;
      readUntil(client, raw, [](const std::string& bytes) {
        const std::size_t end = bytes.find("\r\n\r\n");
        return end != std::string::npos &&
               bytes.size() >= end + 4 + contentLength(bytes.substr(0, end));
      });
      std::string reply;
      {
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
// the stream, and answers every head with the response set by `answer`.
// Thread-safety: exchanges are served on a thread of its own; the accessors lock.
class RecordingGuard {
 public:
  explicit RecordingGuard(std::string path) : path_(std::move(path)) {
    fd_ = listenAt(path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingGuard() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  void answer(std::string response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  // The exchanges so far, once there are at least `count` of them (fewer on time-out).
  std::vector<std::string> exchanges(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return exchanges_.size() >= count; });
    return exchanges_;
  }

 private:
  void serve() {
    acceptEach(fd_, [this](int client) {
      std::string raw;
      readUntil(client, raw, [](const std::string& bytes) {
        return bytes.find("\r\n\r\n") != std::string::npos;
      });
      std::string response;
      {
        std::lock_guard lock(mutex_);
        response = response_;
      }
      sendAll(client, response);
      shutdown(client, SHUT_WR);
      // Whatever else the proxy sends (a body, say) arrives before it closes its side.
      readToEnd(client, raw, 5s);
      close(client);
      std::lock_guard lock(mutex_);
      exchanges_.push_back(raw);
      changed_.notify_all();
    });
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  std::string response_ = std::string("HTTP/1.1 401 Unauthorized\r\n") + kEnd;
  std::vector<std::string> exchanges_;
};

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:`port`; the descriptor, or -1.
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

// The first placeholder (@NAME@, capitals and underscores) left in `text`; empty when none is.
std::string placeholder(const std::string& text) {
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

// nginx run in the foreground from the template, everything it writes inside `directory`, with
// the guard location pointed at `guardSocket`. Stopped (SIGTERM, then SIGKILL to its process
// group) when the object goes. Thread-safety: one test thread.
class Nginx {
 public:
  Nginx(const std::string& directory, const std::string& guardSocket)
      : directory_(directory), errorLog_(directory + "/error.log") {
    std::string config = testing::readFile(templatePath());
    const passwd* user = getpwuid(geteuid());
    const group* userGroup = getgrgid(getegid());
    replaceAll(config, "@SERVICE_USER@", user ? user->pw_name : "nobody");
    replaceAll(config, "@SERVICE_GROUP@", userGroup ? userGroup->gr_name : "nogroup");
    replaceAll(config, "@PID_FILE@", directory + "/nginx.pid");
    replaceAll(config, "@TEMP_DIR@", directory);
    replaceAll(config, "@LOG_DIR@", directory);
    replaceAll(config, "@HEADERS_MORE_MODULE@", kHeadersMoreModule);
    replaceAll(config, "@GUARD_SOCKET@", guardSocket);
    config_ = config;
  }
  ~Nginx() { stop(); }

  // Starts nginx and waits until it accepts connections; false (with the reason added to the
  // test's failure) when it does not.
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      std::string config = config_;
      replaceAll(config, "@LISTEN@", "127.0.0.1:" + std::to_string(port_));
      if (const std::string left = placeholder(config); !left.empty()) {
        ADD_FAILURE() << "the template has a placeholder the test does not know: " << left;
        return false;
      }
      testing::writeFile(directory_ + "/nginx.conf", config);
      if (launch()) return true;
      stop();
    }
    ADD_FAILURE() << "nginx did not start:\n" << testing::readFile(errorLog_);
    return false;
  }

  int port() const { return port_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reap(10s)) {
      ::kill(-pid_, SIGKILL);
      reap(10s);
    }
    pid_ = -1;
  }

 private:
  bool launch() {
    std::vector<std::string> argv{
        kNginx, "-p", directory_ + "/", "-c", directory_ + "/nginx.conf", "-g", "daemon off;"};
    std::vector<char*> argvp;
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string output = directory_ + "/nginx.output";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const int error = posix_spawn(&pid_, kNginx, &actions, &attributes, argvp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
      pid_ = -1;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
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

  // True once the master process has ended (and was reaped).
  bool reap(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string directory_;
  std::string errorLog_;
  std::string config_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One request to nginx on 127.0.0.1:`port` (the head ends with Connection: close); the
// response as received up to the end of the stream.
Message fetch(int port, const std::string& method, const std::string& target,
              const std::vector<std::string>& headers, const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: proxy.example\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  const int fd = connectTo(port);
  if (fd < 0) return Message{};
  std::string raw;
  if (sendAll(fd, request)) {
    readToEnd(fd, raw);
  }
  close(fd);
  return parseMessage(raw);
}

int status(const Message& response) {
  if (response.firstLine.size() < 12) return -1;
  return std::stoi(response.firstLine.substr(9, 3));
}

// 300 kB of every byte value, in an order that a shifted or truncated copy would not match.
std::string binaryBody() {
  std::string body(300 * 1024, '\0');
  std::uint32_t state = 12345;
  for (char& c : body) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return body;
}

bool anyMwkHeader(const Message& message) {
  return std::any_of(message.headers.begin(), message.headers.end(),
                     [](const auto& h) { return h.first.rfind("x-mwk-", 0) == 0; });
}

// The real service on its two sockets, a destination on 127.0.0.1, and nginx in front.
class NginxServiceTest : public ::testing::Test {
 protected:
  NginxServiceTest()
      : guardPath_(dir_.file("guard.sock")),
        controlPath_(dir_.file("c/control.sock")),
        secrets_({dir_.file("keychain.db"), dir_.file("keychain.db.key"), true}, random_),
        store_(secrets_) {}

  void SetUp() override {
    ASSERT_EQ(access(kNginx, X_OK), 0) << kNginx << " is required for these tests";
    ASSERT_EQ(access(kHeadersMoreModule, R_OK), 0) << kHeadersMoreModule << " is required";
    ASSERT_EQ(mkdir(dir_.file("nginx").c_str(), 0700), 0);
  }

  void start() {
    service_ = ServiceProcess::serve(guardPath_, controlPath_,
                                     {{"MWK_KEYCHAIN", dir_.file("keychain.db")}, {"TZ", "UTC"}});
    ASSERT_TRUE(service_->waitUntilReady()) << service_->standardError();
    nginx_ = std::make_unique<Nginx>(dir_.file("nginx"), guardPath_);
    ASSERT_TRUE(nginx_->start());
  }

  Json control(const Json& request) {
    const std::string reply = ask(controlPath_, request.dump() + "\n").value_or("");
    Json parsed = Json::parse(reply, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.value("ok", false)) << request.dump() << reply;
    return parsed;
  }

  // Adds a connection; its stand-in key (and id in `id` when given).
  std::string add(const std::string& real, const std::string& dest, std::string* id = nullptr) {
    const Json reply =
        control({{"cmd", "add"}, {"label", "via nginx"}, {"real", real}, {"dest", dest}});
    if (id) *id = reply.value("id", "");
    return reply.value("standIn", "");
  }

  // The outcomes of the activity view, oldest first, once it holds `count` events.
  std::vector<std::string> outcomes(std::size_t count) {
    std::vector<std::string> found;
    for (int i = 0; i < 500; ++i) {
      found.clear();
      const Json reply = control({{"cmd", "activity"}});
      for (const auto& event : reply.value("events", Json::array())) {
        found.insert(found.begin(), event.value("outcome", ""));
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return found;
  }

  Message get(const std::vector<std::string>& headers) {
    return fetch(nginx_->port(), "GET", "/v1/items", headers);
  }

  TempDir dir_;
  std::string guardPath_, controlPath_;
  platform::SystemRandom random_;
  platform::SqliteSecretStore secrets_;
  store::Store store_;
  RecordingDestination destination_{false};
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<Nginx> nginx_;  // Declared last: stopped before the service and destination.
};

TEST_F(NginxServiceTest, TheClientSeesTheGuardsRefusalsAndNothingIsForwarded) {
  // A stored connection whose destination is not on this host: the guard refuses it.
  const std::string refusedKey = "mwk_refused1ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  store_.saveData("refused1", store::encodeEntry(
                                  store::Entry{"elsewhere", refusedKey, "bearer", "real-elsewhere",
                                               "http://192.168.1.2:80", std::nullopt}));
  start();
  const std::string dest = "http://127.0.0.1:" + std::to_string(destination_.port());
  const std::string good = add("real-credential", dest);
  std::string pausedId;
  const std::string paused = add("real-paused", dest, &pausedId);
  control({{"cmd", "pause"}, {"id", pausedId}});

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  };
  const Case kCases[] = {
      {"no key", {}, 401},
      {"not a key", {"Authorization: Bearer " + good.substr(0, 43)}, 401},
      {"wrong key", {"Authorization: Bearer " + good.substr(0, 43) + "!"}, 401},
      {"paused", {"Authorization: Bearer " + paused}, 503},
      {"refused", {"Authorization: Bearer " + refusedKey}, 502},
      // nginx itself refuses a second Authorization header, so the guard is not even asked.
      {"two keys", {"Authorization: Bearer " + good, "Authorization: Bearer " + good}, 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(get(c.headers)), c.status);
  }
  EXPECT_EQ(outcomes(5),
            (std::vector<std::string>{"no-key", "no-key", "wrong-key", "paused", "refused"}));
  EXPECT_TRUE(destination_.received().empty());

  // A guard that cannot be reached: 502, and still nothing forwarded.
  service_->signal(SIGTERM);
  ASSERT_EQ(service_->wait(), 0);
  EXPECT_EQ(status(get({"Authorization: Bearer " + good})), 502);
  EXPECT_TRUE(destination_.received().empty());
}

TEST_F(NginxServiceTest, APassCarriesTheRealCredentialAndTheBodyButNoStandInKey) {
  start();
  std::string id;
  const std::string key =
      add("real-credential-42", "http://127.0.0.1:" + std::to_string(destination_.port()), &id);
  const std::string body = binaryBody();
  const Message response =
      fetch(nginx_->port(), "POST", "/v1/upload?x=1",
            {"Authorization: Bearer " + key, "X-Mwk-Authorization: Bearer forged",
             "X-Mwk-Dest: 127.0.0.1:1", "X-Mwk-Other: 1", "x-mwk-lower: 2", "X-MWK-UPPER: 3",
             "Cookie: session=abc", "CF-IPCountry: DE", "Content-Type: application/octet-stream"},
            body);
  EXPECT_EQ(status(response), 200);
  EXPECT_EQ(response.body, "from the destination");

  const auto received = destination_.received();
  ASSERT_EQ(received.size(), 1u);
  const Message& request = received[0];
  EXPECT_EQ(request.firstLine, "POST /v1/upload?x=1 HTTP/1.1");
  EXPECT_EQ(request.values("authorization"), std::vector<std::string>{"Bearer real-credential-42"});
  EXPECT_FALSE(anyMwkHeader(request)) << request.raw.substr(0, request.raw.find("\r\n\r\n"));
  EXPECT_EQ(request.values("cookie"), std::vector<std::string>{"session=abc"});
  EXPECT_EQ(request.body.size(), body.size());
  EXPECT_TRUE(request.body == body) << "the body arrived changed";
  // The stand-in key appears nowhere in what the destination got, not even its secret part.
  EXPECT_EQ(request.raw.find(key.substr(12)), std::string::npos);
  EXPECT_EQ(request.raw.find("forged"), std::string::npos);

  const Json events = control({{"cmd", "activity"}}).value("events", Json::array());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].value("outcome", ""), "passed");
  EXPECT_EQ(events[0].value("id", ""), id);
  EXPECT_EQ(events[0].value("country", ""), "DE");
}

TEST_F(NginxServiceTest, LocalhostReachesADestinationOnIpv6OnlyAndADestinations502Passes) {
  start();
  RecordingDestination ipv6(true);
  std::string id;
  const std::string key = add("real-v6", "http://localhost:" + std::to_string(ipv6.port()), &id);
  const std::string body = binaryBody();
  const Message response =
      fetch(nginx_->port(), "POST", "/v6", {"Authorization: Bearer " + key}, body);
  EXPECT_EQ(status(response), 200);
  EXPECT_EQ(response.body, "from the destination");
  auto received = ipv6.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].values("authorization"), std::vector<std::string>{"Bearer real-v6"});
  EXPECT_TRUE(received[0].body == body) << "the body arrived changed";

  // localhost on 127.0.0.1 is tried first, and its own 502 reaches the client unchanged:
  // no second try on ::1.
  destination_.answer(502, "the destination's own 502");
  control({{"cmd", "edit"},
           {"id", id},
           {"dest", "http://localhost:" + std::to_string(destination_.port())}});
  const Message own = fetch(nginx_->port(), "GET", "/v4", {"Authorization: Bearer " + key});
  EXPECT_EQ(status(own), 502);
  EXPECT_EQ(own.body, "the destination's own 502");
  EXPECT_EQ(destination_.received().size(), 1u);
  EXPECT_EQ(ipv6.received().size(), 1u);
  EXPECT_EQ(outcomes(2), (std::vector<std::string>{"passed", "passed"}));
}

// nginx asking a recording stand-in for the guard socket, to see what the guard is sent and
// what nginx makes of answers the real guard would never give.
class NginxGuardExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kNginx, X_OK), 0) << kNginx << " is required for these tests";
    ASSERT_EQ(access(kHeadersMoreModule, R_OK), 0) << kHeadersMoreModule << " is required";
    ASSERT_EQ(mkdir(dir_.file("nginx").c_str(), 0700), 0);
    ASSERT_TRUE(nginx_.start());
  }

  TempDir dir_;
  RecordingGuard guard_{dir_.file("guard.sock")};
  RecordingDestination destination_{false};
  RecordingDestination ipv6_{true};
  Nginx nginx_{dir_.file("nginx"), dir_.file("guard.sock")};
};

TEST_F(NginxGuardExchangeTest, TheGuardGetsOnlyTheHeadersItReadsAndNoBody) {
  EXPECT_EQ(status(fetch(nginx_.port(), "POST", "/private/path?q=1",
                         {"Authorization: Bearer mwk_sample", "Cookie: session=abc",
                          "CF-IPCountry: DE", "X-Other: 1", "X-Mwk-Dest: 127.0.0.1:1"},
                         "body bytes")),
            401);
  auto exchanges = guard_.exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const Message asked = parseMessage(exchanges[0]);
  EXPECT_EQ(asked.firstLine, "GET / HTTP/1.0");
  EXPECT_EQ(asked.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"authorization", "Bearer mwk_sample"}, {"cf-ipcountry", "DE"}}));
  EXPECT_EQ(asked.body, "");  // Nothing follows the head.

  // Two Authorization headers never reach the guard as one: nginx refuses the request.
  EXPECT_EQ(status(fetch(nginx_.port(), "GET", "/",
                         {"Authorization: Bearer one", "Authorization: Bearer two"})),
            400);
  EXPECT_EQ(status(fetch(nginx_.port(), "GET", "/", {"Authorization: Bearer three"})), 401);
  exchanges = guard_.exchanges(2);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(parseMessage(exchanges[1]).values("authorization"),
            std::vector<std::string>{"Bearer three"});
}

TEST_F(NginxGuardExchangeTest, OnlyAPassWithALoopbackDestinationIsDialled) {
  const std::string port = std::to_string(destination_.port());
  const std::string port6 = std::to_string(ipv6_.port());
  const std::string credential = "X-Mwk-Authorization: Bearer the-real-one\r\n";
  struct Case {
    std::string answer;  // Status line and headers of the guard's response, before kEnd.
    int status;
    int dialled;  // 4: the 127.0.0.1 destination; 6: the ::1 one; 0: none.
  };
  const Case kCases[] = {
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:" + port + "\r\n", 200, 4},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: localhost:" + port + "\r\n", 200, 4},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: localhost:" + port6 + "\r\n", 200, 6},
      {"HTTP/1.1 401 Unauthorized\r\n", 401, 0},
      {"HTTP/1.1 502 Bad Gateway\r\n", 502, 0},
      {"HTTP/1.1 503 Service Unavailable\r\n", 503, 0},
      {"HTTP/1.1 500 Internal Server Error\r\n", 502, 0},
      {"HTTP/1.1 404 Not Found\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:" + port + "\r\n", 502,
       0},
      {"HTTP/1.1 204 No Content\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:" + port + "\r\n", 502,
       0},
      {"HTTP/1.1 200 OK\r\n" + credential, 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:0" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: localhost:0" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:" + port + "/x\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: user@127.0.0.1:" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: LOCALHOST:" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: [::1]:" + port6 + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:0\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.1:65536\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 127.0.0.2:" + port + "\r\n", 502, 0},
      {"HTTP/1.1 200 OK\r\n" + credential + "X-Mwk-Dest: 10.0.0.1:80\r\n", 502, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    guard_.answer(c.answer + kEnd);
    const std::size_t before4 = destination_.received().size();
    const std::size_t before6 = ipv6_.received().size();
    EXPECT_EQ(status(fetch(nginx_.port(), "GET", "/x", {"Authorization: Bearer k"})), c.status);
    EXPECT_EQ(destination_.received().size(), before4 + (c.dialled == 4 ? 1 : 0));
    EXPECT_EQ(ipv6_.received().size(), before6 + (c.dialled == 6 ? 1 : 0));
  }
  for (const auto& request : destination_.received()) {
    EXPECT_EQ(request.values("authorization"), std::vector<std::string>{"Bearer the-real-one"});
  }
}

}  // namespace
}  // namespace mwk::e2e
