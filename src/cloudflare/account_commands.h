#pragma once
// The Cloudflare account commands of the control socket. Each returns a complete reply;
// failures are inside it. Safe on any thread, concurrently; each may block up to 35 seconds
// per Cloudflare call. Without `context.https` every Cloudflare call fails ("could not reach
// Cloudflare: no HTTPS transport") and nothing leaves the process.
#include <optional>

#include "cloudflare/cloudflare_client.h"
#include "control/control_context.h"
#include "control/control_messages.h"

namespace mwk::cloudflare {

control::ControlResponse connectCloudflare(const control::ControlContext& context,
                                           const control::ControlRequest& request);
control::ControlResponse disconnectCloudflare(const control::ControlContext& context);
control::ControlResponse verifyCloudflare(const control::ControlContext& context);
control::ControlResponse listZones(const control::ControlContext& context);
control::ControlResponse checkName(const control::ControlContext& context,
                                   const control::ControlRequest& request);
// The context's transport (one that always fails when the context has none).
platform::HttpsTransport& transportOf(const control::ControlContext& context);
// A client made from the stored token over the context's transport; absent without a token.
std::optional<CloudflareClient> storedClient(const control::ControlContext& context);

// ok true with label "connected" when a token is stored, else "not connected".
control::ControlResponse cloudflareStatus(const control::ControlContext& context);

}  // namespace mwk::cloudflare
