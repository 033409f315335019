/*
 * Turns one set of figures into Prometheus text by filling a registry local to the call, then
 * collecting and serializing it. Since each metric starts at zero, a single Increment with the
 * running total gives a counter its value, and nothing adds up from one call to the next. Plain
 * figures go through the two helpers; figures with varying labels register their family once and
 * add a series per entry.
 */
#include "metrics/exposition.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>
#include <vector>

namespace mwk::metrics {
namespace {

using prometheus::Labels;
using prometheus::Registry;

// Registers a family and its one series together, so it suits names used once per call. Figures
// that repeat under one name get their family registered outside the loop instead.
void gauge(Registry& registry, const std::string& name, const std::string& help, double value,
           const Labels& labels = {}) {
  prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add(labels).Set(value);
}

void counter(Registry& registry, const std::string& name, const std::string& help,
             std::uint64_t value) {
  // The library's counters can only be incremented, not set; from zero, one step of the whole
  // total comes to the same. The double is exact up to 2^53.
  prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({}).Increment(
      static_cast<double>(value));
}

}  // namespace

std::string exposition(const Figures& figures) {
  Registry registry;
  gauge(registry, "mwk_build_info", "The running service's version, as a label; always 1.", 1,
        {{"version", figures.version}});
  gauge(registry, "mwk_uptime_seconds", "Seconds since the service started.",
        figures.uptimeSeconds);
  // Stored items can be removed as well as added, so these are gauges, unlike the totals that
  // follow.
  gauge(registry, "mwk_stored_connections", "Connections in the store.",
        static_cast<double>(figures.stored.connections));
  gauge(registry, "mwk_stored_tunnels", "Tunnels in the store.",
        static_cast<double>(figures.stored.tunnels));
  counter(registry, "mwk_store_read_failures_total",
          "Reads of the store that failed (an item that is missing is no failure).",
          figures.storeReadFailures);
  counter(registry, "mwk_store_save_failures_total", "Saves to the store that failed.",
          figures.storeSaveFailures);
  counter(registry, "mwk_activity_write_failures_total",
          "Writes of the activity file that failed; their events are in memory only.",
          figures.activityWriteFailures);
  counter(registry, "mwk_diagnostic_lines_dropped_total",
          "Diagnostic lines dropped because standard error took nothing.", figures.droppedLines);

  auto& answers = prometheus::BuildCounter()
                      .Name("mwk_guard_answers_total")
                      .Help("Guard answers by HTTP status and outcome.")
                      .Register(registry);
  // Pairs with no answers are already left out of the figures, so a series first appears once its
  // pair has been counted.
  for (const AnswerCount& answer : figures.answers) {
    answers.Add({{"status", std::to_string(answer.status)}, {"outcome", answer.outcome}})
        .Increment(static_cast<double>(answer.count));
  }

  // Per-bucket counts, as the library's histogram takes them.
  const prometheus::Histogram::BucketBoundaries bounds(kAnswerSecondsBounds.begin(),
                                                       kAnswerSecondsBounds.end());
  std::vector<double> increments;
  // Undoes the running sum, because the library accumulates the buckets itself when it collects.
  // Cumulative figures 2, 2, 5 become increments 2, 0, 3. The unsigned subtraction relies on the
  // figures never falling from one bound to the next, which holds for a running sum.
  std::uint64_t below = 0;
  for (const std::uint64_t cumulative : figures.answerTimes.cumulative) {
    increments.push_back(static_cast<double>(cumulative - below));
    below = cumulative;
  }
  // Answers slower than the largest bound go to the +Inf bucket. With a count of 6 and 5 within
  // the bounds, this adds 1. The library wants one increment more than there are bounds, so 13
  // bounds need 14.
  increments.push_back(static_cast<double>(figures.answerTimes.count - below));
  prometheus::BuildHistogram()
      .Name("mwk_guard_answer_seconds")
      .Help("Time from the guard's accept of a connection to the last byte of its answer.")
      .Register(registry)
      .Add({}, bounds)
      .ObserveMultiple(increments, figures.answerTimes.sumSeconds);

  auto& commands = prometheus::BuildCounter()
                       .Name("mwk_control_commands_total")
                       .Help("Control commands answered, by command and result (ok or error).")
                       .Register(registry);
  for (const CommandCount& command : figures.commands) {
    // Successes and failures of one command are separate entries in the figures and so become two
    // series, told apart by the result label.
    commands.Add({{"command", command.name}, {"result", command.ok ? "ok" : "error"}})
        .Increment(static_cast<double>(command.count));
  }

  auto& running = prometheus::BuildGauge()
                      .Name("mwk_connector_running")
                      .Help("1 while the tunnel's connector runs, else 0.")
                      .Register(registry);
  auto& launches = prometheus::BuildCounter()
                       .Name("mwk_connector_launches_total")
                       .Help("Launches of the tunnel's connector, restarts included.")
                       .Register(registry);
  auto& restarts = prometheus::BuildCounter()
                       .Name("mwk_connector_restarts_total")
                       .Help("Restarts of the tunnel's connector after it ended.")
                       .Register(registry);
  auto& exitCode = prometheus::BuildGauge()
                       .Name("mwk_connector_last_exit_code")
                       .Help("Exit code of the connector's last end, when it exited.")
                       .Register(registry);
  auto& exitSignal = prometheus::BuildGauge()
                         .Name("mwk_connector_last_exit_signal")
                         .Help("Signal number of the connector's last end, when a signal ended it.")
                         .Register(registry);
  auto& exitTime = prometheus::BuildGauge()
                       .Name("mwk_connector_last_exit_time_seconds")
                       .Help("When the connector last ended, in seconds since 1970.")
                       .Register(registry);
  // The tunnel label is what separates the series. The library returns the existing series for
  // equal labels, so two entries with the same tunnel would add up their launches and restarts,
  // and the later one would overwrite the gauges.
  for (const ConnectorFigures& connector : figures.connectors) {
    const Labels tunnel{{"tunnel", connector.tunnel}};
    running.Add(tunnel).Set(connector.running ? 1 : 0);
    launches.Add(tunnel).Increment(static_cast<double>(connector.launches));
    restarts.Add(tunnel).Increment(static_cast<double>(connector.restarts));
    // A connector that has not ended yet gets no exit series at all.
    if (!connector.lastExit) continue;
    // A code or signal that is absent is left out rather than shown as 0, because 0 is a real exit
    // code and would read as a normal end.
    if (connector.lastExit->code) exitCode.Add(tunnel).Set(*connector.lastExit->code);
    if (connector.lastExit->signal) exitSignal.Add(tunnel).Set(*connector.lastExit->signal);
    exitTime.Add(tunnel).Set(connector.lastExit->at);
  }

  std::ostringstream text;
  // Collect() copies the values out of the registry, which has to live until then because the
  // family references above point into it.
  prometheus::TextSerializer().Serialize(text, registry.Collect());
  return text.str();
}

}  // namespace mwk::metrics
