/*
 * Spawns programs as children, captures what they write, and talks to Unix sockets as client or
 * server. For a long-lived child, a reader thread splits standard error into lines under mutex_
 * and wakes the waiting methods through changed_; wait() reaps the child and then waits for that
 * thread to see the end of the stream. runProgram() instead handles a single run, polling both
 * output streams on the calling thread. ask() and FakeControlSocket are built on the small socket
 * helpers.
 */
#include "tests/service_process.h"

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

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace mwk::e2e {

ServiceProcess::ServiceProcess(std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment,
                               std::vector<std::string> prefix, const std::string& binary) {
  std::vector<std::string> argv = prefix;
  argv.push_back(binary);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The caller's value wins over the inherited one: with TZ=UTC in `environment`, the test's own
  // TZ is not copied.
  for (const char* kept : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(kept); value && !environment.count(kept)) {
      environment[kept] = value;
    }
  }
  CStrings argvp(argv), envpp(environment);

  int pipeEnds[2];
  // Close-on-exec keeps the original descriptors out of children; the copy that dup2 makes on
  // standard error stays open. On failure pid_ remains -1, which makes signal() a no-op and wait()
  // return absent.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and runProgram() ignores SIGPIPE in this process,
  // so both signals are put back to their default action for the child.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int error =
      posix_spawnp(&pid_, argvp.data()[0], &actions, &attributes, argvp.data(), envpp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent held this write end, the reader would not see the end of the stream.
  close(pipeEnds[1]);
  if (error != 0) {
    pid_ = -1;
    close(pipeEnds[0]);
    return;
  }
  reader_ = std::thread([this, fd = pipeEnds[0]] { collect(fd); });
}

ServiceProcess::~ServiceProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  // The reader uses this object's members, so it has to finish before they are destroyed; it does
  // so when the last holder of the pipe's write end closes it.
  if (reader_.joinable()) reader_.join();
}

void ServiceProcess::collect(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    raw_.append(buffer, static_cast<std::size_t>(n));
    // Lines are rebuilt from all the bytes because a read can end mid-line: after "ab\ncd" only
    // "ab" is listed, and a later "e\n" adds "cde". Text without a final line feed shows up in
    // raw_ alone.
    lines_.clear();
    std::size_t from = 0;
    for (std::size_t end; (end = raw_.find('\n', from)) != std::string::npos; from = end + 1) {
      lines_.push_back(raw_.substr(from, end - from));
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::vector<std::string> ServiceProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ServiceProcess::standardError() const {
  std::lock_guard lock(mutex_);
  return raw_;
}

bool ServiceProcess::waitForLines(const std::function<bool(const std::string&)>& match,
                                  std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so `match` must not call lines() or standardError(),
  // which would deadlock. It counts from the first line on, so a line that was already seen
  // satisfies a later wait at once.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t found = 0;
    for (const auto& line : lines_) found += match(line) ? 1 : 0;
    return found >= count;
  });
}

std::optional<int> ServiceProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored result.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // waitpid has no time-out, so it is polled without blocking every 5 ms until the deadline.
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Exit status 3 gives 3; an end by SIGKILL gives -9.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // Standard error is complete once the child is gone.
  std::unique_lock lock(mutex_);
  // The reader may still be draining the pipe after the child was reaped. The limit covers a
  // descendant that keeps standard error open.
  changed_.wait_for(lock, 5s, [&] { return closed_; });
  return status_;
}

void ServiceProcess::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed structure and the size less one keep the path NUL-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

}  // namespace

int connectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

int listenAt(const std::string& path, int backlog) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  // bind creates the socket file and fails if something already exists at `path`; nothing here
  // unlinks it.
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      listen(fd, backlog) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which ends the test process by
    // default. A send may also take only part of the bytes, hence the loop.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

FakeControlSocket::FakeControlSocket(const std::string& path, std::string answer,
                                     std::chrono::milliseconds delay)
    : listener_(listenAt(path, 1)) {
  if (listener_ < 0) {
    ADD_FAILURE() << "cannot listen at " << path;
    return;
  }
  // The socket is already listening before the thread starts, so a client can connect as soon as
  // the constructor returns.
  thread_ = std::thread([this, answer = std::move(answer), delay] {
    const int connection = accept(listener_, nullptr, nullptr);
    char c;
    while (read(connection, &c, 1) == 1 && c != '\n') {
    }
    std::this_thread::sleep_for(delay);
    EXPECT_TRUE(sendAll(connection, answer));
    close(connection);
  });
}

FakeControlSocket::~FakeControlSocket() {
  // The thread still uses listener_ in accept, so it is joined before the descriptor is closed.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

std::optional<std::string> ask(const std::string& path, const std::vector<std::string>& pieces,
                               bool halfClose, std::chrono::milliseconds pause,
                               std::chrono::milliseconds timeout) {
  const int fd = connectTo(path);
  if (fd < 0) return std::nullopt;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    // The server may close early (a request over the size limit): the answer still counts.
    sendAll(fd, pieces[i]);
  }
  // Ends the request stream for the server while the answer can still be read.
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string answer;
  // The time limit starts after the pieces are sent, so the pauses between them do not count. When
  // it runs out, a partial answer is discarded and the result is absent.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close(fd);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which works out the time
    // left again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A receive error ends the answer just as an orderly close does, so bytes that arrived before
    // a reset are returned.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  while (lstat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Outcome runProgram(const std::string& binary, const std::vector<std::string>& arguments,
                   const std::string& input, std::map<std::string, std::string> environment,
                   const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(binary);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (const char* path = getenv("PATH"); path && !environment.count("PATH")) {
    environment["PATH"] = path;
  }
  if (!environment.count("HOME")) environment["HOME"] = "/nonexistent";
  for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(kept); value && !environment.count(kept)) {
      environment[kept] = value;
    }
  }
  CStrings argvp(argv), envpp(environment);

  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  // No PATH search here: the first argument, from `prefix` or `binary`, must be a path, as the one
  // asUser() gives is.
  const int spawned =
      posix_spawn(&pid, argvp.data()[0], &actions, nullptr, argvp.data(), envpp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome run;
  if (spawned != 0) {
    ADD_FAILURE() << "could not start " << binary << ": " << std::strerror(spawned);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return run;
  }
  // The input goes in from a thread of its own, so that a child that does not read it (or
  // writes much) cannot stall the test.
  std::thread writer([fd = in[1], input] {
    // Makes a write to a child that closed its input fail instead of raising SIGPIPE. The setting
    // applies to the whole process and outlasts this thread.
    signal(SIGPIPE, SIG_IGN);
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  // Both streams are watched together, since a child blocked on a full error pipe would never
  // finish its output.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int open = 2; open > 0 && std::chrono::steady_clock::now() < deadline;) {
    // Waiting at most a second at a time lets the loop notice the deadline even when the child is
    // silent.
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[k].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    // A stream still open here means the deadline passed. Killing the child comes before the join
    // because the writer may be blocked on a full input pipe; the status is then normally -9.
    if (p.fd >= 0) {
      kill(pid, SIGKILL);
      close(p.fd);
    }
  }
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

std::vector<std::string> asUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  std::vector<std::string> prefix{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(gid)};
  // setpriv requires an explicit choice about supplementary groups when it changes the gid. Groups
  // 27 and 100 become "--groups=27,100".
  if (groups.empty()) {
    prefix.push_back("--clear-groups");
  } else {
    std::string list;
    for (const gid_t group : groups) list += (list.empty() ? "" : ",") + std::to_string(group);
    prefix.push_back("--groups=" + list);
  }
  return prefix;
}

std::unique_ptr<ServiceProcess> ServiceProcess::serve(
    const std::string& guard, const std::string& control,
    std::map<std::string, std::string> environment) {
  return std::make_unique<ServiceProcess>(
      std::vector<std::string>{"serve", "--guard", guard, "--control", control},
      std::move(environment));
}

CStrings::CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
  // Pointers are taken only after the strings reached their final place: a short string keeps its
  // text inside the object, so moving it would leave the pointer dangling.
  for (auto& text : strings_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

// Builds the entries first and delegates, so TZ mapped to UTC becomes "TZ=UTC" owned by strings_.
CStrings::CStrings(const std::map<std::string, std::string>& environment)
    : CStrings([&] {
        std::vector<std::string> entries;
        for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
        return entries;
      }()) {}

}  // namespace mwk::e2e
