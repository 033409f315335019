/*
 * Checks that written connectors read back equal, and that a line which is not a whole connector
 * is dropped without losing the line after it.
 */
#include "connectors/launch_record.h"

#include <gtest/gtest.h>

namespace mwk::connectors {
namespace {

TEST(LaunchRecordTest, WrittenConnectorsReadBack) {
  const std::vector<LaunchedConnector> kLaunched = {
      {4242, {987654321, "/usr/bin/cloudflared"}},
      {17, {5, "/opt/with space/cloudflared"}},
  };
  EXPECT_EQ(decodeLaunchRecord(encodeLaunchRecord(kLaunched)), kLaunched);
  EXPECT_EQ(encodeLaunchRecord({}), "");
}

TEST(LaunchRecordTest, LinesThatAreNotAConnectorAreSkipped) {
  const std::string kGood = R"({"pid":7,"startTime":99,"program":"/bin/c"})";
  struct Case {
    const char* name;
    std::string line;
  };
  // Cutting three characters off kGood takes away the c, the closing quote and the brace, which
  // leaves an open string, as a write stopped midway would.
  const Case kCases[] = {
      {"not JSON", "7 99 /bin/c"},
      {"cut short", kGood.substr(0, kGood.size() - 3)},
      {"no program", R"({"pid":7,"startTime":99})"},
      {"pid as text", R"({"pid":"7","startTime":99,"program":"/bin/c"})"},
      {"pid zero: every process of the group", R"({"pid":0,"startTime":99,"program":"/bin/c"})"},
      {"negative pid", R"({"pid":-1,"startTime":99,"program":"/bin/c"})"},
      {"pid too large", R"({"pid":4294967297,"startTime":99,"program":"/bin/c"})"},
      {"negative start time", R"({"pid":7,"startTime":-5,"program":"/bin/c"})"},
      {"a list", R"([7,99,"/bin/c"])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A good line and a blank one follow the bad line, so a reader that stopped at the first bad
    // line would fail here.
    EXPECT_EQ(decodeLaunchRecord(c.line + "\n" + kGood + "\n\n"),
              (std::vector<LaunchedConnector>{{7, {99, "/bin/c"}}}));
  }
}

}  // namespace
}  // namespace mwk::connectors
