#pragma once
// The tunnel commands of the control socket: create (provision, store, start the connector),
// list, delete (stop the connector, DNS record, tunnel, stored item). Each returns a complete
// reply. Safe on any thread, concurrently; each may block up to 35 seconds per Cloudflare call.
// The connectors are started and stopped through `context.tunnels`.
#include "control/control_context.h"
#include "control/control_messages.h"

namespace mwk::control {

ControlResponse addTunnel(const ControlContext& context, const ControlRequest& request);
// Each item carries its connector's health only when the request asks for `connectors`.
ControlResponse listTunnels(const ControlContext& context, const ControlRequest& request);
ControlResponse removeTunnel(const ControlContext& context, const ControlRequest& request);

}  // namespace mwk::control
