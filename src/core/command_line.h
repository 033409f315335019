#pragma once
// The command line of `mwk-service serve --guard PATH --control PATH [--control-owner UID]`.
// Pure functions; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::core {

inline constexpr char kUsage[] =
    "usage: mwk-service serve --guard PATH --control PATH [--control-owner UID]";

// The element after the first one equal to `name`; absent when `name` is missing or last.
std::optional<std::string> option(std::string_view name, const std::vector<std::string>& arguments);

// An unsigned 32-bit decimal: ASCII digits with an optional leading sign ("+501"; "-" only
// before a zero value). Absent for anything else.
std::optional<std::uint32_t> parseOwner(std::string_view text);

struct CommandLine {
  std::string guardPath;
  std::string controlPath;
  std::optional<std::uint32_t> owner;
};

// Absent on a usage failure. `arguments` excludes the program path.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments);

// The path with its last component removed: "/a/b" gives "/a", "/b" gives "/", "b" gives "".
std::string directoryPart(std::string_view path);

}  // namespace mwk::core
