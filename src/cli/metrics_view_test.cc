/*
 * Checks the metrics text in two ways: a full reply must give the whole output character for
 * character, and replies with missing or mistyped members must still give the heading and leave
 * out the optional tables. Both parse JSON text, as a real reply would be.
 */
#include "cli/metrics_view.h"

#include <gtest/gtest.h>

namespace mwk::cli {
namespace {

// Fixed, so that ages don't depend on the clock: the exit at 1699999700 is 300 s earlier, "5 min
// ago".
constexpr double kNow = 1'700'000'000;

// The buckets are cumulative, 2, 9 and 10 of 10 answers, so half fall within 0.5 ms and 99% need
// the 1 ms bucket. The mean is 0.004 s over 10 answers, 0.4 ms.
TEST(MetricsViewTest, ShowsEachSectionAsATable) {
  const auto metrics = nlohmann::ordered_json::parse(R"({
    "version": "0.1.0", "uptimeSeconds": 7380, "storePath": "/var/lib/mwk/store.db",
    "connections": 1, "tunnels": 2,
    "store": {"readFailures": 0, "saveFailures": 3},
    "activity": {"writeFailures": 0, "droppedLines": 0},
    "guard": {"answers": [{"status": 200, "outcome": "passed", "count": 8},
                          {"status": 401, "outcome": "wrong-key", "count": 2}],
              "answerSeconds": {"count": 10, "sum": 0.004,
                                "buckets": [{"le": 0.0001, "count": 2}, {"le": 0.0005, "count": 9},
                                            {"le": 0.001, "count": 10}]}},
    "control": {"commands": [{"name": "list", "result": "ok", "count": 4}]},
    "connectors": [{"tunnel": "t-1", "running": false, "launches": 3, "restarts": 2,
                    "lastExit": {"signal": 9, "at": 1699999700}},
                   {"tunnel": "t-2", "running": true, "launches": 1, "restarts": 0}]
  })");
  EXPECT_EQ(renderMetrics(metrics, kNow, false),
            "mwk-service 0.1.0, up 2 h 3 min\n"
            "Store /var/lib/mwk/store.db: 1 connection, 2 tunnels\n"
            "\n"
            "FAILED                    COUNT\n"
            "store reads               0\n"
            "store saves               3\n"
            "activity writes           0\n"
            "diagnostic lines dropped  0\n"
            "\n"
            "STATUS  OUTCOME    ANSWERS\n"
            "200     passed     8\n"
            "401     wrong-key  2\n"
            "Answer time: mean 0.4 ms; half within 0.5 ms, 99% within 1 ms\n"
            "\n"
            "COMMAND  RESULT  COUNT\n"
            "list     ok      4\n"
            "\n"
            "TUNNEL  RUNNING  LAUNCHES  RESTARTS  LAST EXIT\n"
            "t-1     no       3         2         signal 9, 5 min ago\n"
            "t-2     yes      1         0         -\n");
}

TEST(MetricsViewTest, MissingOrStrangeMembersReadAsNothing) {
  // The second reply gives most members a wrong type: a numeric version reads as empty and -1
  // connections as 0, while an object in place of the answers counts as an empty list.
  const char* kReplies[] = {
      "{}",
      R"({"version": 7, "connections": -1, "store": [], "guard": {"answers": {}},
          "connectors": "none", "control": {"commands": [1, "x"]}})",
  };
  for (const char* reply : kReplies) {
    SCOPED_TRACE(reply);
    const std::string shown = renderMetrics(nlohmann::ordered_json::parse(reply), kNow, false);
    // An empty version and store path leave their places blank, which accounts for the odd spaces
    // before the comma and the colon.
    EXPECT_TRUE(shown.starts_with("mwk-service , up 0 seconds\nStore : 0 connections, 0 tunnels\n"))
        << shown;
    EXPECT_NE(shown.find("No guard answers yet.\n"), std::string::npos);
    EXPECT_EQ(shown.find("TUNNEL"), std::string::npos);
    // The commands are a real array here, but 1 and "x" are skipped as rows, so not even the
    // header is printed.
    EXPECT_EQ(shown.find("COMMAND"), std::string::npos);
  }
}

}  // namespace
}  // namespace mwk::cli
