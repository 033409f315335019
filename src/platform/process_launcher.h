#pragma once
// ProcessLauncher: starts child programs with posix_spawn and tells when each ends, through a
// pidfd watched by a thread of its own; every child is reaped.
// Thread-safety: safe for concurrent use. `onExit` callbacks run on the launcher's thread and
// must not block; the launcher must outlive its children's callbacks (callbacks of children
// still running when it is destroyed are dropped; the children are left running).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mwk::platform {

using ProcessId = pid_t;

struct LaunchSpec {
  std::string program;
  std::vector<std::string> arguments;    // Without argument 0 (the program path is used).
  std::vector<std::string> environment;  // "NAME=value", exactly these.
  // Standard output and error, on one descriptor: created (or emptied) with mode 0600 before
  // the start, as the service's own file (platform/trusted_paths.h). /dev/null when absent,
  // when the file cannot be opened, or when what is there is refused.
  std::optional<std::string> outputFile;
};

// Which process a pid names, so that it can be told apart from a later one with the same pid:
// when it started (clock ticks after boot, from /proc/PID/stat) and the program it runs (the
// target of /proc/PID/exe).
struct ProcessIdentity {
  std::uint64_t startTime = 0;
  std::string program;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};
// The identity of the running process `pid`; absent when there is none (or it is hidden).
std::optional<ProcessIdentity> processIdentity(ProcessId pid);

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program; stdin from /dev/null, no other descriptor of the service inherited,
  // signal mask empty and every signal at its default. `onExit` gets the wait status once the
  // child has ended. Returns the pid, or the failure's description (strerror text).
  struct Started {
    std::optional<ProcessId> pid;
    std::string error;
    std::optional<ProcessIdentity> identity;  // The child's, when it could be read.
    std::string outputRefusal;                // Why the output file was refused; empty otherwise.
  };
  virtual Started launch(const LaunchSpec& spec, std::function<void(int status)> onExit) = 0;
  // SIGTERM to a child that was launched here and has not been reaped; otherwise nothing.
  virtual void terminate(ProcessId pid) = 0;
  // SIGTERM to any process `pid` (a child of an earlier run, say) while it is still
  // `identity`; true when the signal was sent.
  virtual bool terminateIfStill(ProcessId pid, const ProcessIdentity& identity) = 0;
  // Runs a program as `launch` does, waits for its end on the caller's thread and reaps it.
  struct Finished {
    std::optional<int> exitStatus;  // Exit status, or 128 + signal; absent when not started.
    std::string error;              // Why it could not start.
  };
  virtual Finished run(const LaunchSpec& spec) = 0;
};

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  PosixProcessLauncher();
  ~PosixProcessLauncher() override;
  PosixProcessLauncher(const PosixProcessLauncher&) = delete;
  PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

  Started launch(const LaunchSpec& spec, std::function<void(int status)> onExit) override;
  void terminate(ProcessId pid) override;
  bool terminateIfStill(ProcessId pid, const ProcessIdentity& identity) override;
  Finished run(const LaunchSpec& spec) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mwk::platform
