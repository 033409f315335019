/*
 * Turns a list of events into per-id figures and moves those figures to and from JSON. statsToday
 * folds the events into a hash map with one stat per id, then sorts the result, because the map's
 * own order is unspecified. The JSON reader tests the type of each member it uses before
 * converting it, which is what keeps it from throwing. The functions share no state, so they can
 * be called in any order.
 */
#include "activity/activity_queries.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

namespace mwk::activity {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// A signed 64-bit count; false for any other JSON type, a fraction or a value out of range.
bool readCountValue(const Json& value, std::int64_t& field) {
  if (value.is_number_unsigned()) {
    // The bound is checked before the cast: 9223372036854775808 is one above the signed maximum
    // and is refused, where casting it would give a negative count.
    auto count = value.get<std::uint64_t>();
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    field = static_cast<std::int64_t>(count);
    return true;
  }
  // Unsigned values have returned above, so only signed integers pass here, negative ones
  // included; 2.0 is a floating-point value and is refused.
  if (!value.is_number_integer()) return false;
  field = value.get<std::int64_t>();
  return true;
}

// A required count member.
bool readCount(const Json& object, const char* key, std::int64_t& field) {
  auto member = object.find(key);
  return member != object.end() && readCountValue(*member, field);
}

}  // namespace

std::optional<OrderedJson> activityStatToJson(const ActivityStat& stat) {
  // JSON has no NaN or infinity. The library would write them as null, which activityStatFromJson
  // reads as an absent lastUsed.
  if (stat.lastUsed && !std::isfinite(*stat.lastUsed)) return std::nullopt;
  OrderedJson object = OrderedJson::object();
  object["id"] = stat.id;
  object["passedToday"] = stat.passedToday;
  object["turnedAwayToday"] = stat.turnedAwayToday;
  if (stat.lastUsed) object["lastUsed"] = *stat.lastUsed;
  if (stat.hourly) {
    OrderedJson hours = OrderedJson::array();
    // The inner braces make a two-element array, such as [5, 2], the shape activityStatFromJson
    // demands for each hour.
    for (const HourCount& hour : *stat.hourly) hours.push_back({hour.passed, hour.turnedAway});
    object["hourly"] = std::move(hours);
  }
  return object;
}

std::optional<ActivityStat> activityStatFromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ActivityStat stat;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  stat.id = id->get<std::string>();
  if (!readCount(value, "passedToday", stat.passedToday) ||
      !readCount(value, "turnedAwayToday", stat.turnedAwayToday)) {
    return std::nullopt;
  }
  auto lastUsed = value.find("lastUsed");
  if (lastUsed != value.end() && !lastUsed->is_null()) {
    if (!lastUsed->is_number()) return std::nullopt;
    stat.lastUsed = lastUsed->get<double>();
  }
  auto hourly = value.find("hourly");
  if (hourly != value.end() && !hourly->is_null()) {
    if (!hourly->is_array()) return std::nullopt;
    std::vector<HourCount> hours;
    for (const Json& hour : *hourly) {
      // The size test must come before hour[0] and hour[1]: indexing a const array past its end is
      // undefined.
      if (!hour.is_array() || hour.size() != 2) return std::nullopt;
      HourCount count;
      if (!readCountValue(hour[0], count.passed) || !readCountValue(hour[1], count.turnedAway)) {
        return std::nullopt;
      }
      hours.push_back(count);
    }
    stat.hourly = std::move(hours);
  }
  return stat;
}

std::vector<ActivityEvent> recent(const std::deque<ActivityEvent>& events, std::size_t limit) {
  // Without this cap, a limit above the size would move the reverse iterator past rend().
  std::size_t count = std::min(limit, events.size());
  return std::vector<ActivityEvent>(events.rbegin(),
                                    events.rbegin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<ActivityStat> statsToday(const std::deque<ActivityEvent>& events, double startOfToday,
                                     std::optional<double> now) {
  // Hours elapsed since the start of today, not clock hours: right on days of 23 or 25 hours.
  constexpr double kHour = 3600;
  std::size_t hours = 0;
  // A `now` before the day or 26 hours past its start leaves `hours` at 0, so each stat gets an
  // hourly list that is present but empty. The limit also bounds the vector made for each id.
  if (now && *now >= startOfToday && *now - startOfToday < 26 * kHour) {
    hours = static_cast<std::size_t>((*now - startOfToday) / kHour) + 1;
  }
  std::unordered_map<std::string, ActivityStat> byId;
  for (const ActivityEvent& event : events) {
    if (!event.id) continue;
    ActivityStat& stat = byId[*event.id];
    stat.id = *event.id;
    if (now && !stat.hourly) stat.hourly.emplace(hours);
    bool today = event.time >= startOfToday;
    HourCount* hour = nullptr;
    // `hours` above 0 implies that `now` was given, so hourly is set when it is dereferenced
    // below. With `now` at 3.5 hours there are 4 elements: an event at 3.9 hours lands in element
    // 3, one at 4 hours in none.
    if (today && hours > 0 && event.time - startOfToday < static_cast<double>(hours) * kHour) {
      hour = &(*stat.hourly)[static_cast<std::size_t>((event.time - startOfToday) / kHour)];
    }
    if (event.outcome == outcome::kPassed) {
      // An absent lastUsed counts as 0.
      stat.lastUsed = std::max(stat.lastUsed.value_or(0.0), event.time);
      if (today) ++stat.passedToday;
      if (hour != nullptr) ++hour->passed;
    } else if (today) {
      ++stat.turnedAwayToday;
      if (hour != nullptr) ++hour->turnedAway;
    }
  }
  std::vector<ActivityStat> stats;
  stats.reserve(byId.size());
  for (auto& [id, stat] : byId) stats.push_back(std::move(stat));
  // std::string compares bytes as unsigned characters, a prefix first.
  std::sort(stats.begin(), stats.end(),
            [](const ActivityStat& a, const ActivityStat& b) { return a.id < b.id; });
  return stats;
}

}  // namespace mwk::activity
