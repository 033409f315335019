/*
 * Sorts a command line into text to print or settings for a service run. informationAsked accepts
 * only a lone argument and parseCommandLine only a line that starts with "serve", so no line
 * satisfies both. Both report a line they do not accept as an absent value and print nothing
 * themselves.
 */
#include "app/command_line.h"

#include <algorithm>

#include "core/version.h"

namespace mwk::app {

std::optional<std::string> option(std::string_view name,
                                  const std::vector<std::string>& arguments) {
  const auto it = std::find(arguments.begin(), arguments.end(), name);
  // The end test must come first, since std::next of the end iterator is undefined.
  if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
  return *std::next(it);
}

std::optional<std::uint32_t> parseOwner(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` never exceeds 42949672959 and cannot wrap, however long
    // the text.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // "-0" gives 0, while "-1" is refused and does not wrap to a large id.
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> informationAsked(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return std::nullopt;
  if (arguments[0] == "--help" || arguments[0] == "-h") return kHelp;
  if (arguments[0] == "--version") return std::string("mwk-service ") + core::kVersion + "\n";
  return std::nullopt;
}

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.front() != "serve") return std::nullopt;
  auto guard = option("--guard", arguments);
  auto control = option("--control", arguments);
  if (!guard || !control) return std::nullopt;
  CommandLine line{std::move(*guard), std::move(*control), std::nullopt, std::nullopt,
                   std::nullopt};
  if (const auto owner = option("--control-owner", arguments)) line.owner = parseOwner(*owner);
  // option() gives the same absent result for a missing name and a missing value; searching for
  // the name first tells them apart, so only the latter fails.
  if (std::find(arguments.begin(), arguments.end(), "--guard-group") != arguments.end()) {
    line.guardGroup = option("--guard-group", arguments);
    if (!line.guardGroup) return std::nullopt;
  }
  if (std::find(arguments.begin(), arguments.end(), "--metrics-listen") != arguments.end()) {
    line.metricsListen = option("--metrics-listen", arguments);
    if (!line.metricsListen) return std::nullopt;
  }
  return line;
}

}  // namespace mwk::app
