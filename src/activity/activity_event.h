#pragma once
// ActivityEvent: one guard decision as held in memory and as one line of activity.jsonl.
// A plain value; safe to copy between threads.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mwk::activity {

// The outcome of one guard decision, as it is logged and shown.
namespace outcome {
inline constexpr char kPassed[] = "passed";
inline constexpr char kNoKey[] = "no-key";
inline constexpr char kWrongKey[] = "wrong-key";
inline constexpr char kPaused[] = "paused";
inline constexpr char kRefused[] = "refused";
inline constexpr char kExpired[] = "expired";
inline constexpr char kOutOfScope[] = "out-of-scope";
inline constexpr char kRateLimited[] = "rate-limited";
}  // namespace outcome

struct ActivityEvent {
  double time = 0;  // Seconds since 1970-01-01 00:00 UTC, with fraction.
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::string outcome;  // One of the outcome words above.
  std::optional<std::string> country;
  // The request as the proxy reported it, through loggedMethod and loggedPath; absent when the
  // proxy sent no method or no path.
  std::optional<std::string> method{};
  std::optional<std::string> path{};

  friend bool operator==(const ActivityEvent&, const ActivityEvent&) = default;
};

// The most bytes a logged path or method keeps.
inline constexpr std::size_t kLoggedPathBytes = 256;
inline constexpr std::size_t kLoggedMethodBytes = 32;

// A request target as logged: the query (which can hold secrets) and any fragment cut off,
// control characters (C0, DEL, C1) percent-encoded, at most kLoggedPathBytes bytes without
// cutting an escape or a UTF-8 sequence.
std::string loggedPath(std::string_view target);
// A method as logged: control characters percent-encoded, at most kLoggedMethodBytes bytes.
std::string loggedMethod(std::string_view method);

// Compact JSON object, members in the order time, id, label, outcome, country, method, path,
// absent ones left out, no line feed. Absent when the event cannot be encoded (a time that is not
// finite). Invalid UTF-8 in a text is written with replacement characters.
std::optional<std::string> encodeActivityEvent(const ActivityEvent& event);
// One line without its line feed; absent when it is not such an object (time a number,
// outcome a text, optional members texts when present). Never throws.
std::optional<ActivityEvent> decodeActivityEvent(std::string_view line);

// The same form as a JSON value, for records that carry events inside them (control replies).
// Absent when the time is not finite; texts are copied as they are, not checked for UTF-8.
std::optional<nlohmann::ordered_json> activityEventToJson(const ActivityEvent& event);
// Absent when `value` is not such an object (the rules of decodeActivityEvent). Never throws.
std::optional<ActivityEvent> activityEventFromJson(const nlohmann::json& value);

}  // namespace mwk::activity
