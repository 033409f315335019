#include "cli/socket_path.h"

#include <string_view>

namespace mwk::cli {

std::optional<std::string> controlSocketPath(const std::optional<std::string>& flag,
                                             const EnvironmentLookup& environment) {
  if (flag) return flag;
  auto nonEmpty = [&](const char* name) -> std::optional<std::string> {
    const char* value = environment(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  if (auto path = nonEmpty("MWK_CONTROL_SOCKET")) return path;
  constexpr std::string_view kTail = "/moonwicket/control.sock";
  if (auto state = nonEmpty("XDG_STATE_HOME"); state && state->front() == '/') {
    return *state + std::string(kTail);
  }
  if (auto home = nonEmpty("HOME")) return *home + "/.local/state" + std::string(kTail);
  return std::nullopt;
}

}  // namespace mwk::cli
