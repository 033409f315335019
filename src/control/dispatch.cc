#include "control/dispatch.h"

#include <string_view>
#include <utility>

#include "control/account_commands.h"
#include "control/entry_changes.h"
#include "control/entry_commands.h"
#include "control/tunnel_commands.h"

namespace mwk::control {
namespace {

constexpr std::string_view kFallback = "{\"ok\":false}\n";

// Two separate waits on the log's queue: an event may be counted in stats but not listed.
ControlResponse activityReply(const ControlContext& context, const ControlRequest&) {
  ControlResponse reply = ControlResponse::success();
  reply.events = context.activity.recent(200);
  reply.stats = context.activity.statsToday(context.clock.startOfToday());
  return reply;
}

// A command that reads no field of the request.
template <ControlResponse (*run)(const ControlContext&)>
ControlResponse withoutRequest(const ControlContext& context, const ControlRequest&) {
  return run(context);
}

struct Command {
  std::string_view name;
  ControlResponse (*run)(const ControlContext&, const ControlRequest&);
};

// Names compare as whole strings: case matters and nothing is trimmed.
constexpr Command kCommands[] = {
    {"add", addEntry},
    {"show", showEntry},
    {"list", [](const ControlContext& c, const ControlRequest&) { return listEntries(c); }},
    {"remove", removeEntry},
    {"pause",
     [](const ControlContext& c, const ControlRequest& r) { return setPaused(c, r, true); }},
    {"resume",
     [](const ControlContext& c, const ControlRequest& r) { return setPaused(c, r, false); }},
    {"edit", editEntry},
    {"rotate", rotateEntry},
    {"activity", activityReply},
    {"cf-status", withoutRequest<cloudflareStatus>},
    {"cf-connect", connectCloudflare},
    {"cf-disconnect", withoutRequest<disconnectCloudflare>},
    {"cf-verify", withoutRequest<verifyCloudflare>},
    {"cf-zones", withoutRequest<listZones>},
    {"name-check", checkName},
    {"tunnel-create", addTunnel},
    {"tunnel-list", withoutRequest<listTunnels>},
    {"tunnel-delete", removeTunnel},
};

}  // namespace

ControlResponse dispatch(const ControlContext& context, const ControlRequest& request) {
  for (const Command& command : kCommands) {
    if (command.name == request.cmd) return command.run(context, request);
  }
  return ControlResponse::failure("unknown command");
}

std::string controlReply(const ControlContext& context, std::string_view request) noexcept {
  try {
    const auto read = readRequest(request);
    const ControlResponse response =
        read ? dispatch(context, *read) : ControlResponse::failure("could not read the request");
    if (auto text = writeResponse(response)) {
      text->push_back('\n');
      return std::move(*text);
    }
  } catch (...) {
    // Handlers put their failures in the reply; only resource exhaustion ends up here.
  }
  return std::string(kFallback);
}

bool controlRequestComplete(std::string_view buffer, std::size_t scanned) {
  return buffer.find('\n', scanned) != std::string_view::npos;
}

}  // namespace mwk::control
