#pragma once
// Finding the cloudflared program, and stopping connectors left behind by an earlier run.
// Thread-safety: stateless apart from the environment it reads; safe on any thread.
#include <functional>
#include <optional>
#include <string>

#include "platform/process_launcher.h"

namespace mwk::connectors {

class ConnectorProgram {
 public:
  // `environment` looks up a variable (nullopt when unset); `isExecutable` tests a path.
  ConnectorProgram(std::function<std::optional<std::string>(const std::string&)> environment,
                   std::function<bool(const std::string&)> isExecutable,
                   platform::ProcessLauncher& launcher,
                   std::function<void(const std::string&)> note);
  // The first executable candidate: MWK_CLOUDFLARED (when set), /opt/homebrew/bin/cloudflared,
  // /usr/local/bin/cloudflared, /usr/bin/cloudflared; absent when none is.
  std::optional<std::string> cloudflaredPath() const;
  // Runs "/usr/bin/pkill -P 1 -f PATH" and waits; notes when it stopped something.
  void stopLeftovers() const;

 private:
  std::function<std::optional<std::string>(const std::string&)> environment_;
  std::function<bool(const std::string&)> isExecutable_;
  platform::ProcessLauncher& launcher_;
  std::function<void(const std::string&)> note_;
};

// The process environment and an access(X_OK) test of a regular file, for the service.
std::optional<std::string> processEnvironment(const std::string& name);
bool isExecutableFile(const std::string& path);

}  // namespace mwk::connectors
