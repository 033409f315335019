/*
 * Keeps tunnels as JSON items in the store, checks hostnames, and creates new tunnels at
 * Cloudflare. Reading goes from the store's account names through loadTunnel() to
 * decodeTunnelRecord(), which refuses items with missing fields or malformed ids. provision()
 * makes the remote calls in a fixed order and returns a record without storing it, so the caller
 * must do that. It shares labelOf() with validHostname(), so the name that was checked is also the
 * one the tunnel is called after.
 */
#include "cloudflare/tunnel_records.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/unicode_text.h"

namespace mwk::cloudflare {
namespace {

using Json = nlohmann::json;

// The members that must be present as text. decodeTunnelRecord() reads by these names without
// further checks, so a new field belongs here, in the encoder and in the decoder.
constexpr const char* kFields[] = {"tunnelId",  "hostname", "service",    "zoneId",
                                   "accountId", "recordId", "tunnelToken"};

bool isAsciiLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// H without its last (characters of Z plus one) characters, counted in grapheme clusters;
// empty when H has no more characters than that. REQUIRES: both valid UTF-8.
std::string_view labelOf(std::string_view hostname, std::string_view zone) {
  if (core::isAscii(hostname) && core::isAscii(zone)) {
    // In ASCII only CR LF joins two bytes into one character, and no such pair can straddle
    // the dot, so the count of characters equals the count of bytes here.
    if (hostname.size() <= zone.size() + 1) return {};
    return hostname.substr(0, hostname.size() - zone.size() - 1);
  }
  // Beyond ASCII, characters and bytes differ. "bücher.example.com" has 18 characters, of which 12
  // are dropped; the 6 that remain take 7 bytes, as "ü" needs two.
  const std::size_t total = core::graphemeCount(hostname);
  const std::size_t dropped = core::graphemeCount(zone) + 1;
  if (total <= dropped) return {};
  return hostname.substr(0, core::graphemePrefixLength(hostname, total - dropped).value_or(0));
}

icu::UnicodeString utf16(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The first code point of valid, non-empty UTF-8 `text`, and whether it is the only one.
std::pair<UChar32, bool> firstCodePoint(std::string_view text) {
  const core::Utf8Sequence first = core::utf8SequenceAt(text, 0);
  return {static_cast<UChar32>(first.codePoint), first.length == text.size()};
}

// One user-perceived character (a grapheme cluster in valid UTF-8) as a lowercase letter.
bool isLowercaseCharacter(std::string_view character) {
  const auto [point, single] = firstCodePoint(character);
  // The quick answer for a single code point. Clusters of several, such as a letter with a
  // combining accent, are judged by case mapping below.
  if (single && u_hasBinaryProperty(point, UCHAR_LOWERCASE)) return true;
  const icu::UnicodeString text = utf16(character);
  icu::UnicodeString lowered = text;
  // The root locale keeps language rules such as the Turkish dotless i out of the result.
  lowered.toLower(icu::Locale::getRoot());
  if (lowered != text) return false;
  if (single && u_hasBinaryProperty(point, UCHAR_CASED)) return true;
  icu::UnicodeString uppered = text;
  uppered.toUpper(icu::Locale::getRoot());
  // Unchanged by lowercasing is not enough: "日" has no case and must come out false, so
  // uppercasing has to change the text.
  return uppered != text;
}

// Looks at the first code point alone, so marks that follow it are ignored. Numeric characters
// beyond digits count too, such as "½".
bool isNumberCharacter(std::string_view character) {
  return u_getIntPropertyValue(firstCodePoint(character).first, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Accepts one label: a dot is neither letter, number nor hyphen, so "a.b" fails. Capitals fail as
// well.
bool validLabel(std::string_view label) {
  if (label.empty() || label.front() == '-') return false;
  if (core::isAscii(label)) {
    for (const char c : label) {
      if (!isAsciiLabelByte(c)) return false;
    }
    return true;
  }
  while (!label.empty()) {
    // If no length is found, the rest is taken as one character, so the loop still ends.
    const std::size_t length = core::graphemePrefixLength(label, 1).value_or(label.size());
    const std::string_view character = label.substr(0, length);
    if (character != "-" && !isLowercaseCharacter(character) && !isNumberCharacter(character)) {
      return false;
    }
    label.remove_prefix(length);
  }
  return true;
}

}  // namespace

std::string encodeTunnelRecord(const TunnelRecord& record) {
  const Json json = {{"tunnelId", record.tunnelId},      {"hostname", record.hostname},
                     {"service", record.service},        {"zoneId", record.zoneId},
                     {"accountId", record.accountId},    {"recordId", record.recordId},
                     {"tunnelToken", record.tunnelToken}};
  // dump() throws when a field is not valid UTF-8.
  return json.dump();
}

std::optional<TunnelRecord> decodeTunnelRecord(std::string_view bytes) {
  // The last argument turns parse exceptions off; broken text gives a discarded value instead.
  const Json json = Json::parse(bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  for (const char* field : kFields) {
    const auto it = json.find(field);
    if (it == json.end() || !it->is_string()) return std::nullopt;
  }
  // `json` is const, where operator[] requires the key to exist; the loop above guarantees it.
  const auto text = [&](const char* field) { return json[field].get<std::string>(); };
  // Ids name files and API paths; an empty record id marks a DNS record already deleted.
  const std::string recordId = text("recordId");
  if (!validCloudflareId(text("tunnelId")) || !validCloudflareId(text("zoneId")) ||
      !validCloudflareId(text("accountId")) ||
      (!recordId.empty() && !validCloudflareId(recordId))) {
    return std::nullopt;
  }
  return TunnelRecord{text("tunnelId"),  text("hostname"), text("service"),    text("zoneId"),
                      text("accountId"), text("recordId"), text("tunnelToken")};
}

std::optional<CloudflareClient> cloudflareClient(const store::Store& store,
                                                 platform::HttpsTransport& transport,
                                                 std::string base) {
  auto token = store.loadData(kTokenAccount);
  if (!token || !core::isValidUtf8(*token)) return std::nullopt;
  return std::optional<CloudflareClient>(std::in_place, transport, std::move(*token),
                                         std::move(base));
}

bool validHostname(std::string_view hostname, std::string_view zone) {
  // The size test comes first because the index below would wrap around for a hostname no longer
  // than its zone. The dot test keeps out lookalikes: in "notexample.com" the byte before
  // "example.com" is 't'.
  if (hostname.size() <= zone.size() || !hostname.ends_with(zone) ||
      hostname[hostname.size() - zone.size() - 1] != '.') {
    return false;
  }
  // labelOf() requires valid UTF-8, so this must precede it.
  if (!core::isValidUtf8(hostname) || !core::isValidUtf8(zone)) return false;
  return validLabel(labelOf(hostname, zone));
}

std::string tunnelAccount(const std::string& id) { return kTunnelAccountPrefix + id; }

std::optional<TunnelRecord> loadTunnel(const store::Store& store, const std::string& id) {
  // A missing item and one that does not decode look the same to the caller.
  const auto bytes = store.loadData(tunnelAccount(id));
  if (!bytes) return std::nullopt;
  return decodeTunnelRecord(*bytes);
}

std::vector<std::pair<std::string, TunnelRecord>> storedTunnels(const store::Store& store) {
  const std::string_view prefix = kTunnelAccountPrefix;
  std::vector<std::pair<std::string, TunnelRecord>> tunnels;
  for (const std::string& account : store.accounts()) {
    if (!account.starts_with(prefix)) continue;
    std::string id = account.substr(prefix.size());
    // Items that do not decode are skipped. The id returned is the one from the account name, not
    // the record's own tunnelId.
    if (auto record = loadTunnel(store, id)) {
      tunnels.emplace_back(std::move(id), std::move(*record));
    }
  }
  return tunnels;
}

TunnelRecord provision(const CloudflareClient& client, const std::string& zone,
                       const std::string& hostname, const std::string& service) {
  // Comes first because it changes nothing: an unknown zone fails before a tunnel exists.
  auto [zoneId, accountId] = client.zoneNamed(zone);
  const std::string label(core::isValidUtf8(hostname) && core::isValidUtf8(zone)
                              ? labelOf(hostname, zone)
                              : std::string_view());
  // Stays outside the try: if this throws, there is no tunnel id to undo with.
  auto [tunnelId, tunnelToken] = client.createTunnel(accountId, "moonwicket-" + label);
  std::string recordId;
  try {
    client.setIngress(accountId, tunnelId, hostname, service);
    // The last remote step, so the undo has just the tunnel to delete. A later step that can fail
    // would have to remove this record too.
    recordId = client.createRecord(zoneId, hostname, tunnelId);
  } catch (...) {
    // The undo's own failure is dropped: the failure of the step is what the caller hears.
    try {
      client.deleteTunnel(accountId, tunnelId);
    } catch (...) {
    }
    // The inner handler has finished, so this rethrows the error of the failed step, not that of
    // the undo.
    throw;
  }
  return TunnelRecord{std::move(tunnelId),
                      hostname,
                      service,
                      std::move(zoneId),
                      std::move(accountId),
                      std::move(recordId),
                      std::move(tunnelToken)};
}

}  // namespace mwk::cloudflare
