#pragma once
// Entry: one connection (label, Moonwicket key, scheme, real credential, destination, pause
// flag) and its stored JSON form. A plain value; safe to copy between threads.
#include <optional>
#include <string>
#include <string_view>

namespace mwk::store {

struct Entry {
  std::string label;
  std::string standIn;  // The whole Moonwicket key.
  std::string scheme;   // "bearer" for every entry the service makes.
  std::string real;     // The real credential.
  std::string dest;     // Destination URL text.
  std::optional<bool> paused;

  bool isPaused() const { return paused.value_or(false); }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The stored bytes: a compact JSON object; `paused` only when present.
std::string encodeEntry(const Entry& entry);
// Reads the stored bytes; absent on any other shape (the five texts are required, `paused`
// is a boolean, null or missing, other keys are ignored). Never throws.
std::optional<Entry> decodeEntry(std::string_view bytes);

}  // namespace mwk::store
