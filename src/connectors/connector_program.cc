#include "connectors/connector_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

extern char** environ;

namespace mwk::connectors {

ConnectorProgram::ConnectorProgram(
    std::function<std::optional<std::string>(const std::string&)> environment,
    std::function<bool(const std::string&)> isExecutable, platform::ProcessLauncher& launcher,
    std::function<void(const std::string&)> note)
    : environment_(std::move(environment)),
      isExecutable_(std::move(isExecutable)),
      launcher_(launcher),
      note_(std::move(note)) {}

std::optional<std::string> ConnectorProgram::cloudflaredPath() const {
  std::vector<std::string> candidates;
  if (auto chosen = environment_("MWK_CLOUDFLARED")) candidates.push_back(std::move(*chosen));
  for (const char* fixed :
       {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared", "/usr/bin/cloudflared"}) {
    candidates.emplace_back(fixed);
  }
  for (const std::string& candidate : candidates) {
    if (!candidate.empty() && isExecutable_(candidate)) return candidate;
  }
  return std::nullopt;
}

void ConnectorProgram::stopLeftovers() const {
  const auto path = cloudflaredPath();
  if (!path) return;
  platform::LaunchSpec spec{"/usr/bin/pkill", {"-P", "1", "-f", *path}, {}, std::nullopt};
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    spec.environment.emplace_back(*variable);
  }
  const auto finished = launcher_.run(spec);
  if (!finished.exitStatus) {
    note_("could not look for leftover tunnel programs: " + finished.error);
    return;
  }
  // pkill exits 0 when at least one process matched (and was signalled).
  if (*finished.exitStatus == 0) note_("stopped tunnel programs left by an earlier run");
}

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool isExecutableFile(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace mwk::connectors
