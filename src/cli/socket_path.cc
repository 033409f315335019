/*
 * Picks the control socket's path, the first source that fits winning; an empty variable counts as
 * unset.
 */
#include "cli/socket_path.h"

#include <string_view>

namespace mwk::cli {

std::optional<std::string> controlSocketPath(const std::optional<std::string>& flag,
                                             const platform::EnvironmentLookup& environment) {
  if (flag) return flag;
  auto nonEmpty = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> value = environment(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  if (auto path = nonEmpty("MWK_CONTROL_SOCKET")) return path;
  constexpr std::string_view kTail = "/moonwicket/control.sock";
  // nonEmpty rules out an empty value, so front() is defined. A relative path falls through to
  // HOME, where /home/u gives /home/u/.local/state/moonwicket/control.sock.
  if (auto state = nonEmpty("XDG_STATE_HOME"); state && state->front() == '/') {
    return *state + std::string(kTail);
  }
  if (auto home = nonEmpty("HOME")) return *home + "/.local/state" + std::string(kTail);
  return std::nullopt;
}

}  // namespace mwk::cli
