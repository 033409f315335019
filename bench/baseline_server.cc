// mwk-baseline-server: the least a guard socket server can do, as a yardstick for the service.
// N threads each block in accept4 on one listening Unix socket, read until CR LF CR LF (or the
// end of the stream), write a fixed 401 answer and close. No parsing, no store, no log.
// Threading: the worker threads share only the listening socket; the main thread waits for
// SIGTERM or SIGINT, removes the socket file and exits with status 0.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kEnd = "\r\n\r\n";
constexpr std::size_t kMaxRead = 16384;
constexpr std::size_t kMaxIncomplete = 65536;

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "mwk-baseline-server: %s\n", line.c_str());
  std::exit(1);
}

// Reads one request head and answers it; any failure just ends the connection.
void serve(int fd) {
  char buffer[kMaxIncomplete + kMaxRead];
  std::size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + have, kMaxRead);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Closed or failed before the head was whole: no answer.
    // Look only at the new bytes and the three before them.
    std::size_t from = have >= kEnd.size() - 1 ? have - (kEnd.size() - 1) : 0;
    have += static_cast<std::size_t>(n);
    if (std::string_view(buffer + from, have - from).find(kEnd) != std::string_view::npos) break;
    if (have > kMaxIncomplete) return;
  }
  for (std::size_t sent = 0; sent < kAnswer.size();) {
    ssize_t n = send(fd, kAnswer.data() + sent, kAnswer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void acceptLoop(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        continue;
      }
      fail(std::string("accept: ") + std::strerror(errno));
    }
    serve(fd);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) fail("usage: mwk-baseline-server --socket PATH [--threads N]");
    std::string_view value = argv[++i];
    if (name == "--socket") {
      path = value;
    } else if (name == "--threads") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
      if (ec != std::errc() || end != value.data() + value.size() || threads < 1) {
        fail("bad value for --threads: " + std::string(value));
      }
    } else {
      fail("usage: mwk-baseline-server --socket PATH [--threads N]");
    }
  }
  if (path.empty()) fail("usage: mwk-baseline-server --socket PATH [--threads N]");
  if (threads < 1) threads = 1;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());

  // Worker threads inherit this mask, so the two signals reach only sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail(std::string("could not listen: ") + std::strerror(errno));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    fail(std::string("could not listen: ") + std::strerror(errno));
  }
  chmod(path.c_str(), 0600);

  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(acceptLoop, listener);
  std::fprintf(stderr, "ready on %s\n", path.c_str());

  int received = 0;
  sigwait(&stopSignals, &received);
  unlink(path.c_str());
  // The workers sit in accept4; the process ends under them.
  std::fflush(stderr);
  _exit(0);
}
