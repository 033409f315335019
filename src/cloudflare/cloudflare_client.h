#pragma once
// CloudflareClient: the service's only way to the Cloudflare API v4. One authenticated JSON
// request at a time (`call`), answered within a hard ceiling, the envelope turned into its
// result or a CloudflareError; and the eight API operations the service uses.
// Thread-safety: immutable after construction; every call blocks its calling thread. The
// transport must outlive the client.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/https_transport.h"

namespace mwk::cloudflare {

inline constexpr char kCloudflareApiBase[] = "https://api.cloudflare.com/client/v4";
inline constexpr char kTunnelRoutingDomain[] = "cfargotunnel.com";
inline constexpr std::chrono::milliseconds kCallCeiling{35'000};

// A failure with its one-line text. The text is Cloudflare's own in part and may hold a NUL
// byte: description() is all of it, what() only what comes before the first NUL.
class CloudflareError : public std::runtime_error {
 public:
  explicit CloudflareError(const std::string& description)
      : std::runtime_error(description), description_(description) {}
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

// The text of a failure for a note or a reply: a CloudflareError's whole description, else
// what().
std::string errorText(const std::exception& error);

// The base URL for `override` (the value of MWK_CF_API_BASE, absent when unset): the override
// only when it reads as a URL of scheme http and host exactly 127.0.0.1, with no user part, no
// query or fragment, and at most a port and a path; else the API's own.
std::string cloudflareApiBase(const std::optional<std::string>& override);

// True for an id as Cloudflare gives them (tunnels, zones, accounts, DNS records): 1 to 64
// ASCII letters, digits and hyphens. Ids go into store accounts, file names and API paths;
// an answer with any other id is a failed answer.
bool validCloudflareId(std::string_view id);

// A query value percent-encoded with the characters RFC 3986 allows in a query left as they are.
std::string percentEncodeQuery(std::string_view value);

class CloudflareClient {
 public:
  // `base`: the API's base URL, as cloudflareApiBase gives it.
  CloudflareClient(platform::HttpsTransport& transport, std::string token,
                   std::string base = kCloudflareApiBase,
                   std::chrono::milliseconds ceiling = kCallCeiling);

  // One request: base + path (query included, already encoded), optional JSON object body.
  // Returns the envelope's result; throws CloudflareError.
  nlohmann::json call(const std::string& method, const std::string& path,
                      const std::optional<nlohmann::json>& body = std::nullopt) const;
  // The envelope's result, or CloudflareError.
  static nlohmann::json unwrap(std::string_view data, int status);

  // The API operations; each is one call and throws what it throws (or its own error).
  std::vector<std::string> zoneNames() const;
  std::pair<std::string, std::string> zoneNamed(const std::string& name) const;  // zone, account
  std::pair<std::string, std::string> createTunnel(const std::string& account,
                                                   const std::string& name) const;  // id, token
  void setIngress(const std::string& account, const std::string& tunnel,
                  const std::string& hostname, const std::string& service) const;
  std::string createRecord(const std::string& zone, const std::string& hostname,
                           const std::string& tunnel) const;
  bool recordExists(const std::string& zone, const std::string& hostname) const;
  void deleteRecord(const std::string& zone, const std::string& record) const;
  void deleteTunnel(const std::string& account, const std::string& tunnel) const;

  const std::string& base() const { return base_; }

 private:
  platform::HttpsTransport& transport_;
  std::string token_;
  std::string base_;
  std::chrono::milliseconds ceiling_;
};

}  // namespace mwk::cloudflare
