#pragma once
// The commands that create, show, list and remove connections. Each returns a complete reply;
// failures are inside it. Safe on any thread, concurrently; remove holds the connection's lock
// across its delete, so that no change in flight stores the connection again.
#include <string_view>

#include "control/control_context.h"
#include "control/control_messages.h"

namespace mwk::control {

ControlResponse addEntry(const ControlContext& context, const ControlRequest& request);
ControlResponse showEntry(const ControlContext& context, const ControlRequest& request);
ControlResponse listEntries(const ControlContext& context);
ControlResponse removeEntry(const ControlContext& context, const ControlRequest& request);

// True when a real credential holds CR, LF or NUL, which the guard cannot send in a header.
bool breaksHeader(std::string_view real);

}  // namespace mwk::control
