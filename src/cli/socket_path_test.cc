/*
 * Pins the order in which controlSocketPath chooses a path: the flag, then MWK_CONTROL_SOCKET,
 * then a path under XDG_STATE_HOME, then one under HOME, then nothing. A single table drives it,
 * and each row carries its own environment as a map that a lambda reads, so no row has to alter
 * the process's environment.
 */
#include "cli/socket_path.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mwk::cli {
namespace {

TEST(SocketPathTest, FlagThenEnvironmentThenStateDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    std::map<std::string, std::string> environment;
    std::optional<std::string> path;
  };
  // Sets all three variables, so a row that uses it shows which source wins, not merely which one
  // is present.
  const std::map<std::string, std::string> kAll = {
      {"MWK_CONTROL_SOCKET", "/env/c.sock"}, {"XDG_STATE_HOME", "/state"}, {"HOME", "/home/u"}};
  const Case kCases[] = {
      {"flag wins", "/flag.sock", kAll, "/flag.sock"},
      {"flag may be relative", "rel.sock", {}, "rel.sock"},
      {"environment next", std::nullopt, kAll, "/env/c.sock"},
      {"empty environment value is unset",
       std::nullopt,
       {{"MWK_CONTROL_SOCKET", ""}, {"XDG_STATE_HOME", "/state"}},
       "/state/moonwicket/control.sock"},
      {"XDG_STATE_HOME",
       std::nullopt,
       {{"XDG_STATE_HOME", "/state"}, {"HOME", "/home/u"}},
       "/state/moonwicket/control.sock"},
      {"relative XDG_STATE_HOME is ignored",
       std::nullopt,
       {{"XDG_STATE_HOME", "state"}, {"HOME", "/home/u"}},
       "/home/u/.local/state/moonwicket/control.sock"},
      {"empty XDG_STATE_HOME is ignored",
       std::nullopt,
       {{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/state/moonwicket/control.sock"},
      {"HOME only",
       std::nullopt,
       {{"HOME", "/home/u"}},
       "/home/u/.local/state/moonwicket/control.sock"},
      {"nothing at all", std::nullopt, {}, std::nullopt},
      {"only a relative XDG_STATE_HOME", std::nullopt, {{"XDG_STATE_HOME", "s"}}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Keeps absent and empty apart: a missing name gives nullopt, but "" comes back as an empty
    // string. The rows with empty values therefore test how controlSocketPath treats them.
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(controlSocketPath(c.flag, lookup), c.path);
  }
}

}  // namespace
}  // namespace mwk::cli
