#pragma once
// Finding the cloudflared program.
// Thread-safety: stateless apart from the environment it reads; safe on any thread.
#include <functional>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace mwk::connectors {

class ConnectorProgram {
 public:
  // `environment` looks up a variable (nullopt when unset); `isExecutable` tests a path.
  ConnectorProgram(platform::EnvironmentLookup environment,
                   std::function<bool(const std::string&)> isExecutable);
  // The first executable candidate: MWK_CLOUDFLARED (when set), /opt/homebrew/bin/cloudflared,
  // /usr/local/bin/cloudflared, /usr/bin/cloudflared; absent when none is.
  std::optional<std::string> cloudflaredPath() const;

 private:
  platform::EnvironmentLookup environment_;
  std::function<bool(const std::string&)> isExecutable_;
};

// An access(X_OK) test of a regular file, for the service.
bool isExecutableFile(const std::string& path);

}  // namespace mwk::connectors
