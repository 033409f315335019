#pragma once
// The commands that change a stored connection, through withEntry: load, change, save as one
// step under the connection's lock. Each returns a complete reply. Safe on any thread.
#include <functional>
#include <optional>
#include <string>

#include "control/control_context.h"
#include "control/control_messages.h"
#include "store/entry.h"

namespace mwk::control {

// Changes the loaded entry in place; a refusal text refuses it and nothing is stored.
using EntryChange = std::function<std::optional<std::string>(store::Entry&)>;

ControlResponse withEntry(const ControlContext& context, const ControlRequest& request,
                          const EntryChange& change);
ControlResponse setPaused(const ControlContext& context, const ControlRequest& request,
                          bool paused);
ControlResponse editEntry(const ControlContext& context, const ControlRequest& request);
ControlResponse rotateEntry(const ControlContext& context, const ControlRequest& request);

}  // namespace mwk::control
