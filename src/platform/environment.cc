/*
 * Copies what getenv finds into a string, so the result outlives later environment changes.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace mwk::platform {

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace mwk::platform
