/*
 * Answers the account commands using the Cloudflare API and the token kept in the store.
 * Connecting takes its token from the request, while verifying, listing zones and checking a name
 * build a client from the stored token and answer kConnectFirst when there is none. An exception
 * from one of their calls becomes a failure reply with its errorText. Status only tries to build a
 * client and sends no request.
 */
#include "control/account_commands.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudflare/cloudflare_client.h"
#include "cloudflare/tunnel_records.h"
#include "control/reply_texts.h"

namespace mwk::control {
namespace {

using cloudflare::CloudflareClient;
using cloudflare::cloudflareClient;
using cloudflare::errorText;
using cloudflare::validHostname;

constexpr char kTokenRequired[] = "a Cloudflare token is required";
constexpr char kZoneAndHostname[] = "a zone and a hostname one level below it are required";
constexpr char kVerifyPath[] = "/user/tokens/verify";

}  // namespace

ControlResponse connectCloudflare(const ControlContext& context, const ControlRequest& request) {
  if (!request.token || request.token->empty()) return ControlResponse::failure(kTokenRequired);
  const std::string& token = *request.token;
  try {
    // The candidate is tested before it replaces anything stored.
    CloudflareClient(context.https, token, context.cloudflareApi).call("GET", kVerifyPath);
    // Reached only when the call did not throw, so a refused token leaves the earlier one in
    // place. A failed save is answered and noted in the same way as a refusal.
    context.store.saveData(cloudflare::kTokenAccount, token);
  } catch (const std::exception& error) {
    context.note("cloudflare connect failed: " + errorText(error));
    return ControlResponse::failure(errorText(error));
  }
  context.note("cloudflare token stored");
  return ControlResponse::success();
}

ControlResponse disconnectCloudflare(const ControlContext& context) {
  bool removed = false;
  try {
    // With no token stored this stays false and the command still succeeds, so a repeated
    // disconnect differs only in its note.
    removed = context.store.remove(cloudflare::kTokenAccount) == platform::kSuccess;
  } catch (const std::exception&) {
  }
  context.note(std::string("cloudflare token removed: ") + (removed ? "true" : "false"));
  return ControlResponse::success();
}

ControlResponse verifyCloudflare(const ControlContext& context) {
  const auto client = cloudflareClient(context.store, context.https, context.cloudflareApi);
  // A stored token that is not valid UTF-8 gives no client either, the same as no token.
  if (!client) return ControlResponse::failure(kConnectFirst);
  try {
    client->call("GET", kVerifyPath);
  } catch (const std::exception& error) {
    return ControlResponse::failure(errorText(error));
  }
  return ControlResponse::success();
}

ControlResponse listZones(const ControlContext& context) {
  const auto client = cloudflareClient(context.store, context.https, context.cloudflareApi);
  if (!client) return ControlResponse::failure(kConnectFirst);
  std::vector<std::string> names;
  try {
    names = client->zoneNames();
  } catch (const std::exception& error) {
    return ControlResponse::failure(errorText(error));
  }
  std::vector<ControlItem> items;
  items.reserve(names.size());
  // The zone's name serves as both id and label. An account without zones still gets a list, an
  // empty one.
  for (const std::string& name : names) items.push_back({name, name, "", std::nullopt});
  ControlResponse reply = ControlResponse::success();
  reply.items = std::move(items);
  return reply;
}

ControlResponse checkName(const ControlContext& context, const ControlRequest& request) {
  const auto client = cloudflareClient(context.store, context.https, context.cloudflareApi);
  if (!client) return ControlResponse::failure(kConnectFirst);
  // Comes after the client, so a missing token is reported ahead of bad fields, and before any
  // call. In zone example.com, app.example.com passes; a.b.example.com, App.example.com and
  // example.com itself do not.
  if (!request.zone || !request.hostname || !validHostname(*request.hostname, *request.zone)) {
    return ControlResponse::failure(kZoneAndHostname);
  }
  bool exists;
  try {
    // The record lookup needs the zone's id, so this comes first; a zone that is not in the
    // account throws here and no second request is sent.
    const std::string zoneId = client->zoneNamed(*request.zone).first;
    exists = client->recordExists(zoneId, *request.hostname);
  } catch (const std::exception& error) {
    return ControlResponse::failure(errorText(error));
  }
  ControlResponse reply = ControlResponse::success();
  reply.available = !exists;
  return reply;
}

ControlResponse cloudflareStatus(const ControlContext& context) {
  ControlResponse reply = ControlResponse::success();
  reply.label = cloudflareClient(context.store, context.https, context.cloudflareApi)
                    ? "connected"
                    : "not connected";
  return reply;
}

}  // namespace mwk::control
