#include "control/dispatch.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "control/account_commands.h"
#include "control/entry_changes.h"
#include "control/entry_commands.h"
#include "control/tunnel_commands.h"

namespace mwk::control {
namespace {

constexpr std::string_view kFallback = "{\"ok\":false}\n";
constexpr std::string_view kUnknownCommandFigure = "unknown";

// Two separate waits on the log's queue: an event may be counted in stats but not listed.
// Today's hours and the numbered events travel only when asked for, so that a plain request
// is answered as it always was.
ControlResponse activityReply(const ControlContext& context, const ControlRequest& request) {
  ControlResponse reply = ControlResponse::success();
  if (request.after) {
    if (*request.after < 0) return ControlResponse::failure("after must be 0 or more");
    activity::ActivityLog::Since since =
        context.activity.since(static_cast<std::uint64_t>(*request.after));
    reply.events = std::move(since.events);
    reply.next = static_cast<std::int64_t>(since.next);
  } else {
    reply.events = context.activity.recent(200);
  }
  reply.stats = context.activity.statsToday(context.clock.startOfToday(), context.clock.now());
  if (!request.hourly.value_or(false)) {
    for (activity::ActivityStat& stat : *reply.stats) stat.hourly.reset();
  }
  return reply;
}

ControlResponse metricsReply(const ControlContext& context, const ControlRequest&) {
  if (context.metrics == nullptr) return ControlResponse::failure("no figures are kept");
  ControlResponse reply = ControlResponse::success();
  reply.metrics = metrics::figuresToJson(context.metrics->figures());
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
    {command::kAdd, addEntry},
    {command::kShow, showEntry},
    {command::kList, [](const ControlContext& c, const ControlRequest&) { return listEntries(c); }},
    {command::kRemove, removeEntry},
    {command::kPause,
     [](const ControlContext& c, const ControlRequest& r) { return setPaused(c, r, true); }},
    {command::kResume,
     [](const ControlContext& c, const ControlRequest& r) { return setPaused(c, r, false); }},
    {command::kEdit, editEntry},
    {command::kRotate, rotateEntry},
    {command::kActivity, activityReply},
    {command::kCfStatus, withoutRequest<cloudflareStatus>},
    {command::kCfConnect, connectCloudflare},
    {command::kCfDisconnect, withoutRequest<disconnectCloudflare>},
    {command::kCfVerify, withoutRequest<verifyCloudflare>},
    {command::kCfZones, withoutRequest<listZones>},
    {command::kNameCheck, checkName},
    {command::kTunnelCreate, addTunnel},
    {command::kTunnelList, listTunnels},
    {command::kTunnelDelete, removeTunnel},
    {command::kMetrics, metricsReply},
};

// Counts a known command's answer; unknown names share one figure, so that no request can
// add figures of its own.
void countCommand(const ControlContext& context, std::string_view name, bool known,
                  const ControlResponse& response) {
  if (context.metrics == nullptr) return;
  context.metrics->counters().countCommand(known ? name : kUnknownCommandFigure, response.ok);
}

}  // namespace

ControlResponse dispatch(const ControlContext& context, const ControlRequest& request) {
  for (const Command& command : kCommands) {
    if (command.name == request.cmd) {
      ControlResponse response = command.run(context, request);
      countCommand(context, command.name, true, response);
      return response;
    }
  }
  ControlResponse response = ControlResponse::failure("unknown command");
  countCommand(context, request.cmd, false, response);
  return response;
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
