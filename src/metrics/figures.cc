/*
 * Gathers the service's figures into one plain struct and renders that struct as JSON.
 * Metrics::figures() asks the sources first and the counters after, one by one, so values taken
 * while the service is busy may be moments apart. figuresToJson() works from the struct alone,
 * building the lists first and then moving them into the final object.
 */
#include "metrics/figures.h"

#include <cmath>

namespace mwk::metrics {

Figures Metrics::figures() const {
  Figures figures;
  figures.version = sources_.version;
  figures.storePath = sources_.storePath;
  // Calling an empty std::function throws, so each source is tested first; without one, the field
  // keeps its default of zero or an empty list.
  if (sources_.uptimeSeconds) figures.uptimeSeconds = sources_.uptimeSeconds();
  if (sources_.stored) figures.stored = sources_.stored();
  if (sources_.droppedLines) figures.droppedLines = sources_.droppedLines();
  if (sources_.connectors) figures.connectors = sources_.connectors();
  figures.storeReadFailures = counters_.storeReadFailures();
  figures.storeSaveFailures = counters_.storeSaveFailures();
  figures.activityWriteFailures = counters_.activityWriteFailures();
  figures.answers = counters_.answers();
  figures.answerTimes = counters_.answerTimes();
  figures.commands = counters_.commands();
  return figures;
}

nlohmann::ordered_json figuresToJson(const Figures& figures) {
  using Json = nlohmann::ordered_json;
  Json answers = Json::array();
  for (const AnswerCount& answer : figures.answers) {
    // The library reads a braced list of pairs that start with a string as an object, so each
    // entry becomes an object with three members.
    answers.push_back(
        {{"status", answer.status}, {"outcome", answer.outcome}, {"count", answer.count}});
  }
  Json buckets = Json::array();
  // There is no entry for answers over the largest bound; a reader gets them as the count less the
  // last bucket.
  for (std::size_t i = 0; i < kAnswerSecondsBounds.size(); ++i) {
    buckets.push_back(
        {{"le", kAnswerSecondsBounds[i]}, {"count", figures.answerTimes.cumulative[i]}});
  }
  Json commands = Json::array();
  for (const CommandCount& command : figures.commands) {
    commands.push_back({{"name", command.name},
                        {"result", command.ok ? "ok" : "error"},
                        {"count", command.count}});
  }
  Json connectors = Json::array();
  for (const ConnectorFigures& connector : figures.connectors) {
    Json item = {{"tunnel", connector.tunnel},
                 {"running", connector.running},
                 {"launches", connector.launches},
                 {"restarts", connector.restarts}};
    // The member is left out, not set to null, until there has been an exit; code and signal are
    // likewise written only when present.
    if (connector.lastExit) {
      Json lastExit = Json::object();
      if (connector.lastExit->code) lastExit["code"] = *connector.lastExit->code;
      if (connector.lastExit->signal) lastExit["signal"] = *connector.lastExit->signal;
      lastExit["at"] = connector.lastExit->at;
      item["lastExit"] = std::move(lastExit);
    }
    connectors.push_back(std::move(item));
  }
  // An ordered_json keeps the order of insertion, so the order of these assignments is the order
  // of the output.
  Json object = Json::object();
  object["version"] = figures.version;
  // Part seconds are dropped, so 12.9 shows as 12.
  object["uptimeSeconds"] = static_cast<std::int64_t>(std::floor(figures.uptimeSeconds));
  object["storePath"] = figures.storePath;
  object["connections"] = figures.stored.connections;
  object["tunnels"] = figures.stored.tunnels;
  object["store"] = {{"readFailures", figures.storeReadFailures},
                     {"saveFailures", figures.storeSaveFailures}};
  object["activity"] = {{"writeFailures", figures.activityWriteFailures},
                        {"droppedLines", figures.droppedLines}};
  // The lists are moved to spare a copy and must not be used after this.
  object["guard"] = {{"answers", std::move(answers)},
                     {"answerSeconds",
                      {{"count", figures.answerTimes.count},
                       {"sum", figures.answerTimes.sumSeconds},
                       {"buckets", std::move(buckets)}}}};
  object["control"] = {{"commands", std::move(commands)}};
  object["connectors"] = std::move(connectors);
  return object;
}

}  // namespace mwk::metrics
