#include "activity/activity_event.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace mwk::activity {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Reads an optional text member into `field`; false when the member is present but not text
// (a null included: it is present and it is not text).
bool readTextNullFails(const Json& object, const char* key, std::optional<std::string>& field) {
  auto member = object.find(key);
  if (member == object.end()) return true;
  if (!member->is_string()) return false;
  field = member->get<std::string>();
  return true;
}

}  // namespace

std::optional<OrderedJson> activityEventToJson(const ActivityEvent& event) {
  if (!std::isfinite(event.time)) return std::nullopt;
  OrderedJson object = OrderedJson::object();
  object["time"] = event.time;
  if (event.id) object["id"] = *event.id;
  if (event.label) object["label"] = *event.label;
  object["outcome"] = event.outcome;
  if (event.country) object["country"] = *event.country;
  return object;
}

std::optional<std::string> encodeActivityEvent(const ActivityEvent& event) {
  std::optional<OrderedJson> object = activityEventToJson(event);
  if (!object) return std::nullopt;
  // Labels come from users: bytes that are not UTF-8 become U+FFFD instead of throwing.
  return object->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<ActivityEvent> decodeActivityEvent(std::string_view line) {
  // The reader stops at a NUL byte as if the text ended there; JSON never holds a raw one.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  Json object = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return std::nullopt;
  return activityEventFromJson(object);
}

std::optional<ActivityEvent> activityEventFromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ActivityEvent event;
  auto time = value.find("time");
  if (time == value.end() || !time->is_number()) return std::nullopt;
  event.time = time->get<double>();
  auto outcome = value.find("outcome");
  if (outcome == value.end() || !outcome->is_string()) return std::nullopt;
  event.outcome = outcome->get<std::string>();
  if (!readTextNullFails(value, "id", event.id) ||
      !readTextNullFails(value, "label", event.label) ||
      !readTextNullFails(value, "country", event.country)) {
    return std::nullopt;
  }
  return event;
}

}  // namespace mwk::activity
