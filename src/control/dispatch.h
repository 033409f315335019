#pragma once
// The control socket's reply function: one line of JSON in, one line of JSON out.
// Thread-safety: keeps no state; safe on any thread, concurrently.
#include <cstddef>
#include <string>
#include <string_view>

#include "control/control_context.h"
#include "control/control_messages.h"

namespace mwk::control {

// The reply to one whole control request: compact JSON and one line feed, or the fixed
// fallback {"ok":false} and a line feed when the reply cannot be written. Never fails.
std::string controlReply(const ControlContext& context, std::string_view request) noexcept;
// Runs one read request through the command table.
ControlResponse dispatch(const ControlContext& context, const ControlRequest& request);

// True once `buffer` holds a line feed; its first `scanned` bytes are known to hold none.
bool controlRequestComplete(std::string_view buffer, std::size_t scanned);

}  // namespace mwk::control
