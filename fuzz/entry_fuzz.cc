// decodeEntry over any bytes: it must agree with a reading of the whole JSON document by the
// rules of the stored form, and whatever decodes must survive encodeEntry and decodeEntry
// unchanged and encode to the same bytes the second time.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/entry.h"

namespace {

using mwk::store::Entry;

// The reading rules applied to a parsed document: the slow, obvious way.
std::optional<Entry> readDocument(std::string_view bytes) {
  const auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Entry entry;
  for (auto [key, out] : {std::pair{"label", &entry.label}, std::pair{"standIn", &entry.standIn},
                          std::pair{"scheme", &entry.scheme}, std::pair{"real", &entry.real},
                          std::pair{"dest", &entry.dest}}) {
    if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
    *out = json[key].get<std::string>();
  }
  if (json.contains("paused") && !json["paused"].is_null()) {
    if (!json["paused"].is_boolean()) return std::nullopt;
    entry.paused = json["paused"].get<bool>();
  }
  if (!mwk::store::readPolicy(json, entry.policy) ||
      !mwk::store::readOptionalInteger(json, "previousUntil", entry.previousUntil)) {
    return std::nullopt;
  }
  if (json.contains("previousStandIn") && !json["previousStandIn"].is_null()) {
    if (!json["previousStandIn"].is_string()) return std::nullopt;
    entry.previousStandIn = json["previousStandIn"].get<std::string>();
  }
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto entry = mwk::store::decodeEntry(bytes);
  if (entry != readDocument(bytes)) std::abort();
  if (!entry) return 0;
  const std::string encoded = mwk::store::encodeEntry(*entry);
  const auto again = mwk::store::decodeEntry(encoded);
  if (!again || *again != *entry) std::abort();
  if (mwk::store::encodeEntry(*again) != encoded) std::abort();
  // "paused" is written exactly when present.
  if (nlohmann::json::parse(encoded).contains("paused") != entry->paused.has_value()) std::abort();
  return 0;
}
