/*
 * Finds the cloudflared program by asking the injected test about each candidate in order, the
 * environment's choice ahead of the fixed places.
 */
#include "connectors/connector_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace mwk::connectors {

ConnectorProgram::ConnectorProgram(platform::EnvironmentLookup environment,
                                   std::function<bool(const std::string&)> isExecutable)
    : environment_(std::move(environment)), isExecutable_(std::move(isExecutable)) {}

std::optional<std::string> ConnectorProgram::cloudflaredPath() const {
  std::vector<std::string> candidates;
  if (auto chosen = environment_("MWK_CLOUDFLARED")) candidates.push_back(std::move(*chosen));
  for (const char* fixed :
       {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared", "/usr/bin/cloudflared"}) {
    candidates.emplace_back(fixed);
  }
  for (const std::string& candidate : candidates) {
    // The emptiness check comes first, so a variable set to "" falls through to the fixed places.
    if (!candidate.empty() && isExecutable_(candidate)) return candidate;
  }
  return std::nullopt;
}

bool isExecutableFile(const std::string& path) {
  struct stat status;
  // stat follows symbolic links, so a link to a program passes; a directory is refused here, since
  // access(X_OK) would accept a searchable one.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace mwk::connectors
