#include "cloudflare/cloudflare_client.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <string_view>

namespace mwk::cloudflare {
namespace {

bool validPort(std::string_view port) {
  return port.size() < 5 || (port.size() == 5 && port <= "65535");
}

// An absolute URL by RFC 3986 that names a usable port. Boost.URL's parser lets through a path
// that does not begin with "/" after an authority ("http://h:x/p"), so that is checked here.
bool validUrl(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return false;
  if (url->has_authority() && !url->encoded_path().empty() &&
      !url->encoded_path().starts_with('/')) {
    return false;
  }
  return validPort(url->port());
}

// http://127.0.0.1[:port][/path], nothing else: no user part that would make the text name
// another host ("http://127.0.0.1:1@10.0.0.2"), no query or fragment to spoil the paths
// appended to it.
bool loopbackBase(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme() != "http" || !url->has_authority() || url->has_userinfo() ||
      url->host_type() != boost::urls::host_type::ipv4 || url->encoded_host() != "127.0.0.1" ||
      url->has_query() || url->has_fragment() || !validPort(url->port())) {
    return false;
  }
  return url->encoded_path().empty() || url->encoded_path().starts_with('/');
}

}  // namespace

std::string errorText(const std::exception& error) {
  if (const auto* cloudflare = dynamic_cast<const CloudflareError*>(&error)) {
    return cloudflare->description();
  }
  return error.what();
}

std::string cloudflareApiBase(const std::optional<std::string>& override) {
  if (override && loopbackBase(*override)) return *override;
  return kCloudflareApiBase;
}

bool validCloudflareId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

CloudflareClient::CloudflareClient(platform::HttpsTransport& transport, std::string token,
                                   std::string base, std::chrono::milliseconds ceiling)
    : transport_(transport), token_(std::move(token)), base_(std::move(base)), ceiling_(ceiling) {}

nlohmann::json CloudflareClient::call(const std::string& method, const std::string& path,
                                      const std::optional<nlohmann::json>& body) const {
  platform::HttpsRequest request;
  request.url = base_ + path;
  if (!validUrl(request.url)) throw CloudflareError("bad address");
  request.method = method;
  request.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  // dump() throws nlohmann::json::type_error for text that is not UTF-8; it goes to the caller.
  if (body) request.body = body->dump();

  platform::HttpsOutcome outcome = transport_.send(request, ceiling_);
  if (outcome.timedOut) {
    // The text names the service's ceiling, whatever this client's own.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kCallCeiling).count();
    throw CloudflareError("could not reach Cloudflare: no answer in " + std::to_string(seconds) +
                          " seconds");
  }
  if (outcome.failure) throw CloudflareError("could not reach Cloudflare: " + *outcome.failure);
  return unwrap(outcome.data, outcome.status);
}

nlohmann::json CloudflareClient::unwrap(std::string_view data, int status) {
  nlohmann::json envelope = nlohmann::json::parse(data, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    throw CloudflareError("Cloudflare answered with something unreadable (status " +
                          std::to_string(status) + ")");
  }
  auto success = envelope.find("success");
  if (success != envelope.end() && success->is_boolean() && success->get<bool>()) {
    auto result = envelope.find("result");
    return result != envelope.end() ? *result : nlohmann::json();
  }

  std::string reason = "no reason given";
  auto errors = envelope.find("errors");
  if (errors != envelope.end() && errors->is_array() &&
      std::all_of(errors->begin(), errors->end(),
                  [](const nlohmann::json& error) { return error.is_object(); })) {
    reason.clear();
    bool first = true;
    for (const nlohmann::json& error : *errors) {
      auto message = error.find("message");
      if (message == error.end() || !message->is_string()) continue;
      if (!first) reason += "; ";
      reason += message->get<std::string>();
      first = false;
    }
  }
  throw CloudflareError("Cloudflare refused: " + reason);
}

}  // namespace mwk::cloudflare
