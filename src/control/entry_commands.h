#pragma once
// The commands that create, show, list and remove connections. Each returns a complete reply;
// failures are inside it. Safe on any thread, concurrently; remove holds the connection's lock
// across its delete, so that no change in flight stores the connection again.
#include "control/control_context.h"
#include "control/control_messages.h"
#include "store/entry.h"

namespace mwk::control {

ControlResponse addEntry(const ControlContext& context, const ControlRequest& request);
ControlResponse showEntry(const ControlContext& context, const ControlRequest& request);
ControlResponse listEntries(const ControlContext& context);
ControlResponse removeEntry(const ControlContext& context, const ControlRequest& request);

// The reply that shows one connection: ok, its key id, stand-in key, label and destination.
ControlResponse connectionReply(std::string id, store::Entry entry);

}  // namespace mwk::control
