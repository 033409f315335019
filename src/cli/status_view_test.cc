/*
 * Tests assessStatus from one healthy set of inputs that the cases then alter. The first test
 * compares the whole screen, the second checks the number of problems and the end of the text for
 * each change, and the third covers an empty tunnel list and the coloured verdict. healthy()
 * returns a fresh value each time, so no change leaks from one case into the next.
 */
#include "cli/status_view.h"

#include <gtest/gtest.h>

#include <string>

namespace mwk::cli {
namespace {

using Json = nlohmann::ordered_json;

// The figures reach different wordings: one paused connection out of two gives "2 connections (1
// paused)", while the single tunnel takes the singular. The two stats add up, 40 + 3 passed and 2
// + 1 turned away, to the 43 and 3 on the screen.
StatusInputs healthy() {
  StatusInputs inputs;
  inputs.socketPath = "/run/user/1000/control.sock";
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds, and the expected "1 h 2 min" shows the
  // seconds being dropped. The connections and tunnels numbers in this object do not reach the
  // screen, which counts the vectors set below.
  inputs.metrics = Json::parse(R"({"version":"1.2.3","uptimeSeconds":3723,
      "storePath":"/var/lib/mwk/keychain.db","connections":2,"tunnels":1,
      "store":{"readFailures":0,"saveFailures":0},
      "activity":{"writeFailures":0,"droppedLines":0}})");
  control::ControlItem notes{"aaaa1111", "notes", "http://127.0.0.1:8080", false};
  control::ControlItem wiki{"bbbb2222", "wiki", "http://127.0.0.1:8081", true};
  inputs.connections = {notes, wiki};
  control::ControlItem tunnel{"t1", "wiki.example.com", "http://127.0.0.1:8081", std::nullopt};
  tunnel.connector = cloudflare::ConnectorHealth{"t1", "running", 4242, 0, 1, 1};
  inputs.tunnels = {tunnel};
  inputs.cloudflare = "connected";
  inputs.stats = {{"aaaa1111", 40, 2, std::nullopt}, {"bbbb2222", 3, 1, std::nullopt}};
  return inputs;
}

TEST(StatusViewTest, AHealthyServiceFitsOnAFewLines) {
  const StatusReport report = assessStatus(healthy(), /*color=*/false);
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.text,
            "mwk-service 1.2.3, up 1 h 2 min, at /run/user/1000/control.sock\n"
            "Store       /var/lib/mwk/keychain.db\n"
            "            2 connections (1 paused), 1 tunnel\n"
            "Cloudflare  connected\n"
            "Today       43 passed, 3 turned away\n"
            "\n"
            "Tunnels\n"
            "HOSTNAME          CONNECTOR  RESTARTS\n"
            "wiki.example.com  running    1\n"
            "\n"
            "All is well.\n");
}

TEST(StatusViewTest, EachProblemIsOneLineInPlainWords) {
  struct Case {
    const char* name;
    std::function<void(StatusInputs&)> change;
    std::string line;  // Empty: nothing is wrong.
  };
  // Returns a reference into the inputs, so the cases edit the tunnel in place. It relies on
  // healthy() giving the first tunnel a connector.
  auto connector = [](StatusInputs& inputs) -> cloudflare::ConnectorHealth& {
    return *inputs.tunnels[0].connector;
  };
  const Case kCases[] = {
      {"failed saves", [](StatusInputs& i) { i.metrics["store"]["saveFailures"] = 2; },
       "- 2 saves to the store failed since the service started\n"},
      {"a failed read", [](StatusInputs& i) { i.metrics["store"]["readFailures"] = 1; },
       "- 1 read of the store failed since the service started\n"},
      {"lost events", [](StatusInputs& i) { i.metrics["activity"]["writeFailures"] = 3; },
       "- 3 events could not be written to the activity log since the service started\n"},
      {"a dropped line", [](StatusInputs& i) { i.metrics["activity"]["droppedLines"] = 1; },
       "- 1 diagnostic line was dropped (standard error did not take them) since the service "
       "started\n"},
      {"a flapping connector",
       [&](StatusInputs& i) {
         // The flag decides here, not the state: the "one restart" case sets the same state
         // without the flag and expects no problem.
         connector(i).state = "waiting-to-restart";
         connector(i).flapping = true;
       },
       "- the connector of wiki.example.com is flapping: it restarted more than 3 times in the "
       "last 10 minutes\n"},
      {"no connector program", [&](StatusInputs& i) { connector(i).state = "no-program"; },
       "- the connector of wiki.example.com cannot run: its program is missing (see the "
       "README's Cloudflare steps)\n"},
      {"a stopped connector", [&](StatusInputs& i) { connector(i).state = "stopped"; },
       "- the connector of wiki.example.com is stopped\n"},
      {"a refused command", [](StatusInputs& i) { i.refusals = {"list: could not read"}; },
       "- the service refused list: could not read\n"},
      // Waiting out one restart is what a connector does after a crash: not yet wrong.
      {"one restart", [&](StatusInputs& i) { connector(i).state = "waiting-to-restart"; }, ""},
      {"Cloudflare not connected", [](StatusInputs& i) { i.cloudflare = "not connected"; }, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StatusInputs inputs = healthy();
    c.change(inputs);
    const StatusReport report = assessStatus(inputs, /*color=*/false);
    EXPECT_EQ(report.problems.size(), c.line.empty() ? 0u : 1u);
    // The expected tail includes the verdict's heading, so a case passes only when its line is the
    // sole one below it; an unrelated problem listed first would break the match.
    const std::string tail =
        c.line.empty() ? "\nAll is well.\n" : "\nSomething is wrong:\n" + c.line;
    EXPECT_TRUE(report.text.ends_with(tail)) << report.text;
  }
}

TEST(StatusViewTest, NoTunnelsNoTableAndTheVerdictInColourOnATerminal) {
  StatusInputs inputs = healthy();
  // Without tunnels both the heading and the table go, which leaves a single blank line between
  // the "Today" line and the verdict.
  inputs.tunnels.clear();
  EXPECT_TRUE(
      assessStatus(inputs, true)
          .text.ends_with("Today       43 passed, 3 turned away\n\n\033[32mAll is well.\033[0m\n"));
  // The tunnels are still cleared here. The colour codes, 31 for red and 32 for green, wrap the
  // verdict's heading alone, not the problem lines under it.
  inputs.metrics["store"]["saveFailures"] = 1;
  EXPECT_TRUE(assessStatus(inputs, true)
                  .text.ends_with("\n\033[31mSomething is wrong:\033[0m\n- 1 save to the store "
                                  "failed since the service "
                                  "started\n"));
}

}  // namespace
}  // namespace mwk::cli
