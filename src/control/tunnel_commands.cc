#include "control/tunnel_commands.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudflare/cloudflare_client.h"
#include "cloudflare/tunnel_records.h"
#include "guard/decision.h"

namespace mwk::control {
namespace {

using cloudflare::errorText;
using cloudflare::TunnelRecord;

constexpr char kConnectFirst[] = "connect to Cloudflare first";
constexpr char kFieldsRequired[] =
    "a zone, a hostname one level below it, and a local service address are required";
constexpr char kNoTunnel[] = "no tunnel with that id";

std::string tunnelAccount(const std::string& id) { return cloudflare::kTunnelAccountPrefix + id; }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

ControlResponse createTunnel(const ControlContext& context, const ControlRequest& request) {
  const auto client = cloudflare::cloudflareClient(context.store, context.https);
  if (!client) return ControlResponse::failure(kConnectFirst);
  if (!request.zone || !request.hostname || !request.dest ||
      !cloudflare::validHostname(*request.hostname, *request.zone) || !guard::hostPort(*request.dest)) {
    return ControlResponse::failure(kFieldsRequired);
  }
  TunnelRecord record;
  try {
    record = cloudflare::provision(*client, *request.zone, *request.hostname, *request.dest);
    context.store.saveData(tunnelAccount(record.tunnelId), cloudflare::encodeTunnelRecord(record));
  } catch (const std::exception& error) {
    context.note("create tunnel failed: " + errorText(error));
    return ControlResponse::failure(errorText(error));
  }
  context.tunnels.start(record);
  context.note("created tunnel " + record.tunnelId + " for " + record.hostname);
  ControlResponse reply;
  reply.ok = true;
  reply.id = record.tunnelId;
  reply.label = record.hostname;
  reply.dest = *request.dest;
  return reply;
}

ControlResponse listTunnels(const ControlContext& context) {
  const std::string_view prefix = cloudflare::kTunnelAccountPrefix;
  std::vector<ControlItem> items;
  for (const std::string& account : context.store.ids()) {
    if (!startsWith(account, prefix)) continue;
    const std::string id = account.substr(prefix.size());
    if (const auto record = cloudflare::loadTunnel(context.store, id)) {
      items.push_back({id, record->hostname, record->service, std::nullopt});
    }
  }
  ControlResponse reply;
  reply.ok = true;
  reply.items = std::move(items);
  return reply;
}

ControlResponse deleteTunnel(const ControlContext& context, const ControlRequest& request) {
  std::optional<TunnelRecord> record;
  if (request.id) record = cloudflare::loadTunnel(context.store, *request.id);
  if (!record) return ControlResponse::failure(kNoTunnel);
  const auto client = cloudflare::cloudflareClient(context.store, context.https);
  if (!client) return ControlResponse::failure(kConnectFirst);
  const std::string& id = *request.id;

  // Stopped before Cloudflare is asked anything, and not restarted when a later step fails.
  context.tunnels.stop(id);
  try {
    // An empty recordId marks a DNS record already deleted by an earlier, failed attempt.
    if (!record->recordId.empty()) {
      client->deleteRecord(record->zoneId, record->recordId);
      record->recordId.clear();
      try {
        context.store.saveData(tunnelAccount(id), cloudflare::encodeTunnelRecord(*record));
      } catch (const std::exception&) {
        // Only a repetition needs the mark; the tunnel deletion goes ahead without it.
      }
    }
    client->deleteTunnel(record->accountId, record->tunnelId);
  } catch (const std::exception& error) {
    context.note("delete tunnel failed: " + errorText(error));
    return ControlResponse::failure(errorText(error));
  }
  try {
    context.store.remove(tunnelAccount(id));
  } catch (const std::exception&) {
    // The removal's result is not looked at.
  }
  context.note("deleted tunnel " + id);
  ControlResponse reply;
  reply.ok = true;
  reply.id = id;
  return reply;
}

}  // namespace mwk::control
