/*
 * Parses the durations, expiries, rates and lists of a policy and writes rates and scopes back as
 * short text. Durations and rates share two steps: leadingNumber cuts the digits off the front of
 * the view, and unitSeconds must match all that is left, so stray text fails there. An expiry is
 * tried as a duration first and as a calendar date second. A parser gives nullopt rather than a
 * partial value and leaves the error message to its caller.
 */
#include "cli/policy_options.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace mwk::cli {
namespace {

// A whole positive number of at most 12 digits, and the rest of the text.
std::optional<std::int64_t> leadingNumber(std::string_view& text) {
  // Zero is accepted as well; parseExpiry turns it away itself. On failure `text` is left as it
  // was.
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The first two tests also cover empty text, so text[0] is read only when it exists. Twelve
  // digits keep later products in range: 999,999,999,999 weeks of 604,800 s is about 6.0e17, below
  // the 64-bit limit of about 9.2e18.
  if (error != std::errc() || end == text.data() || end - text.data() > 12 || text[0] == '-') {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Matches whole lower-case names only, so "H" and "days" are refused.
std::optional<std::int64_t> unitSeconds(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "second") return 1;
  if (unit == "m" || unit == "min" || unit == "minute") return 60;
  if (unit == "h" || unit == "hour") return 3600;
  if (unit == "d" || unit == "day") return 86'400;
  if (unit == "w" || unit == "week") return 7 * 86'400;
  return std::nullopt;
}

// Strips spaces only, not tabs; the result still points into the caller's text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::string joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& element : list) text += (text.empty() ? "" : ",") + element;
  return text;
}

}  // namespace

std::optional<std::int64_t> parseDuration(std::string_view text) {
  const std::optional<std::int64_t> count = leadingNumber(text);
  if (!count) return std::nullopt;
  // leadingNumber has moved `text` past the digits: "15m" leaves "m" and gives 15 * 60 = 900,
  // while "90" leaves nothing and counts as seconds.
  const std::optional<std::int64_t> unit = text.empty() ? 1 : unitSeconds(text);
  if (!unit) return std::nullopt;
  return *count * *unit;
}

std::optional<std::int64_t> parseExpiry(std::string_view text, double now) {
  // A date falls through, because "2027-03-01" reads as 2027 with the unknown unit "-03-01". So
  // does "0", which then fails the length test.
  if (const auto duration = parseDuration(text); duration && *duration > 0) {
    return static_cast<std::int64_t>(std::floor(now)) + *duration;
  }
  // YYYY-MM-DD
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int year = 0, month = 0, day = 0;
  for (auto [from, length, out] :
       {std::tuple{0, 4, &year}, std::tuple{5, 2, &month}, std::tuple{8, 2, &day}}) {
    // All characters of a field must be digits, or `end` stops short. A minus sign does parse, but
    // the range test below refuses the result.
    const char* begin = text.data() + from;
    const auto [end, error] = std::from_chars(begin, begin + length, *out);
    if (error != std::errc() || end != begin + length) return std::nullopt;
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  // With -1 mktime works out itself whether daylight saving time applies on that day; the zeroed
  // hours make it local midnight.
  parts.tm_isdst = -1;
  const std::time_t at = std::mktime(&parts);
  // mktime moves 2027-02-30 to March: such a date is no date.
  if (at == -1 || parts.tm_mday != day || parts.tm_mon != month - 1) return std::nullopt;
  return static_cast<std::int64_t>(at);
}

std::optional<store::RateLimit> parseRate(std::string_view text) {
  const std::optional<std::int64_t> requests = leadingNumber(text);
  // `text` now starts at the slash, if there is one.
  if (!requests || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  std::int64_t count = 1;
  // The count is optional: "60/min" keeps 1, and "5/15min" reads 15 and gives 5 requests in 15 *
  // 60 = 900 seconds.
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    const std::optional<std::int64_t> given = leadingNumber(text);
    if (!given) return std::nullopt;
    count = *given;
  }
  // Unlike in parseDuration the unit is required, so "60/" and "100/10" are refused.
  const std::optional<std::int64_t> unit = unitSeconds(text);
  if (!unit) return std::nullopt;
  return store::RateLimit{*requests, count * *unit};
}

std::optional<std::vector<std::string>> parseList(std::string_view text, bool upper) {
  std::vector<std::string> list;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string element(trimmed(text.substr(0, comma)));
    // Tested after trimming, so " " fails too. A trailing comma leaves empty text for one more
    // round, which fails here.
    if (element.empty()) return std::nullopt;
    if (upper) {
      for (char& c : element) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    list.push_back(std::move(element));
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

std::string rateText(const store::RateLimit& rate) {
  const std::string requests = std::to_string(rate.requests) + "/";
  // Other spans come out in seconds: 900 gives "5/900s", which parseRate reads back as the same
  // rate.
  switch (rate.seconds) {
    case 1:
      return requests + "s";
    case 60:
      return requests + "min";
    case 3600:
      return requests + "h";
    case 86'400:
      return requests + "day";
    default:
      return requests + std::to_string(rate.seconds) + "s";
  }
}

std::string scopeSummary(const store::Policy& policy) {
  // The order is fixed, whichever members are set; the expiry is not part of the scope.
  std::vector<std::string> parts;
  if (policy.methods) parts.push_back(joined(*policy.methods));
  if (policy.paths) parts.push_back(joined(*policy.paths));
  if (policy.rateLimit) parts.push_back(rateText(*policy.rateLimit));
  if (policy.countries) parts.push_back(joined(*policy.countries));
  if (parts.empty()) return "-";
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

}  // namespace mwk::cli
