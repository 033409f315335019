#pragma once
// TunnelRunner: starts and stops the connector of one stored tunnel. The tunnel commands ask
// for it; the connector supervisor does it. Failures are the runner's own (noted, never
// returned). Thread-safety: called from the threads that run control commands, concurrently.
#include <string>
#include <vector>

#include "cloudflare/connector_health.h"
#include "cloudflare/tunnel_records.h"

namespace mwk::cloudflare {

class TunnelRunner {
 public:
  virtual ~TunnelRunner() = default;
  virtual void start(const TunnelRecord& record) = 0;  // Returns once the start was tried.
  virtual void stop(const std::string& tunnelId) = 0;  // No restart follows.
  // Each connector tried since the service started, ascending by tunnel id.
  virtual std::vector<ConnectorHealth> health() const = 0;
};

}  // namespace mwk::cloudflare
