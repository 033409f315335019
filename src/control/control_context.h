#pragma once
// ControlContext: what the control commands work with. Everything it names must outlive every
// command; each member is safe for concurrent use.
#include <functional>
#include <string>

#include "activity/activity_log.h"
#include "cloudflare/cloudflare_client.h"
#include "cloudflare/tunnel_runner.h"
#include "control/entry_locks.h"
#include "metrics/figures.h"
#include "platform/clock.h"
#include "platform/https_transport.h"
#include "platform/random_source.h"
#include "store/store.h"

namespace mwk::control {

struct ControlContext {
  const store::Store& store;
  activity::ActivityLog& activity;
  platform::RandomSource& random;
  const platform::Clock& clock;
  std::function<void(const std::string&)> note;  // One diagnostic line.
  EntryLocks& locks;                             // Serialises changes to one connection.
  platform::HttpsTransport& https;               // Reaches the Cloudflare API.
  cloudflare::TunnelRunner& tunnels;             // Runs the tunnels' connectors.
  std::string cloudflareApi = cloudflare::kCloudflareApiBase;  // The API's base URL.
  const metrics::Metrics* metrics = nullptr;  // Counts every command; answers `metrics`.
};

}  // namespace mwk::control
