/*
 * Turns control requests and replies into one-line JSON and back. Reading goes through readObject
 * and then fills a new struct member by member; the first member that breaks the rules ends the
 * read with nullopt, so callers never get a half-filled message. Writing builds an ordered object
 * and leaves out absent fields. Keys that no reader asks for are passed over. Nothing ties a
 * writer to its reader, so a new field has to be added to both.
 */
#include "control/control_messages.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

namespace mwk::control {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Readers of one member of `object`. Each returns false when the member breaks the reading
// rules (required and missing or null, or any other JSON type than the one due); an optional
// member that is missing or null leaves the field absent.

bool readText(const Json& object, const char* key, std::string& field) {
  auto member = object.find(key);
  // A null is not a string, so for a required member it fails just as a missing one does. An empty
  // string passes.
  if (member == object.end() || !member->is_string()) return false;
  field = member->get<std::string>();
  return true;
}

bool readBool(const Json& object, const char* key, bool& field) {
  auto member = object.find(key);
  // Only JSON true and false pass; 1 or "true" makes the message unreadable instead of being
  // converted.
  if (member == object.end() || !member->is_boolean()) return false;
  field = member->get<bool>();
  return true;
}

// Reads an optional text member into `field`; a null counts as absent. False when the member is
// present, not null and not text.
bool readTextNullAbsent(const Json& object, const char* key, std::optional<std::string>& field) {
  auto member = object.find(key);
  // Null has to be let through before the type check, which would reject it.
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_string()) return false;
  field = member->get<std::string>();
  return true;
}

bool readOptionalBool(const Json& object, const char* key, std::optional<bool>& field) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_boolean()) return false;
  field = member->get<bool>();
  return true;
}

// An array whose every element reads with `readElement`; one element that does not read fails
// the whole member.
template <typename T, typename ReadElement>
bool readOptionalArray(const Json& object, const char* key, std::optional<std::vector<T>>& field,
                       ReadElement readElement) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_array()) return false;
  // Collected apart from the field, so an element that fails midway leaves the field as it was.
  std::vector<T> elements;
  elements.reserve(member->size());
  for (const Json& value : *member) {
    std::optional<T> element = readElement(value);
    if (!element) return false;
    elements.push_back(std::move(*element));
  }
  // An empty array ends up as a present, empty vector, which is not the same as an absent member.
  field = std::move(elements);
  return true;
}

// The whole byte string as one JSON object; white space may follow it, nothing else.
std::optional<Json> readObject(std::string_view bytes) {
  // The reader takes a NUL byte for the end of the text; a raw NUL is never valid JSON.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  // With exceptions off, broken text comes back as a discarded value. Parsing runs to the end of
  // the bytes, so a second value after the object, as in {} {}, is an error too.
  Json document = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return document;
}

std::optional<ControlItem> itemFromJson(const Json& value) {
  // Elements of an array can be of any type, so a number or text in the list is turned away before
  // its members are looked up.
  if (!value.is_object()) return std::nullopt;
  ControlItem item;
  // The three texts must be there, while paused may be missing or null. One bad member gives up
  // the item, and through readOptionalArray the whole reply.
  if (!readText(value, "id", item.id) || !readText(value, "label", item.label) ||
      !readText(value, "dest", item.dest) || !readOptionalBool(value, "paused", item.paused) ||
      !store::readPolicy(value, item.policy) ||
      !store::readOptionalInteger(value, "previousUntil", item.previousUntil)) {
    return std::nullopt;
  }
  if (auto connector = value.find("connector"); connector != value.end() && !connector->is_null()) {
    item.connector = cloudflare::connectorFromJson(*connector);
    // Told apart from a missing connector: one that is present but does not read fails the item
    // instead of being dropped.
    if (!item.connector) return std::nullopt;
    // Taken from the item, so the two ids agree whatever the connector's own JSON held.
    item.connector->tunnelId = item.id;
  }
  return item;
}

// Absent when the connector's times are not finite.
std::optional<OrderedJson> itemToJson(const ControlItem& item) {
  OrderedJson object = OrderedJson::object();
  object["id"] = item.id;
  object["label"] = item.label;
  object["dest"] = item.dest;
  // Tests whether the value is present, not whether it is true: a paused of false is written as
  // false.
  if (item.paused) object["paused"] = *item.paused;
  store::writePolicy(item.policy, object);
  if (item.previousUntil) object["previousUntil"] = *item.previousUntil;
  if (item.connector) {
    std::optional<OrderedJson> connector = cloudflare::connectorToJson(*item.connector);
    // Has to be caught before dump, which writes a number that is not finite as null without
    // reporting it.
    if (!connector) return std::nullopt;
    object["connector"] = std::move(*connector);
  }
  return object;
}

void putOptionalText(OrderedJson& object, const char* key,
                     const std::optional<std::string>& field) {
  // An empty text is present and is written as ""; only an absent one leaves no key.
  if (field) object[key] = *field;
}

// Absent when an element cannot be written (a time that is not finite).
std::optional<OrderedJson> responseToJson(const ControlResponse& response) {
  // Keys come out in the order they are inserted, so the order of the statements below is the
  // order in the written reply.
  OrderedJson object = OrderedJson::object();
  // Written in every reply, because readResponse rejects one without it.
  object["ok"] = response.ok;
  putOptionalText(object, "error", response.error);
  putOptionalText(object, "id", response.id);
  putOptionalText(object, "standIn", response.standIn);
  putOptionalText(object, "label", response.label);
  putOptionalText(object, "dest", response.dest);
  putOptionalText(object, "scheme", response.scheme);
  store::writePolicy(response.policy, object);
  if (response.previousUntil) object["previousUntil"] = *response.previousUntil;
  if (response.items) {
    OrderedJson items = OrderedJson::array();
    for (const ControlItem& item : *response.items) {
      std::optional<OrderedJson> value = itemToJson(item);
      // One item that cannot be written gives up the whole reply, so a list is never sent with an
      // item silently missing. Events and stats follow the same rule.
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
    }
    object["items"] = std::move(items);
  }
  if (response.events) {
    OrderedJson events = OrderedJson::array();
    for (const activity::ActivityEvent& event : *response.events) {
      std::optional<OrderedJson> value = activity::activityEventToJson(event);
      if (!value) return std::nullopt;
      events.push_back(std::move(*value));
    }
    object["events"] = std::move(events);
  }
  if (response.stats) {
    OrderedJson stats = OrderedJson::array();
    for (const activity::ActivityStat& stat : *response.stats) {
      std::optional<OrderedJson> value = activity::activityStatToJson(stat);
      if (!value) return std::nullopt;
      stats.push_back(std::move(*value));
    }
    object["stats"] = std::move(stats);
  }
  if (response.next) object["next"] = *response.next;
  if (response.available) object["available"] = *response.available;
  // Already a JSON value; it is nested as it stands and keeps its own key order.
  if (response.metrics) object["metrics"] = *response.metrics;
  return object;
}

}  // namespace

ControlResponse ControlResponse::failure(std::string error) {
  ControlResponse response;
  response.ok = false;
  response.error = std::move(error);
  return response;
}

ControlResponse ControlResponse::success() {
  ControlResponse response;
  response.ok = true;
  return response;
}

ControlResponse ControlResponse::listing(std::vector<ControlItem> items) {
  ControlResponse response = success();
  // Set even when the vector is empty, so the reply says "no items" with [] instead of leaving the
  // key out.
  response.items = std::move(items);
  return response;
}

std::optional<ControlRequest> readRequest(std::string_view bytes) {
  std::optional<Json> object = readObject(bytes);
  if (!object) return std::nullopt;
  ControlRequest request;
  // Only cmd is required, and its value is not checked here. Whether a command has the fields it
  // needs is for that command to decide, as checkName does with zone and hostname. A field of the
  // wrong type fails the read even when the command would not use it.
  if (!readText(*object, "cmd", request.cmd) ||
      !readTextNullAbsent(*object, "label", request.label) ||
      !readTextNullAbsent(*object, "real", request.real) ||
      !readTextNullAbsent(*object, "dest", request.dest) ||
      !readTextNullAbsent(*object, "id", request.id) ||
      !readTextNullAbsent(*object, "token", request.token) ||
      !readTextNullAbsent(*object, "zone", request.zone) ||
      !readTextNullAbsent(*object, "hostname", request.hostname) ||
      !readTextNullAbsent(*object, "scheme", request.scheme) ||
      !store::readPolicy(*object, request.policy) ||
      !store::readOptionalInteger(*object, "grace", request.grace) ||
      !readOptionalBool(*object, "hourly", request.hourly) ||
      !readOptionalBool(*object, "connectors", request.connectors) ||
      !store::readOptionalInteger(*object, "after", request.after)) {
    return std::nullopt;
  }
  return request;
}

std::optional<std::string> writeResponse(const ControlResponse& response) {
  std::optional<OrderedJson> object = responseToJson(response);
  if (!object) return std::nullopt;
  // Strict dumping throws on bad UTF-8. Catching that here gives callers a single failure result,
  // nullopt, for bad text and for values that cannot be written.
  try {
    // Compact: control characters, line breaks included, come out escaped, so one line.
    return object->dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::exception&) {
    // A text that is not valid UTF-8.
    return std::nullopt;
  }
}

// Unlike writeResponse it has no failure result to check, since bytes that are not UTF-8 are
// replaced and not refused.
std::string writeRequest(const ControlRequest& request) {
  OrderedJson object = OrderedJson::object();
  object["cmd"] = request.cmd;
  putOptionalText(object, "label", request.label);
  putOptionalText(object, "real", request.real);
  putOptionalText(object, "dest", request.dest);
  putOptionalText(object, "id", request.id);
  putOptionalText(object, "token", request.token);
  putOptionalText(object, "zone", request.zone);
  putOptionalText(object, "hostname", request.hostname);
  putOptionalText(object, "scheme", request.scheme);
  store::writePolicy(request.policy, object);
  // Zero and false count as values: an after of 0 is written as "after":0, and only an absent one
  // is left out.
  if (request.grace) object["grace"] = *request.grace;
  if (request.hourly) object["hourly"] = *request.hourly;
  if (request.connectors) object["connectors"] = *request.connectors;
  if (request.after) object["after"] = *request.after;
  // The front end's own texts: bytes that are not UTF-8 become U+FFFD.
  return object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<ControlResponse> readResponse(std::string_view bytes) {
  std::optional<Json> object = readObject(bytes);
  if (!object) return std::nullopt;
  ControlResponse response;
  // Only ok is required: {"ok":true} is a complete reply, while {} and {"ok":null} do not read.
  if (!readBool(*object, "ok", response.ok) ||
      !readTextNullAbsent(*object, "error", response.error) ||
      !readTextNullAbsent(*object, "id", response.id) ||
      !readTextNullAbsent(*object, "standIn", response.standIn) ||
      !readTextNullAbsent(*object, "label", response.label) ||
      !readTextNullAbsent(*object, "dest", response.dest) ||
      !readTextNullAbsent(*object, "scheme", response.scheme) ||
      !store::readPolicy(*object, response.policy) ||
      !store::readOptionalInteger(*object, "previousUntil", response.previousUntil) ||
      !readOptionalArray(*object, "items", response.items, itemFromJson) ||
      !readOptionalArray(*object, "events", response.events, activity::activityEventFromJson) ||
      !readOptionalArray(*object, "stats", response.stats, activity::activityStatFromJson) ||
      !store::readOptionalInteger(*object, "next", response.next) ||
      !readOptionalBool(*object, "available", response.available)) {
    return std::nullopt;
  }
  // Json keeps its keys sorted by name, so this copy can show that metrics is an object but no
  // longer knows the order in which its keys came.
  if (const auto metrics = object->find("metrics");
      metrics != object->end() && !metrics->is_null()) {
    if (!metrics->is_object()) return std::nullopt;
    // Read again in its own order: the figures are shown as the service wrote them.
    OrderedJson ordered = OrderedJson::parse(bytes, nullptr, false);
    if (ordered.is_discarded()) return std::nullopt;
    // Indexing would insert a null for a missing key, but the check above has found metrics in
    // these same bytes.
    response.metrics = std::move(ordered["metrics"]);
  }
  return response;
}

}  // namespace mwk::control
