// The eight API operations of CloudflareClient: one call each, then a few members of the result.
#include <algorithm>
#include <string>
#include <string_view>

#include "cloudflare/cloudflare_client.h"

namespace mwk::cloudflare {
namespace {

using Json = nlohmann::json;

// Passes the characters that may stand unescaped in a URL query. The ranges are spelled out, so
// the answer does not depend on the locale. '%' is not among them, so text that is already encoded
// gets encoded again: "%20" becomes "%2520".
bool queryAllowed(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The view leaves out the literal's terminator, so a zero byte is not found and is encoded as
  // "%00".
  return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// One item of another type rejects the whole list. An empty list passes, so a caller that reads
// the first item must also test empty().
bool isListOfObjects(const Json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_object(); });
}

// The member `key` of `object` when it is text.
const std::string* textMember(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return nullptr;
  // Points into `object`: the pointer must not outlive the parsed result, so callers copy the text
  // before they return.
  return member->get_ptr<const std::string*>();
}

// The member `key` of `object` when it is an id of the form Cloudflare gives.
const std::string* idMember(const Json& object, const char* key) {
  const std::string* id = textMember(object, key);
  return id != nullptr && validCloudflareId(*id) ? id : nullptr;
}

}  // namespace

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes: "é" gives "%C3%A9".
std::string percentEncodeQuery(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (char c : value) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex.
    auto byte = static_cast<unsigned char>(c);
    if (queryAllowed(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      // High half first: '#' is 0x23 and becomes "%23".
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

// Asks for one page of at most 50 zones. A result of another shape gives an empty list, while a
// failed call throws out of call().
std::vector<std::string> CloudflareClient::zoneNames() const {
  Json result = call("GET", "/zones?per_page=50");
  std::vector<std::string> names;
  if (isListOfObjects(result)) {
    for (const Json& zone : result) {
      if (const std::string* name = textMember(zone, "name")) names.push_back(*name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns zone id, then account id. An unusable answer ends in the same error as an empty one,
// which quotes `name` unencoded.
std::pair<std::string, std::string> CloudflareClient::zoneNamed(const std::string& name) const {
  Json result = call("GET", "/zones?name=" + percentEncodeQuery(name));
  if (isListOfObjects(result) && !result.empty()) {
    const Json& zone = result.front();
    const std::string* id = idMember(zone, "id");
    auto account = zone.find("account");
    if (id != nullptr && account != zone.end() && account->is_object()) {
      if (const std::string* accountId = idMember(*account, "id")) return {*id, *accountId};
    }
  }
  throw CloudflareError("no zone named " + name + " in this Cloudflare account");
}

// Returns tunnel id, then token. The id must have the valid form because later calls put it into
// paths; the token need only be text.
std::pair<std::string, std::string> CloudflareClient::createTunnel(const std::string& account,
                                                                   const std::string& name) const {
  Json result = call("POST", "/accounts/" + account + "/cfd_tunnel",
                     Json{{"name", name}, {"config_src", "cloudflare"}});
  if (result.is_object()) {
    const std::string* id = idMember(result, "id");
    const std::string* token = textMember(result, "token");
    if (id != nullptr && token != nullptr) return {*id, *token};
  }
  throw CloudflareError("Cloudflare did not return a tunnel");
}

void CloudflareClient::setIngress(const std::string& account, const std::string& tunnel,
                                  const std::string& hostname, const std::string& service) const {
  // Cloudflare tries ingress rules in order and wants the last one to match everything, so the
  // rule without a hostname must stay last.
  Json rules = Json::array(
      {Json{{"hostname", hostname}, {"service", service}}, Json{{"service", "http_status:404"}}});
  call("PUT", "/accounts/" + account + "/cfd_tunnel/" + tunnel + "/configurations",
       Json{{"config", Json{{"ingress", std::move(rules)}}}});
}

// Points the hostname at the tunnel's own name: tunnel "T-1" gives the content
// "T-1.cfargotunnel.com".
std::string CloudflareClient::createRecord(const std::string& zone, const std::string& hostname,
                                           const std::string& tunnel) const {
  Json result = call("POST", "/zones/" + zone + "/dns_records",
                     Json{{"type", "CNAME"},
                          {"name", hostname},
                          {"content", tunnel + "." + kTunnelRoutingDomain},
                          {"proxied", true},
                          {"comment", "Moonwicket connection"}});
  if (result.is_object()) {
    if (const std::string* id = idMember(result, "id")) return *id;
  }
  throw CloudflareError("Cloudflare did not return a DNS record");
}

bool CloudflareClient::recordExists(const std::string& zone, const std::string& hostname) const {
  Json result = call("GET", "/zones/" + zone + "/dns_records?name=" + percentEncodeQuery(hostname));
  // A record of whatever type counts. A result that is not a list of objects reads as no record.
  return isListOfObjects(result) && !result.empty();
}

void CloudflareClient::deleteRecord(const std::string& zone, const std::string& record) const {
  // The result is dropped: failure shows only as an exception from call().
  call("DELETE", "/zones/" + zone + "/dns_records/" + record);
}

void CloudflareClient::deleteTunnel(const std::string& account, const std::string& tunnel) const {
  call("DELETE", "/accounts/" + account + "/cfd_tunnel/" + tunnel);
}

}  // namespace mwk::cloudflare
