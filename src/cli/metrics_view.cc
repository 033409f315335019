/*
 * Turns the service's figures from JSON into a heading and a few tables. Small readers fetch each
 * member and give an empty or zero value when it is missing or has the wrong type, so the
 * rendering code needs few checks of its own. `renderMetrics` takes the headline figures from
 * `summarizeMetrics`, then builds rows section by section and hands them to `formatTable`. That
 * function cleans its cells, but strings printed outside a table must go through `terminalText`
 * first.
 */
#include "cli/metrics_view.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli/human_output.h"

namespace mwk::cli {
namespace {

using Json = nlohmann::ordered_json;

// Missing members read as null, and a member of null is null again, so calls can be nested without
// checks. The result may point into `object`, which must outlive it: never pass a temporary.
const Json& member(const Json& object, const char* key) {
  // Static, because a reference to it is returned.
  static const Json kNothing;
  if (!object.is_object()) return kNothing;
  const auto found = object.find(key);
  return found == object.end() ? kNothing : *found;
}

// Anything but an array reads as an empty one, so callers can loop at once. The elements are not
// checked here; the loops skip those that aren't objects.
const Json& list(const Json& object, const char* key) {
  static const Json kEmpty = Json::array();
  const Json& found = member(object, key);
  return found.is_array() ? found : kEmpty;
}

// Parsed non-negative integers are stored as unsigned, but a value built in code may be a signed
// one, hence the second test. Negative numbers and fractions give 0: -1 must not wrap round to a
// huge count.
std::uint64_t count(const Json& object, const char* key) {
  const Json& found = member(object, key);
  if (found.is_number_unsigned()) return found.get<std::uint64_t>();
  return found.is_number_integer() && found.get<std::int64_t>() > 0 ? found.get<std::uint64_t>()
                                                                    : 0;
}

// Integers are accepted too, since a whole number of seconds may be written without a decimal
// point.
double number(const Json& object, const char* key) {
  const Json& found = member(object, key);
  return found.is_number() ? found.get<double>() : 0;
}

std::string text(const Json& object, const char* key) {
  const Json& found = member(object, key);
  return found.is_string() ? found.get<std::string>() : "";
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A time in seconds as "0.25 ms", "12 ms", "1.5 s".
std::string duration(double seconds) {
  // Three significant digits without trailing zeros: 0.0004 s becomes "0.4 ms".
  char buffer[32];
  if (seconds < 1) {
    std::snprintf(buffer, sizeof buffer, "%.3g ms", seconds * 1000);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.3g s", seconds);
  }
  return buffer;
}

// The smallest bucket bound that holds `share` of the answers; "over" the largest when none.
std::string within(const Json& times, double share) {
  const std::uint64_t total = count(times, "count");
  double largest = 0;
  for (const Json& bucket : list(times, "buckets")) {
    largest = number(bucket, "le");
    // Bucket counts are compared as they stand, not added up, so each must already include the
    // smaller buckets, and the bounds must rise. With counts 2, 9 and 10 of 10 answers, a share of
    // 0.5 needs 5 and stops at the second bucket; 0.99 needs 9.9 and goes on to the third.
    if (static_cast<double>(count(bucket, "count")) >= share * static_cast<double>(total)) {
      return "within " + duration(largest);
    }
  }
  return "over " + duration(largest);
}

std::string lastExit(const Json& connector, double now) {
  const Json& exit = member(connector, "lastExit");
  if (!exit.is_object()) return "-";
  // A signal takes precedence over an exit code; with neither, the text reads "code 0".
  std::string how = member(exit, "signal").is_number()
                        ? "signal " + std::to_string(member(exit, "signal").get<std::int64_t>())
                        : "code " + std::to_string(member(exit, "code").is_number()
                                                       ? member(exit, "code").get<std::int64_t>()
                                                       : 0);
  return how + ", " + relativeTime(number(exit, "at"), now);
}

}  // namespace

// Each unit drops its remainder: 7380 s is 2 full hours, and 123 minutes modulo 60 leaves 3, so "2
// h 3 min". From one day on, minutes are no longer shown.
std::string uptimeText(std::uint64_t seconds) {
  if (seconds < 60) return plural(seconds, "second", "seconds");
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400)
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
  return plural(seconds / 86400, "day", "days") + " " + std::to_string(seconds / 3600 % 24) + " h";
}

MetricsSummary summarizeMetrics(const Json& metrics) {
  const Json& store = member(metrics, "store");
  const Json& activity = member(metrics, "activity");
  // Filled by position, so this order must match the fields of `MetricsSummary`. Swapping two
  // counts there would still compile and show figures under the wrong names.
  return {text(metrics, "version"),       count(metrics, "uptimeSeconds"),
          text(metrics, "storePath"),     count(metrics, "connections"),
          count(metrics, "tunnels"),      count(store, "readFailures"),
          count(store, "saveFailures"),   count(activity, "writeFailures"),
          count(activity, "droppedLines")};
}

// The heading, the failures and the guard's section are printed even when all is zero; commands
// and connectors appear only when they have rows.
std::string renderMetrics(const Json& metrics, double now, bool color) {
  const MetricsSummary summary = summarizeMetrics(metrics);
  const Json& guard = member(metrics, "guard");
  const Json& times = member(guard, "answerSeconds");

  std::string out = "mwk-service " + terminalText(summary.version) + ", up " +
                    uptimeText(summary.uptimeSeconds) + "\n";
  out += "Store " + terminalText(summary.storePath) + ": " +
         plural(summary.connections, "connection", "connections") + ", " +
         plural(summary.tunnels, "tunnel", "tunnels") + "\n";
  const std::vector<std::pair<const char*, std::uint64_t>> failures = {
      {"store reads", summary.storeReadFailures},
      {"store saves", summary.storeSaveFailures},
      {"activity writes", summary.activityWriteFailures},
      {"diagnostic lines dropped", summary.droppedLines}};
  std::vector<std::vector<Cell>> failureRows;
  failureRows.reserve(failures.size());
  for (const auto& [what, n] : failures) {
    // Zero rows stay in the table, so that a reader sees that the figure was looked at; red marks
    // the others.
    failureRows.push_back({{what}, {std::to_string(n), n > 0 ? Style::kRed : Style::kPlain}});
  }
  out += "\n" + formatTable({"FAILED", "COUNT"}, failureRows, color);

  std::vector<std::vector<Cell>> answers;
  for (const Json& answer : list(guard, "answers")) {
    // Without this, a stray number or string in the list would show up as a row of zeros and
    // blanks.
    if (!answer.is_object()) continue;
    const std::string outcome = text(answer, "outcome");
    answers.push_back({{std::to_string(count(answer, "status"))},
                       {outcome, outcome == "passed" ? Style::kGreen : Style::kPlain},
                       {std::to_string(count(answer, "count"))}});
  }
  out += "\n";
  out += answers.empty() ? "No guard answers yet.\n"
                         : formatTable({"STATUS", "OUTCOME", "ANSWERS"}, answers, color);
  // The mean divides by the total, so the line is left out until there is an answer.
  if (const std::uint64_t total = count(times, "count"); total > 0) {
    out += "Answer time: mean " + duration(number(times, "sum") / static_cast<double>(total)) +
           "; half " + within(times, 0.5) + ", 99% " + within(times, 0.99) + "\n";
  }

  std::vector<std::vector<Cell>> commands;
  for (const Json& command : list(member(metrics, "control"), "commands")) {
    if (!command.is_object()) continue;
    const std::string result = text(command, "result");
    commands.push_back({{text(command, "name")},
                        {result, result == "ok" ? Style::kPlain : Style::kYellow},
                        {std::to_string(count(command, "count"))}});
  }
  if (!commands.empty()) out += "\n" + formatTable({"COMMAND", "RESULT", "COUNT"}, commands, color);

  std::vector<std::vector<Cell>> connectors;
  for (const Json& connector : list(metrics, "connectors")) {
    if (!connector.is_object()) continue;
    // Equal only to a JSON true: a missing member, null or the number 1 counts as not running and
    // shows a red "no".
    const bool running = member(connector, "running") == true;
    connectors.push_back({{text(connector, "tunnel")},
                          {running ? "yes" : "no", running ? Style::kGreen : Style::kRed},
                          {std::to_string(count(connector, "launches"))},
                          {std::to_string(count(connector, "restarts"))},
                          {lastExit(connector, now)}});
  }
  if (!connectors.empty()) {
    out += "\n" + formatTable({"TUNNEL", "RUNNING", "LAUNCHES", "RESTARTS", "LAST EXIT"},
                              connectors, color);
  }
  return out;
}

}  // namespace mwk::cli
