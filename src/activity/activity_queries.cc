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

// A required signed 64-bit count; false for any other JSON type, a fraction or a value out
// of range.
bool readCount(const Json& object, const char* key, std::int64_t& field) {
  auto member = object.find(key);
  if (member == object.end()) return false;
  if (member->is_number_unsigned()) {
    auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    field = static_cast<std::int64_t>(value);
    return true;
  }
  if (!member->is_number_integer()) return false;
  field = member->get<std::int64_t>();
  return true;
}

}  // namespace

std::optional<OrderedJson> activityStatToJson(const ActivityStat& stat) {
  if (stat.lastUsed && !std::isfinite(*stat.lastUsed)) return std::nullopt;
  OrderedJson object = OrderedJson::object();
  object["id"] = stat.id;
  object["passedToday"] = stat.passedToday;
  object["turnedAwayToday"] = stat.turnedAwayToday;
  if (stat.lastUsed) object["lastUsed"] = *stat.lastUsed;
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
  return stat;
}

std::vector<ActivityEvent> recent(const std::deque<ActivityEvent>& events, std::size_t limit) {
  std::size_t count = std::min(limit, events.size());
  return std::vector<ActivityEvent>(events.rbegin(),
                                    events.rbegin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<ActivityStat> statsToday(const std::deque<ActivityEvent>& events, double startOfToday) {
  std::unordered_map<std::string, ActivityStat> byId;
  for (const ActivityEvent& event : events) {
    if (!event.id) continue;
    ActivityStat& stat = byId[*event.id];
    stat.id = *event.id;
    bool today = event.time >= startOfToday;
    if (event.outcome == outcome::kPassed) {
      // An absent lastUsed counts as 0.
      stat.lastUsed = std::max(stat.lastUsed.value_or(0.0), event.time);
      if (today) ++stat.passedToday;
    } else if (today) {
      ++stat.turnedAwayToday;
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
