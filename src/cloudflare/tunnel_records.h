#pragma once
// Tunnel records and provisioning: the stored record of one provisioned tunnel, the client
// made from the stored Cloudflare token, the one-level-below-the-zone hostname rule, and
// provision (tunnel, ingress, DNS record, with the tunnel undone when a later step fails).
// Thread-safety: stateless; safe on any thread, concurrently.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudflare/cloudflare_client.h"
#include "platform/https_transport.h"
#include "store/store.h"

namespace mwk::cloudflare {

inline constexpr char kTokenAccount[] = "cloudflare-token";
inline constexpr char kTunnelAccountPrefix[] = "tunnel:";

struct TunnelRecord {
  std::string tunnelId;
  std::string hostname;
  std::string service;
  std::string zoneId;
  std::string accountId;
  std::string recordId;
  std::string tunnelToken;  // A secret: never logged, never in a reply.

  friend bool operator==(const TunnelRecord&, const TunnelRecord&) = default;
};

// The stored JSON form: all seven members, compact. Throws nlohmann::json::type_error when a
// field is not UTF-8.
std::string encodeTunnelRecord(const TunnelRecord& record);
// Absent unless `bytes` is one JSON object with all seven members as texts (others ignored)
// whose ids have the form Cloudflare gives (validCloudflareId; the record id may be empty).
std::optional<TunnelRecord> decodeTunnelRecord(std::string_view bytes);

// A client made from the stored token, for the API at `base`; absent when no token is stored
// or it is not UTF-8.
std::optional<CloudflareClient> cloudflareClient(const store::Store& store,
                                                 platform::HttpsTransport& transport,
                                                 std::string base);
// True when `hostname` is "." + `zone` (exact bytes) below one label of lowercase letters,
// numbers and hyphens, counted as user-perceived characters, that does not begin with "-".
bool validHostname(std::string_view hostname, std::string_view zone);
// The store account of tunnel `id`: "tunnel:" + id.
std::string tunnelAccount(const std::string& id);
// The record stored under "tunnel:" + id; absent when missing or unreadable.
std::optional<TunnelRecord> loadTunnel(const store::Store& store, const std::string& id);
// Every stored record that can be read, with its id (the account after "tunnel:"), in the
// store's order of accounts; missing or unreadable records are left out.
std::vector<std::pair<std::string, TunnelRecord>> storedTunnels(const store::Store& store);
// Zone lookup, tunnel, ingress, DNS record; throws the failing step's error after undoing the
// tunnel where one was made.
TunnelRecord provision(const CloudflareClient& client, const std::string& zone,
                       const std::string& hostname, const std::string& service);

}  // namespace mwk::cloudflare
