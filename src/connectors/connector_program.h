#pragma once
// Finding the cloudflared program.
// Thread-safety: stateless apart from the environment it reads; safe on any thread.
#include <functional>
#include <optional>
#include <string>

namespace mwk::connectors {

class ConnectorProgram {
 public:
  // `environment` looks up a variable (nullopt when unset); `isExecutable` tests a path.
  ConnectorProgram(std::function<std::optional<std::string>(const std::string&)> environment,
                   std::function<bool(const std::string&)> isExecutable);
  // The first executable candidate: MWK_CLOUDFLARED (when set), /opt/homebrew/bin/cloudflared,
  // /usr/local/bin/cloudflared, /usr/bin/cloudflared; absent when none is.
  std::optional<std::string> cloudflaredPath() const;

 private:
  std::function<std::optional<std::string>(const std::string&)> environment_;
  std::function<bool(const std::string&)> isExecutable_;
};

// The process environment and an access(X_OK) test of a regular file, for the service.
std::optional<std::string> processEnvironment(const std::string& name);
bool isExecutableFile(const std::string& path);

}  // namespace mwk::connectors
