#pragma once
// Figures: everything the service shows of itself at one moment, read from the counters and
// from sources that other parts of the service provide (store counts, connectors, dropped
// diagnostic lines); and its one JSON form, the `metrics` command's member "metrics".
// Thread-safety: Metrics::figures() may run on any thread, concurrently, as each source must
// allow. The counters and everything the sources use must outlive the Metrics.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "metrics/counters.h"

namespace mwk::metrics {

// How a connector ended last: by an exit code or by a signal, at `at` (seconds since 1970).
struct LastExit {
  std::optional<int> code;
  std::optional<int> signal;
  double at = 0;
  friend bool operator==(const LastExit&, const LastExit&) = default;
};

// One tunnel's connector, as its supervisor reports it.
struct ConnectorFigures {
  std::string tunnel;
  bool running = false;
  std::uint64_t launches = 0;
  std::uint64_t restarts = 0;
  std::optional<LastExit> lastExit;
  friend bool operator==(const ConnectorFigures&, const ConnectorFigures&) = default;
};

struct StoredCounts {
  std::uint64_t connections = 0;
  std::uint64_t tunnels = 0;
};

struct Figures {
  std::string version;
  double uptimeSeconds = 0;
  std::string storePath;
  StoredCounts stored;
  std::uint64_t storeReadFailures = 0;
  std::uint64_t storeSaveFailures = 0;
  std::uint64_t activityWriteFailures = 0;
  std::uint64_t droppedLines = 0;
  std::vector<AnswerCount> answers;
  AnswerTimes answerTimes;
  std::vector<CommandCount> commands;
  std::vector<ConnectorFigures> connectors;
};

// What the counters do not hold, asked each time figures are taken; an empty function reads
// as nothing (zero, no connectors).
struct FigureSources {
  std::string version;
  std::string storePath;
  std::function<double()> uptimeSeconds;
  std::function<StoredCounts()> stored;
  std::function<std::uint64_t()> droppedLines;
  std::function<std::vector<ConnectorFigures>()> connectors;
};

class Metrics {
 public:
  Metrics(Counters& counters, FigureSources sources)
      : counters_(counters), sources_(std::move(sources)) {}

  Counters& counters() const { return counters_; }
  Figures figures() const;

 private:
  Counters& counters_;
  const FigureSources sources_;
};

// The JSON form: version, uptimeSeconds (whole seconds), storePath, connections, tunnels,
// store {readFailures, saveFailures}, activity {writeFailures, droppedLines},
// guard {answers [{status, outcome, count}], answerSeconds {count, sum, buckets [{le, count}]}}
// (cumulative buckets of the finite bounds; `count` is every answer), control {commands
// [{name, result "ok" or "error", count}]}, connectors [{tunnel, running, launches, restarts,
// lastExit {code or signal, at}}] (lastExit absent before the first exit).
nlohmann::ordered_json figuresToJson(const Figures& figures);

}  // namespace mwk::metrics
