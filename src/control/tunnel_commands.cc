/*
 * Creates, lists and deletes tunnels, keeping three things in step: the objects at Cloudflare, the
 * stored record and the local connector. Creation provisions a record, stores it, then starts the
 * connector from it. Deletion needs that stored record, because it holds the ids to delete.
 * Listing reads local state only. Exceptions from the Cloudflare steps, and from the save during
 * creation, end in a note and a failure reply; those from marking or removing a stored item during
 * deletion are swallowed.
 */
#include "control/tunnel_commands.h"

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudflare/cloudflare_client.h"
#include "cloudflare/tunnel_records.h"
#include "control/reply_texts.h"
#include "guard/decision.h"

namespace mwk::control {
namespace {

using cloudflare::cloudflareClient;
using cloudflare::encodeTunnelRecord;
using cloudflare::errorText;
using cloudflare::loadTunnel;
using cloudflare::tunnelAccount;
using cloudflare::TunnelRecord;
using cloudflare::validHostname;

constexpr char kFieldsRequired[] =
    "a zone, a hostname one level below it, and a local service address are required";
constexpr char kNoTunnel[] = "no tunnel with that id";

}  // namespace

ControlResponse addTunnel(const ControlContext& context, const ControlRequest& request) {
  const auto client = cloudflareClient(context.store, context.https, context.cloudflareApi);
  if (!client) return ControlResponse::failure(kConnectFirst);
  // The presence tests must come first, since the two validators dereference the optional fields.
  if (!request.zone || !request.hostname || !request.dest ||
      !validHostname(*request.hostname, *request.zone) || !guard::hostPort(*request.dest)) {
    return ControlResponse::failure(kFieldsRequired);
  }
  TunnelRecord record;
  try {
    record = cloudflare::provision(*client, *request.zone, *request.hostname, *request.dest);
    // Stored before the connector starts, so a started tunnel has a record that removeTunnel can
    // load. If saving throws, the connector is not started.
    context.store.saveData(tunnelAccount(record.tunnelId), encodeTunnelRecord(record));
  } catch (const std::exception& error) {
    context.note("create tunnel failed: " + errorText(error));
    return ControlResponse::failure(errorText(error));
  }
  context.tunnels.start(record);
  context.note("created tunnel " + record.tunnelId + " for " + record.hostname);
  ControlResponse reply = ControlResponse::success();
  reply.id = record.tunnelId;
  reply.label = record.hostname;
  reply.dest = *request.dest;
  return reply;
}

ControlResponse listTunnels(const ControlContext& context, const ControlRequest& request) {
  std::map<std::string, cloudflare::ConnectorHealth> connectors;
  if (request.connectors.value_or(false)) {
    for (cloudflare::ConnectorHealth& health : context.tunnels.health()) {
      // Copied out first, so the key does not depend on an object that is being moved from.
      std::string id = health.tunnelId;
      connectors.emplace(std::move(id), std::move(health));
    }
  }
  std::vector<ControlItem> items;
  for (const auto& [id, record] : cloudflare::storedTunnels(context.store)) {
    ControlItem& item =
        items.emplace_back(ControlItem{id, record.hostname, record.service, std::nullopt});
    if (auto connector = connectors.find(id); connector != connectors.end()) {
      item.connector = connector->second;
    }
  }
  return ControlResponse::listing(std::move(items));
}

ControlResponse removeTunnel(const ControlContext& context, const ControlRequest& request) {
  // Without an id the record stays empty, so a missing id and an id with no loadable record get
  // the same reply.
  std::optional<TunnelRecord> record;
  if (request.id) record = loadTunnel(context.store, *request.id);
  if (!record) return ControlResponse::failure(kNoTunnel);
  const auto client = cloudflareClient(context.store, context.https, context.cloudflareApi);
  if (!client) return ControlResponse::failure(kConnectFirst);
  const std::string& id = *request.id;

  // Stopped before Cloudflare is asked anything, and not restarted when a later step fails.
  context.tunnels.stop(id);
  try {
    // An empty recordId marks a DNS record already deleted by an earlier, failed attempt.
    if (!record->recordId.empty()) {
      // The DNS record goes first. If this call throws, the tunnel is not touched and the stored
      // record still holds its recordId, so a repeated request starts from here again.
      client->deleteRecord(record->zoneId, record->recordId);
      record->recordId.clear();
      try {
        context.store.saveData(tunnelAccount(id), encodeTunnelRecord(*record));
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
  ControlResponse reply = ControlResponse::success();
  reply.id = id;
  return reply;
}

}  // namespace mwk::control
