#include "platform/process_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "core/descriptor.h"
#include "platform/trusted_paths.h"

namespace mwk::platform {

using core::Descriptor;
namespace {

std::string errorText(int error) { return ::strerror(error); }

// Waits for `pid` and returns its wait status (0 when it cannot be had, e.g. already reaped).
int reap(ProcessId pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

// posix_spawn of `spec`: stdin /dev/null, stdout and stderr on the output file, descriptors
// from 3 up closed, signals reset. Returns the pid or the errno of the failure.
struct Spawned {
  ProcessId pid = -1;
  int error = 0;
  std::string outputRefusal;
};

// Whether every text of `spec` reaches the kernel whole: a C string ends at the first NUL, so a
// text holding one would name another program, file or value.
bool passesWhole(const LaunchSpec& spec) {
  const auto whole = [](const std::string& text) { return text.find('\0') == std::string::npos; };
  return whole(spec.program) && std::all_of(spec.arguments.begin(), spec.arguments.end(), whole) &&
         std::all_of(spec.environment.begin(), spec.environment.end(), whole) &&
         (!spec.outputFile || whole(*spec.outputFile));
}

Spawned spawn(const LaunchSpec& spec) {
  if (!passesWhole(spec)) return {-1, EINVAL, {}};
  Spawned result;
  int output = -1;
  if (spec.outputFile) {
    OwnFile opened = openOwnFile(*spec.outputFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    output = opened.fd;
    result.outputRefusal = std::move(opened.refusal);
    if (output >= 0) ::fchmod(output, 0600);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv;
  argv.reserve(spec.arguments.size() + 1);
  argv.push_back(spec.program);
  argv.insert(argv.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(spec.environment);

  result.error = ::posix_spawn(&result.pid, spec.program.c_str(), &actions, &attributes,
                               argvPointers.data(), envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (output >= 0) ::close(output);
  return result;
}

// The text of a small /proc file; empty when it cannot be read.
std::string procFile(ProcessId pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<ProcessIdentity> processIdentity(ProcessId pid) {
  if (pid <= 0) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses: fields are counted after the
  // last ")", where field 3 (the state) begins; the start time is field 22.
  const std::string stat = procFile(pid, "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; number < 22 && fields >> field; ++number) {
  }
  std::uint64_t startTime = 0;
  if (!(fields >> startTime)) return std::nullopt;
  char target[4096];
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t size = ::readlink(exe.c_str(), target, sizeof target);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) return std::nullopt;
  std::string program(target, static_cast<std::size_t>(size));
  // A program replaced on disk (an upgrade) is still the same program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
  return ProcessIdentity{startTime, std::move(program)};
}

// One watcher thread blocks in epoll_wait over the children's pidfds and an eventfd that
// asks it to stop. `children` is keyed by pidfd and guarded by `mutex`.
struct PosixProcessLauncher::Impl {
  struct Child {
    ProcessId pid;
    std::function<void(int)> onExit;
  };
  std::mutex mutex;
  std::map<int, Child> children;
  int epoll = -1;
  int wake = -1;
  std::thread thread;

  void watch() {
    epoll_event events[16];
    for (;;) {
      const int count = ::epoll_wait(epoll, events, 16, -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake) return;
        Child child;
        {
          std::lock_guard lock(mutex);
          auto it = children.find(fd);
          if (it == children.end()) continue;
          child = std::move(it->second);
          children.erase(it);
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        }
        const int status = reap(child.pid);
        ::close(fd);
        if (child.onExit) child.onExit(status);
      }
    }
  }
};

PosixProcessLauncher::PosixProcessLauncher() : impl_(new Impl) {
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = impl_->wake;
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &event);
  impl_->thread = std::thread([impl = impl_.get()] { impl->watch(); });
}

PosixProcessLauncher::~PosixProcessLauncher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(impl_->wake, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto& [fd, child] : impl_->children) ::close(fd);
  ::close(impl_->wake);
  ::close(impl_->epoll);
}

ProcessLauncher::Started PosixProcessLauncher::launch(const LaunchSpec& spec,
                                                      std::function<void(int status)> onExit) {
  const Spawned spawned = spawn(spec);
  if (spawned.error != 0) {
    return {std::nullopt, errorText(spawned.error), std::nullopt, spawned.outputRefusal};
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the end could not be told: take the child back at once.
    const int error = errno;
    ::kill(spawned.pid, SIGKILL);
    reap(spawned.pid);
    return {std::nullopt, "pidfd_open: " + errorText(error), std::nullopt, spawned.outputRefusal};
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // Read before the watcher may reap the child: until then even a child that ended at once
  // keeps its /proc entry.
  std::optional<ProcessIdentity> identity = processIdentity(spawned.pid);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->children[pidfd] = Impl::Child{spawned.pid, std::move(onExit)};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = pidfd;
    ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, pidfd, &event);
  }
  return {spawned.pid, {}, std::move(identity), spawned.outputRefusal};
}

void PosixProcessLauncher::terminate(ProcessId pid) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [fd, child] : impl_->children) {
    if (child.pid != pid) continue;
    // Through the pidfd: never a stranger that reused the pid.
    ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
    return;
  }
}

bool PosixProcessLauncher::terminateIfStill(ProcessId pid, const ProcessIdentity& identity) {
  if (pid <= 0) return false;
  // The pidfd is taken first: if the identity still matches after that, the pidfd names that
  // very process, even should the pid be reused in between.
  Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid() || processIdentity(pid) != identity) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) == 0;
}

ProcessLauncher::Finished PosixProcessLauncher::run(const LaunchSpec& spec) {
  const Spawned spawned = spawn(spec);
  if (spawned.error != 0) return {std::nullopt, errorText(spawned.error)};
  const int status = reap(spawned.pid);
  if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), {}};
  return {WEXITSTATUS(status), {}};
}

}  // namespace mwk::platform
