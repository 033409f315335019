/*
 * Records how a connector process ended and converts its health to and from JSON. connectorExit()
 * splits a wait status into code or signal, connectorToJson() writes a health value, and
 * connectorFromJson() checks one member after another and gives up at the first bad one. Writing
 * and reading must keep the same member names and the same idea of what may be absent.
 */
#include "cloudflare/connector_health.h"

#include <sys/wait.h>

#include <cmath>

#include "store/policy.h"

namespace mwk::cloudflare {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Leaves `field` untouched on failure. Whole numbers are accepted too: 5 reads as 5.0.
bool readTime(const Json& object, const char* key, double& field) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_number()) return false;
  field = member->get<double>();
  return true;
}

}  // namespace

ConnectorExit connectorExit(int waitStatus, double time) {
  ConnectorExit exit{std::nullopt, std::nullopt, time};
  // WEXITSTATUS means something only for a normal exit, so the signal is tested first. On Linux,
  // status 9 gives signal 9, and 0x0300 gives code 3.
  if (WIFSIGNALED(waitStatus)) {
    exit.signal = WTERMSIG(waitStatus);
  } else {
    exit.code = WEXITSTATUS(waitStatus);
  }
  return exit;
}

std::optional<OrderedJson> connectorToJson(const ConnectorHealth& health) {
  // JSON has no infinity or NaN; the library would write null, which readTime() refuses.
  if (!std::isfinite(health.since)) return std::nullopt;
  if (health.lastExit && !std::isfinite(health.lastExit->time)) return std::nullopt;
  OrderedJson object = OrderedJson::object();
  object["state"] = health.state;
  if (health.pid) object["pid"] = *health.pid;
  object["since"] = health.since;
  object["restarts"] = health.restarts;
  object["launches"] = health.launches;
  if (health.lastExit) {
    OrderedJson exit = OrderedJson::object();
    if (health.lastExit->code) exit["code"] = *health.lastExit->code;
    if (health.lastExit->signal) exit["signal"] = *health.lastExit->signal;
    exit["time"] = health.lastExit->time;
    object["lastExit"] = std::move(exit);
  }
  object["flapping"] = health.flapping;
  return object;
}

std::optional<ConnectorHealth> connectorFromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ConnectorHealth health;
  auto state = value.find("state");
  if (state == value.end() || !state->is_string()) return std::nullopt;
  health.state = state->get<std::string>();
  std::optional<std::int64_t> restarts;
  std::optional<std::int64_t> launches;
  // `restarts` is required, while a missing `launches` counts as 0.
  if (!store::readOptionalInteger(value, "pid", health.pid) ||
      !readTime(value, "since", health.since) ||
      !store::readOptionalInteger(value, "restarts", restarts) || !restarts ||
      !store::readOptionalInteger(value, "launches", launches)) {
    return std::nullopt;
  }
  health.restarts = *restarts;
  health.launches = launches.value_or(0);
  auto lastExit = value.find("lastExit");
  // An explicit null is treated like a missing member.
  if (lastExit != value.end() && !lastExit->is_null()) {
    if (!lastExit->is_object()) return std::nullopt;
    ConnectorExit exit;
    if (!store::readOptionalInteger(*lastExit, "code", exit.code) ||
        !store::readOptionalInteger(*lastExit, "signal", exit.signal) ||
        !readTime(*lastExit, "time", exit.time)) {
      return std::nullopt;
    }
    health.lastExit = exit;
  }
  auto flapping = value.find("flapping");
  if (flapping != value.end() && !flapping->is_null()) {
    if (!flapping->is_boolean()) return std::nullopt;
    health.flapping = flapping->get<bool>();
  }
  // tunnelId is still empty here; the caller has to fill it in.
  return health;
}

}  // namespace mwk::cloudflare
