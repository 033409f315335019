#pragma once
// Where mwkctl finds the control socket: --socket, else $MWK_CONTROL_SOCKET when not empty,
// else ${XDG_STATE_HOME:-$HOME/.local/state}/moonwicket/control.sock (a relative
// XDG_STATE_HOME is ignored). Pure function over an environment lookup; safe on any thread.
#include <optional>
#include <string>

#include "platform/environment.h"

namespace mwk::cli {

// Absent only when no flag, no MWK_CONTROL_SOCKET, no absolute XDG_STATE_HOME and no HOME.
std::optional<std::string> controlSocketPath(const std::optional<std::string>& flag,
                                             const platform::EnvironmentLookup& environment);

}  // namespace mwk::cli
