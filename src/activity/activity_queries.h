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

// One hour's figures: answers passed and turned away.
struct HourCount {
  std::int64_t passed = 0;
  std::int64_t turnedAway = 0;

  friend bool operator==(const HourCount&, const HourCount&) = default;
};

// One key id's figures for today.
struct ActivityStat {
  std::string id;
  std::int64_t passedToday = 0;
  std::int64_t turnedAwayToday = 0;
  std::optional<double> lastUsed;  // Latest "passed" time on any day.
  // Today's figures per hour: element k counts from k hours after the start of today (so a day
  // with a daylight-saving change has 23 or 25 of them) through the current hour.
  std::optional<std::vector<HourCount>> hourly{};

  friend bool operator==(const ActivityStat&, const ActivityStat&) = default;
};

// The JSON object of a stat: id, passedToday, turnedAwayToday, lastUsed (left out when absent),
// hourly as [[passed, turnedAway], ...] (left out when absent).
// Absent when lastUsed is not finite; texts are copied as they are.
std::optional<nlohmann::ordered_json> activityStatToJson(const ActivityStat& stat);
// Absent when `value` is not such an object: id text, both counts 64-bit integers, lastUsed a
// number, or null or missing for absent. Unknown members are ignored. Never throws.
std::optional<ActivityStat> activityStatFromJson(const nlohmann::json& value);

// The newest `limit` events of `events` (oldest first), newest first.
std::vector<ActivityEvent> recent(const std::deque<ActivityEvent>& events, std::size_t limit);
// Per key id, ascending by id: events at or after `startOfToday` counted as passed or turned
// away; lastUsed over all days. Events without an id count nowhere. With `now`, each stat also
// counts today's events per hour up to the hour of `now` (later events count in no hour).
std::vector<ActivityStat> statsToday(const std::deque<ActivityEvent>& events, double startOfToday,
                                     std::optional<double> now = std::nullopt);

}  // namespace mwk::activity
