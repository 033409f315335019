/*
 * Reads a connection's narrowing rules from JSON and decides whether a request path falls under
 * its path prefixes. The JSON readers share one convention: false means a malformed value, while a
 * missing or null member succeeds and leaves the field as it was. For paths, normalisedPath first
 * brings a target to one spelling or refuses it; pathInScope then compares plain bytes, so it
 * relies on path and prefixes both being in that form.
 */
#include "store/policy.h"

#include <limits>

namespace mwk::store {
namespace {

using Json = nlohmann::json;

bool readTexts(const Json& object, const char* key,
               std::optional<std::vector<std::string>>& field) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_array()) return false;
  // Collected in a local list, so a bad element later in the array leaves the field untouched. An
  // empty array gives a present, empty list.
  std::vector<std::string> texts;
  texts.reserve(member->size());
  for (const Json& element : *member) {
    if (!element.is_string()) return false;
    texts.push_back(element.get<std::string>());
  }
  field = std::move(texts);
  return true;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool readOptionalInteger(const Json& object, const char* key, std::optional<std::int64_t>& field) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return true;
  // Must come before the signed test: the library's is_number_integer() is also true for unsigned
  // values, and reading one above the signed maximum as int64 would wrap to a negative number.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    field = static_cast<std::int64_t>(value);
    return true;
  }
  if (!member->is_number_integer()) return false;
  field = member->get<std::int64_t>();
  return true;
}

// Members are stored as they are read, so after a failure the policy may be partly filled and the
// caller has to discard it, as decodeEntry does with its entry.
bool readPolicy(const Json& object, Policy& policy) {
  if (!readOptionalInteger(object, kExpiresAt, policy.expiresAt) ||
      !readTexts(object, kMethods, policy.methods) || !readTexts(object, kPaths, policy.paths) ||
      !readTexts(object, kCountries, policy.countries)) {
    return false;
  }
  auto rate = object.find(kRateLimit);
  if (rate == object.end() || rate->is_null()) return true;
  if (!rate->is_object()) return false;
  std::optional<std::int64_t> requests, seconds;
  if (!readOptionalInteger(*rate, "requests", requests) || !requests ||
      !readOptionalInteger(*rate, "seconds", seconds)) {
    return false;
  }
  policy.rateLimit = RateLimit{*requests, seconds.value_or(0)};
  return true;
}

std::optional<std::string> normalisedPath(std::string_view target) {
  const std::size_t end = target.find_first_of("?#");
  const std::string_view path = target.substr(0, end);
  if (path.empty() || path.front() != '/') return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t at = 0; at < path.size(); ++at) {
    const auto c = static_cast<unsigned char>(path[at]);
    if (isControl(c) || c == '\\') return std::nullopt;
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    // The second hex digit sits at index at + 2, which must lie inside the path: "/%4" has size 3
    // with the "%" at 1, and is refused.
    if (at + 2 >= path.size()) return std::nullopt;
    const int high = hexValue(path[at + 1]);
    const int low = hexValue(path[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    at += 2;
    // Each escape is decoded once: "%7e" becomes "~", "%3a" becomes "%3A", and "%252F" stays as it
    // is because "%" itself is not unreserved.
    if (isUnreserved(decoded)) {
      out += static_cast<char>(decoded);
    } else if (decoded == '/' || decoded == '\\' || isControl(decoded)) {
      return std::nullopt;
    } else {
      out += '%';
      out += kHex[decoded >> 4];
      out += kHex[decoded & 0xF];
    }
  }
  // No "." or ".." segment, however it was spelt.
  for (std::size_t begin = 1; begin <= out.size();) {
    // Runs on the decoded text, so "/%2e%2E/x" is caught as "..". The search starts after the
    // leading "/", and a trailing "/" gives one last empty segment, which passes.
    std::size_t slash = out.find('/', begin);
    if (slash == std::string::npos) slash = out.size();
    const std::string_view segment(out.data() + begin, slash - begin);
    if (segment == "." || segment == "..") return std::nullopt;
    begin = slash + 1;
  }
  return out;
}

bool pathInScope(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (prefix.empty() || !path.starts_with(prefix)) continue;
    // The size test comes first so that path[prefix.size()] is read only when the path is longer.
    // A prefix ending in "/" already stops at a boundary: "/v1/" covers "/v1/x" but not "/v1".
    if (path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace mwk::store
