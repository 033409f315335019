/*
 * Reads the exposition text back with a small parser and checks its form and its values. The
 * fixture joins real Counters with fixed sources through Metrics, so a test changes the counters
 * or connectors, takes figures, renders them and parses the result. The parser depends on the
 * order of lines: a family's HELP and TYPE have to come before its samples, or it reports a
 * failure.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace mwk::metrics {
namespace {

using namespace std::chrono_literals;

// The text format read back: each family's HELP and TYPE, and every sample by its whole
// name with labels ("name{a=\"1\"}"); fails the test on a line of any other form or a
// sample whose family was not announced first.
struct Exposition {
  std::map<std::string, std::string> help;
  std::map<std::string, std::string> type;
  std::map<std::string, double> samples;
  // The map sorts by name, which would lose the order of the buckets, so the order is kept here as
  // well.
  std::vector<std::string> order;  // Sample names in the order they came.
};

// Finds the family a sample belongs to. A histogram's samples carry a suffix that its HELP and
// TYPE lines lack, so "x_bucket{...}" gives "x".
std::string familyOf(const std::string& sample, const std::map<std::string, std::string>& type) {
  const std::string name = sample.substr(0, sample.find('{'));
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string end(suffix);
    if (name.size() > end.size() && name.ends_with(end)) {
      const std::string base = name.substr(0, name.size() - end.size());
      // The suffix is dropped only for a family already announced as a histogram; a counter or
      // gauge whose own name ends in "_count" keeps its whole name.
      if (type.count(base) != 0 && type.at(base) == "histogram") return base;
    }
  }
  return name;
}

Exposition parse(const std::string& text) {
  Exposition parsed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      // Both prefixes are 7 characters long; what follows is the family name, a space and the
      // text.
      const std::string rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      EXPECT_NE(space, std::string::npos) << line;
      // The third character tells the two apart: H for HELP, T for TYPE.
      auto& into = line[2] == 'H' ? parsed.help : parsed.type;
      into[rest.substr(0, space)] = rest.substr(space + 1);
      continue;
    }
    // Searches from the end, since a label value may itself contain spaces. The value is then the
    // last word, which assumes samples without a timestamp.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    const std::string sample = line.substr(0, space);
    const std::string family = familyOf(sample, parsed.type);
    EXPECT_EQ(parsed.help.count(family), 1u) << "no HELP before " << line;
    EXPECT_EQ(parsed.type.count(family), 1u) << "no TYPE before " << line;
    parsed.samples[sample] = std::stod(line.substr(space + 1));
    parsed.order.push_back(sample);
  }
  return parsed;
}

class ExpositionTest : public ::testing::Test {
 protected:
  Figures figures() const { return metrics_.figures(); }

  Counters counters_;
  // One connector has exited with a code and one has never exited, to cover both the present and
  // the absent exit series.
  std::vector<ConnectorFigures> connectors_{
      {"tunnel-a", true, 3, 2, LastExit{1, std::nullopt, 1'700'000'000}},
      {"tunnel-b", false, 1, 0, std::nullopt}};
  // Has to stay below counters_ and connectors_, since members are built in order and this one
  // keeps a reference to the first. The connectors source reads connectors_ anew at each call, so
  // a test can change it between scrapes.
  Metrics metrics_{counters_,
                   {.version = "1.2.3",
                    .storePath = "/store.db",
                    .uptimeSeconds = [] { return 12.5; },
                    .stored =
                        [] {
                          return StoredCounts{5, 2};
                        },
                    .droppedLines = [] { return std::uint64_t{0}; },
                    .connectors = [this] { return connectors_; }}};
};

TEST_F(ExpositionTest, EveryFamilyIsNamedDocumentedAndTyped) {
  // Labelled families get series only from entries, so one of each is counted before the text is
  // taken.
  counters_.countAnswer(200, "passed");
  counters_.countCommand("list", true);
  counters_.observeAnswerTime(300us);
  const Exposition parsed = parse(exposition(figures()));
  ASSERT_FALSE(parsed.type.empty());
  for (const auto& [family, type] : parsed.type) {
    SCOPED_TRACE(family);
    EXPECT_TRUE(family.starts_with("mwk_"));
    EXPECT_FALSE(parsed.help.at(family).empty());
    EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << type;
    if (type == "counter") {
      EXPECT_TRUE(family.ends_with("_total"));
    }
  }
  EXPECT_EQ(parsed.samples.at("mwk_stored_connections"), 5);
  EXPECT_EQ(parsed.samples.at("mwk_uptime_seconds"), 12.5);
  EXPECT_EQ(parsed.samples.at("mwk_build_info{version=\"1.2.3\"}"), 1);
  // Labels come out sorted by name, so outcome stands before status although the code gives them
  // the other way round.
  EXPECT_EQ(parsed.samples.at("mwk_guard_answers_total{outcome=\"passed\",status=\"200\"}"), 1);
  EXPECT_EQ(parsed.samples.at("mwk_control_commands_total{command=\"list\",result=\"ok\"}"), 1);
  EXPECT_EQ(parsed.samples.at("mwk_connector_running{tunnel=\"tunnel-a\"}"), 1);
  EXPECT_EQ(parsed.samples.at("mwk_connector_restarts_total{tunnel=\"tunnel-a\"}"), 2);
  EXPECT_EQ(parsed.samples.at("mwk_connector_last_exit_code{tunnel=\"tunnel-a\"}"), 1);
  // tunnel-b never exited and tunnel-a ended by a code, so neither of these series may exist, not
  // even as 0.
  EXPECT_EQ(parsed.samples.count("mwk_connector_last_exit_code{tunnel=\"tunnel-b\"}"), 0u);
  EXPECT_EQ(parsed.samples.count("mwk_connector_last_exit_signal{tunnel=\"tunnel-a\"}"), 0u);
}

TEST_F(ExpositionTest, HistogramBucketsAreCumulativeAndEndAtTheCount) {
  const std::chrono::nanoseconds kTimes[] = {20us, 20us, 700us, 4ms, 40ms, 3s};
  for (const auto took : kTimes) counters_.observeAnswerTime(took);
  const Exposition parsed = parse(exposition(figures()));
  EXPECT_EQ(parsed.type.at("mwk_guard_answer_seconds"), "histogram");
  double previous = 0;
  std::size_t buckets = 0;
  // Goes through the samples in output order; sorted by name, the bounds would not rise and the
  // comparison would mean nothing.
  for (const std::string& sample : parsed.order) {
    if (!sample.starts_with("mwk_guard_answer_seconds_bucket")) continue;
    EXPECT_GE(parsed.samples.at(sample), previous) << sample;
    previous = parsed.samples.at(sample);
    ++buckets;
  }
  // The 13 finite bounds and +Inf.
  EXPECT_EQ(buckets, kAnswerSecondsBounds.size() + 1);
  EXPECT_EQ(parsed.samples.at("mwk_guard_answer_seconds_bucket{le=\"+Inf\"}"), std::size(kTimes));
  EXPECT_EQ(parsed.samples.at("mwk_guard_answer_seconds_count"), std::size(kTimes));
  // Just the two 20us answers are within 0.1ms.
  EXPECT_EQ(parsed.samples.at("mwk_guard_answer_seconds_bucket{le=\"0.0001\"}"), 2);
}

TEST_F(ExpositionTest, CountersOnlyGrowBetweenScrapes) {
  counters_.countAnswer(401, "no-key");
  counters_.countStoreSaveFailure();
  const Exposition first = parse(exposition(figures()));
  counters_.countAnswer(401, "no-key");
  counters_.countAnswer(200, "passed");
  counters_.countActivityWriteFailure();
  counters_.observeAnswerTime(1ms);
  connectors_[0].launches += 1;
  const Exposition second = parse(exposition(figures()));
  std::size_t grew = 0;
  // Goes by the first scrape's samples, so a series that is new in the second, such as the 200
  // answers, is allowed while one that vanishes is not.
  for (const auto& [sample, value] : first.samples) {
    const std::string family = familyOf(sample, first.type);
    // Gauges may fall. Histogram samples stay in the check, as their buckets, sum and count may
    // only grow too.
    if (first.type.at(family) == "gauge") continue;
    SCOPED_TRACE(sample);
    ASSERT_EQ(second.samples.count(sample), 1u) << "a counter went away";
    EXPECT_GE(second.samples.at(sample), value);
    grew += second.samples.at(sample) > value ? 1 : 0;
  }
  // Without this, the loop would also pass if the second scrape repeated the first.
  EXPECT_GT(grew, 0u);
  EXPECT_EQ(second.samples.at("mwk_guard_answers_total{outcome=\"no-key\",status=\"401\"}"), 2);
}

}  // namespace
}  // namespace mwk::metrics
