/*
 * Tests the program search with a made-up environment and a set of paths that count as executable,
 * so the result does not depend on what the machine has installed. isExecutableFile is tested on
 * real files in a temporary directory.
 */
#include "connectors/connector_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "testing/temp_dir.h"

namespace mwk::connectors {
namespace {

using testing::TempDir;

TEST(ConnectorProgramTest, CloudflaredPathTakesTheFirstExecutableCandidate) {
  const std::string kChosen = "/home/me/cloudflared";
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::set<std::string> executable;
    std::optional<std::string> expected;
  };
  // The row with the empty variable lists "" as executable on purpose: only the search's own check
  // for emptiness can rule it out, and without that check the result would be "" instead of
  // /usr/bin/cloudflared.
  const Case kCases[] = {
      {"variable wins over every fixed place",
       kChosen,
       {kChosen, "/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared",
        "/usr/bin/cloudflared"},
       kChosen},
      {"variable names a missing or non-executable file",
       kChosen,
       {"/usr/local/bin/cloudflared", "/usr/bin/cloudflared"},
       "/usr/local/bin/cloudflared"},
      {"empty variable never qualifies", "", {"", "/usr/bin/cloudflared"}, "/usr/bin/cloudflared"},
      {"variable unset, homebrew first",
       std::nullopt,
       {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared"},
       "/opt/homebrew/bin/cloudflared"},
      {"only /usr/local/bin",
       std::nullopt,
       {"/usr/local/bin/cloudflared"},
       "/usr/local/bin/cloudflared"},
      {"only /usr/bin", std::nullopt, {"/usr/bin/cloudflared"}, "/usr/bin/cloudflared"},
      {"nothing executable", kChosen, {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    ConnectorProgram program(
        [&](const std::string& name) {
          // This lookup gives the same answer for every name, so the result alone would not reveal
          // a wrong variable name; the recorded names do.
          asked.push_back(name);
          return c.variable;
        },
        [&](const std::string& path) { return c.executable.contains(path); });
    EXPECT_EQ(program.cloudflaredPath(), c.expected);
    EXPECT_EQ(asked, std::vector<std::string>{"MWK_CLOUDFLARED"});
  }
}

TEST(ConnectorProgramTest, IsExecutableFileOnlyForExecutableRegularFiles) {
  TempDir dir;
  testing::writeFile(dir.file("tool"), "#!/bin/sh\n");
  ::chmod(dir.file("tool").c_str(), 0700);
  testing::writeFile(dir.file("text"), "plain\n");
  ::chmod(dir.file("text").c_str(), 0600);
  ::symlink(dir.file("tool").c_str(), dir.file("link").c_str());
  struct Case {
    std::string path;
    bool expected;
  };
  // The link gets the answer of the file it points to. The directory fails for not being a regular
  // file, and the missing and empty paths because stat fails.
  const Case kCases[] = {{dir.file("tool"), true},  {dir.file("link"), true},
                         {dir.file("text"), false}, {dir.file("missing"), false},
                         {dir.path(), false},       {"", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isExecutableFile(c.path), c.expected);
  }
}

}  // namespace
}  // namespace mwk::connectors
