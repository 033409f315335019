/*
 * Splits paths at the last slash, by text alone.
 */
#include "core/paths.h"

#include <utility>

namespace mwk::core {

std::string directoryPart(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // Without this case "/b" would give "", which orWorkingDirectory turns into "." instead of the
  // root.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string orWorkingDirectory(std::string directory) {
  return directory.empty() ? std::string(".") : std::move(directory);
}

std::string containingDirectory(std::string_view path) {
  return orWorkingDirectory(directoryPart(path));
}

}  // namespace mwk::core
