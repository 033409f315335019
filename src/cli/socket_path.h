#pragma once
// Where mwkctl finds the control socket: --socket, else $MWK_CONTROL_SOCKET when not empty,
// else ${XDG_STATE_HOME:-$HOME/.local/state}/moonwicket/control.sock (a relative
// XDG_STATE_HOME is ignored). Pure function over an environment lookup; safe on any thread.
#include <functional>
#include <optional>
#include <string>

namespace mwk::cli {

// Returns the value of an environment variable, or nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// Absent only when no flag, no MWK_CONTROL_SOCKET, no absolute XDG_STATE_HOME and no HOME.
std::optional<std::string> controlSocketPath(const std::optional<std::string>& flag,
                                             const EnvironmentLookup& environment);

}  // namespace mwk::cli
