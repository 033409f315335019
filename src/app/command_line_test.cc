/*
 * Pins down how the service reads its arguments, by running tables of inputs and expected results
 * against three parsing functions. One table covers the serve line, one the words that print help
 * or the version, and one the owner number taken alone. The loops name their row in a scoped
 * trace, so a failure shows which arguments caused it.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "core/version.h"

namespace mwk::app {
namespace {

// The rows fix a lenient lookup: a flag's value is the word after its first occurrence, whatever
// that word looks like. So `--guard a --guard b` gives a, and `--guard --control c` gives the
// guard path `--control` while the control path is still c. A stray word such as `extra` is passed
// over, but the first word must be exactly `serve`.
TEST(CommandLineTest, ParsesOrRefusesTheServeLine) {
  struct Case {
    std::vector<std::string> arguments;
    bool ok;
    std::string guard, control;
    std::optional<std::uint32_t> owner;
    // Defaulted, like the next field, so that rows without these flags can end at the owner.
    std::optional<std::string> guardGroup = {};
    std::optional<std::string> metricsListen = {};
  };
  const Case kCases[] = {
      {{}, false, "", "", {}},
      {{"run", "--guard", "a", "--control", "b"}, false, "", "", {}},
      {{"serve", "--guard", "a"}, false, "", "", {}},
      {{"serve", "--guard", "a", "--control"}, false, "", "", {}},
      {{"serve", "--guard=a", "--control=b"}, false, "", "", {}},
      {{"Serve", "--guard", "a", "--control", "b"}, false, "", "", {}},
      {{"serve", "--guard", "a", "--control", "b"}, true, "a", "b", {}},
      {{"serve", "--control", "b", "--guard", "a", "extra"}, true, "a", "b", {}},
      {{"serve", "--guard", "a", "--guard", "b", "--control", "c"}, true, "a", "c", {}},
      {{"serve", "--guard", "--control", "c"}, true, "--control", "c", {}},
      {{"serve", "--guard", "", "--control", ""}, true, "", "", {}},
      {{"serve", "--guard", "a", "--control", "b", "--control-owner", "501"}, true, "a", "b", 501},
      {{"serve", "--guard", "a", "--control", "b", "--control-owner"}, true, "a", "b", {}},
      {{"serve", "--guard", "a", "--control", "b", "--guard-group", "www"},
       true,
       "a",
       "b",
       {},
       "www"},
      {{"serve", "--guard-group", "33", "--guard", "a", "--control", "b"},
       true,
       "a",
       "b",
       {},
       "33"},
      // Unlike --control-owner, a guard group that is asked for must be given.
      {{"serve", "--guard", "a", "--control", "b", "--guard-group"}, false, "", "", {}},
      // The address is read later, with its own failure texts; only a missing one is usage.
      {{"serve", "--guard", "a", "--control", "b", "--metrics-listen", "0.0.0.0:1"},
       true,
       "a",
       "b",
       {},
       {},
       "0.0.0.0:1"},
      {{"serve", "--guard", "a", "--control", "b", "--metrics-listen"}, false, "", "", {}},
  };
  for (const Case& c : kCases) {
    std::string joined;
    for (const auto& a : c.arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto line = parseCommandLine(c.arguments);
    ASSERT_EQ(line.has_value(), c.ok);
    // A refused line has no fields to compare; the empty paths in those rows are never looked at.
    if (!line) continue;
    EXPECT_EQ(line->guardPath, c.guard);
    EXPECT_EQ(line->controlPath, c.control);
    EXPECT_EQ(line->owner, c.owner);
    EXPECT_EQ(line->guardGroup, c.guardGroup);
    EXPECT_EQ(line->metricsListen, c.metricsListen);
  }
}

TEST(CommandLineTest, HelpAndVersionOnlyWhenAloneOnTheLine) {
  const std::string version = std::string("mwk-service ") + core::kVersion + "\n";
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> printed;
  };
  const Case kCases[] = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"--version"}, version},
      // Anything else stays the serve line's: a usage failure or a service.
      {{}, {}},
      {{"--help", "serve"}, {}},
      {{"serve", "--help"}, {}},
      {{"serve", "--guard", "a", "--control", "b", "--version"}, {}},
      {{"--version", "--help"}, {}},
      {{"--HELP"}, {}},
      {{"-help"}, {}},
      {{"--version=1"}, {}},
      {{"help"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(informationAsked(c.arguments), c.printed);
  }
  // The help begins with the very line a usage failure prints.
  EXPECT_EQ(std::string(kHelp).substr(0, std::string(kUsage).size() + 1),
            std::string(kUsage) + "\n");
  // `--help` is not a serve line, so main has to ask informationAsked first, or it would end with
  // the usage failure.
  EXPECT_FALSE(parseCommandLine({"--help"}));
}

// The whole text must be the number. A sign is accepted where the value still fits, so +501 is 501
// and -0 is 0, but blanks, a hex prefix or trailing letters are refused. 4294967295 is the largest
// value; 4294967296 must come back absent and not wrap to 0.
TEST(CommandLineTest, OwnerIsAnUnsigned32BitDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> owner;
    std::optional<std::string> guardGroup = {};
  };
  const Case kCases[] = {
      {"501", 501}, {"+501", 501}, {"0", 0},   {"-0", 0},          {"4294967295", 4294967295u},
      {"abc", {}},  {"-5", {}},    {"", {}},   {"4294967296", {}}, {"99999999999999999999", {}},
      {" 501", {}}, {"501 ", {}},  {"5x", {}}, {"+", {}},          {"0x10", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseOwner(c.text), c.owner);
  }
}

}  // namespace
}  // namespace mwk::app
