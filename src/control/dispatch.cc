#include "control/dispatch.h"

namespace mwk::control {

std::string controlReply(std::string_view) noexcept {
  // No command is served yet: every request is answered as one outside the command table.
  return "{\"ok\":false,\"error\":\"unknown command\"}\n";
}

bool controlRequestComplete(std::string_view buffer, std::size_t scanned) {
  return buffer.find('\n', scanned) != std::string_view::npos;
}

}  // namespace mwk::control
