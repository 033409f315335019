#pragma once
// The tunnel commands of the control socket: create (provision, store, start the connector),
// list, delete (stop the connector, DNS record, tunnel, stored item). Each returns a complete
// reply. Safe on any thread, concurrently; each may block up to 35 seconds per Cloudflare call.
#include "control/control_context.h"
#include "control/control_messages.h"

namespace mwk::cloudflare {

control::ControlResponse createTunnel(const control::ControlContext& context,
                                      const control::ControlRequest& request);
control::ControlResponse listTunnels(const control::ControlContext& context);
control::ControlResponse deleteTunnel(const control::ControlContext& context,
                                      const control::ControlRequest& request);

}  // namespace mwk::cloudflare
