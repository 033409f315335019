#include "activity/activity_event.h"

#include <algorithm>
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

// `text` with control characters percent-encoded, cut to at most `limit` bytes before an
// escape or a UTF-8 sequence that would not fit whole.
std::string escapedPrefix(std::string_view text, std::size_t limit) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    length = std::min(length, text.size() - at);
    // A sequence cut short or broken counts byte by byte.
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[at + k]) & 0xC0U) != 0x80U) length = 1;
    }
    const std::string_view piece = text.substr(at, length);
    const bool c0OrDel = lead < 0x20 || lead == 0x7F;
    const bool c1 = lead == 0xC2 && length == 2 && static_cast<unsigned char>(piece[1]) < 0xA0;
    std::string escaped;
    if (c0OrDel || c1) {
      for (const char c : piece) {
        const auto byte = static_cast<unsigned char>(c);
        escaped += '%';
        escaped += kHex[byte >> 4U];
        escaped += kHex[byte & 0xFU];
      }
    } else {
      escaped = piece;
    }
    if (out.size() + escaped.size() > limit) break;
    out += escaped;
    at += length;
  }
  return out;
}

}  // namespace

std::string loggedPath(std::string_view target) {
  return escapedPrefix(target.substr(0, target.find_first_of("?#")), kLoggedPathBytes);
}

std::string loggedMethod(std::string_view method) {
  return escapedPrefix(method, kLoggedMethodBytes);
}

std::optional<OrderedJson> activityEventToJson(const ActivityEvent& event) {
  if (!std::isfinite(event.time)) return std::nullopt;
  OrderedJson object = OrderedJson::object();
  object["time"] = event.time;
  if (event.id) object["id"] = *event.id;
  if (event.label) object["label"] = *event.label;
  object["outcome"] = event.outcome;
  if (event.country) object["country"] = *event.country;
  if (event.method) object["method"] = *event.method;
  if (event.path) object["path"] = *event.path;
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
      !readTextNullFails(value, "country", event.country) ||
      !readTextNullFails(value, "method", event.method) ||
      !readTextNullFails(value, "path", event.path)) {
    return std::nullopt;
  }
  return event;
}

}  // namespace mwk::activity
