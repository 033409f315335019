#pragma once
// Queries over the in-memory activity events: the newest events, and each key id's figures
// for today. Pure functions over a list of events; ActivityLog runs them on its queue.
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_event.h"

namespace mwk::activity {

// One key id's figures for today.
struct ActivityStat {
  std::string id;
  std::int64_t passedToday = 0;
  std::int64_t turnedAwayToday = 0;
  std::optional<double> lastUsed;  // Latest "passed" time on any day.

  friend bool operator==(const ActivityStat&, const ActivityStat&) = default;
};

// The JSON object of a stat: id, passedToday, turnedAwayToday, lastUsed (left out when absent).
// Absent when lastUsed is not finite; texts are copied as they are.
std::optional<nlohmann::ordered_json> activityStatToJson(const ActivityStat& stat);
// Absent when `value` is not such an object: id text, both counts 64-bit integers, lastUsed a
// number, or null or missing for absent. Unknown members are ignored. Never throws.
std::optional<ActivityStat> activityStatFromJson(const nlohmann::json& value);

// The newest `limit` events of `events` (oldest first), newest first.
std::vector<ActivityEvent> recent(const std::deque<ActivityEvent>& events, std::size_t limit);
// Per key id, ascending by id: events at or after `startOfToday` counted as passed or turned
// away; lastUsed over all days. Events without an id count nowhere.
std::vector<ActivityStat> statsToday(const std::deque<ActivityEvent>& events, double startOfToday);

}  // namespace mwk::activity
