#pragma once
// The Cloudflare account commands of the control socket. Each returns a complete reply;
// failures are inside it. Safe on any thread, concurrently; each may block up to 35 seconds
// per Cloudflare call, over `context.https`.
#include "control/control_context.h"
#include "control/control_messages.h"

namespace mwk::control {

ControlResponse connectCloudflare(const ControlContext& context, const ControlRequest& request);
ControlResponse disconnectCloudflare(const ControlContext& context);
ControlResponse verifyCloudflare(const ControlContext& context);
ControlResponse listZones(const ControlContext& context);
ControlResponse checkName(const ControlContext& context, const ControlRequest& request);

// ok true with label "connected" when a token is stored, else "not connected".
ControlResponse cloudflareStatus(const ControlContext& context);

}  // namespace mwk::control
