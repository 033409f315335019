#pragma once
// Entry: one connection (label, Moonwicket key, scheme, real credential, destination, pause
// flag, policy, the key a rotation keeps working for a while) and its stored JSON form.
// A plain value; safe to copy between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/policy.h"

namespace mwk::store {

// How the guard presents a connection's real credential to its destination.
namespace scheme {
inline constexpr char kBearer[] = "bearer";  // "Bearer " + the credential; the default.
inline constexpr char kBasic[] = "basic";    // "Basic " + base64 of the credential (user:password).
inline constexpr char kRaw[] = "raw";        // The credential is the whole header value.
}  // namespace scheme

// True for the three schemes above.
bool isKnownScheme(std::string_view scheme);

struct Entry {
  std::string label;
  std::string standIn;  // The whole Moonwicket key.
  std::string scheme;   // One of the scheme words; "bearer" unless the user chose another.
  std::string real;     // The real credential.
  std::string dest;     // Destination URL text.
  std::optional<bool> paused;
  Policy policy{};
  // The key a rotation with a grace period retired, accepted until previousUntil (Unix seconds).
  std::optional<std::string> previousStandIn{};
  std::optional<std::int64_t> previousUntil{};

  bool isPaused() const { return paused.value_or(false); }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The stored bytes: a compact JSON object; `paused`, the policy members, `previousStandIn` and
// `previousUntil` only when present.
std::string encodeEntry(const Entry& entry);
// Reads the stored bytes; absent on any other shape (the five texts are required, `paused`
// is a boolean, null or missing, the policy members and the previous key follow readPolicy's
// rules, `previousStandIn` is a text, `previousUntil` an integer; other keys are ignored).
// Never throws.
std::optional<Entry> decodeEntry(std::string_view bytes);

}  // namespace mwk::store
