/*
 * Turns a request into a read or a change of the store and packs the outcome, good or bad, into
 * one reply. Adding finishes its checks before it draws a random key, then saves the encoded entry
 * and notes the result. The key id cut out of that key becomes the account name in the store, and
 * show, list and remove use the same name. Show and remove test the form of the id before they
 * touch the store, while list tells entries apart by trying to decode each record.
 */
#include "control/entry_commands.h"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "control/entry_policy.h"
#include "control/reply_texts.h"
#include "core/header_text.h"
#include "guard/decision.h"
#include "store/bearer_key.h"
#include "store/entry.h"

namespace mwk::control {
namespace {

constexpr char kAddRequired[] =
    "a label, a real credential and a destination on this Mac, like http://127.0.0.1:8080, are "
    "required";
constexpr char kNothingToRemove[] = "nothing to remove for that key id";

}  // namespace

// The entry comes in by value so that its strings can be moved out. Its real credential stays
// behind, which keeps it out of the replies of add and show.
ControlResponse connectionReply(std::string id, store::Entry entry) {
  ControlResponse reply = ControlResponse::success();
  reply.id = std::move(id);
  reply.standIn = std::move(entry.standIn);
  reply.label = std::move(entry.label);
  reply.dest = std::move(entry.dest);
  return reply;
}

ControlResponse addEntry(const ControlContext& context, const ControlRequest& request) {
  // Each presence test stands before the dereference it protects. One text answers all these
  // cases, and no random byte has been drawn yet.
  if (!request.label || request.label->empty() || !request.real || request.real->empty() ||
      !core::fitsInHeader(*request.real) || !request.dest || !guard::hostPort(*request.dest)) {
    return ControlResponse::failure(kAddRequired);
  }
  // Only an absent scheme means bearer; an empty string is kept and then refused as unknown.
  const std::string scheme = request.scheme.value_or(store::scheme::kBearer);
  if (!store::isKnownScheme(scheme)) return ControlResponse::failure(kUnknownScheme);
  if (scheme == store::scheme::kBasic && request.real->find(':') == std::string::npos) {
    return ControlResponse::failure(kBasicNeedsColon);
  }
  store::Policy policy;
  if (auto refusal = applyPolicy(request.policy, policy, context.clock.now(), /*adding=*/true)) {
    return ControlResponse::failure(std::move(*refusal));
  }
  // A fresh key id is never looked up: it names a new item.
  std::string key = store::makeKey(context.random);
  // With the prefix mwk_, the key mwk_abcd1234 plus its secret gives the id abcd1234.
  std::string id = key.substr(store::kKeyPrefix.size(), store::kKeyIdLength);
  const store::Entry entry{*request.label, key,          scheme,           *request.real,
                           *request.dest,  std::nullopt, std::move(policy)};
  try {
    context.store.saveData(id, store::encodeEntry(entry));
  } catch (const std::exception& error) {
    context.note("could not save key-id=" + id + ": " + error.what());
    return ControlResponse::failure(kCouldNotSave);
  }
  context.note("added key-id=" + id);
  // The note above still reads id, so it can be moved away only here.
  ControlResponse reply = connectionReply(std::move(id), entry);
  reply.policy = entry.policy;
  return reply;
}

ControlResponse showEntry(const ControlContext& context, const ControlRequest& request) {
  // Other records of the store are no connections.
  if (!request.id || !store::isKeyId(*request.id)) return ControlResponse::failure(kNoConnection);
  auto entry = context.store.load(*request.id);
  if (!entry) return ControlResponse::failure(kNoConnection);
  // These members are read out first because the call to connectionReply moves the entry away.
  const bool previous = entry->previousStandIn.has_value();
  const std::optional<std::int64_t> previousUntil = entry->previousUntil;
  store::Policy policy = std::move(entry->policy);
  std::optional<std::string> scheme;
  // Bearer is shown by leaving the scheme absent, just as a request may leave it out.
  if (entry->scheme != store::scheme::kBearer) scheme = entry->scheme;
  ControlResponse reply = connectionReply(*request.id, std::move(*entry));
  reply.scheme = std::move(scheme);
  reply.policy = std::move(policy);
  if (previous) reply.previousUntil = previousUntil;
  return reply;
}

ControlResponse listEntries(const ControlContext& context) {
  std::vector<ControlItem> items;
  // Accounts of other records (the Cloudflare token, tunnels) do not read as entries.
  for (const std::string& account : context.store.accounts()) {
    const auto bytes = context.store.loadData(account);
    // A record that cannot be read is left out, so it does not fail the whole list.
    if (!bytes) continue;
    auto entry = store::decodeEntry(*bytes);
    if (!entry) continue;
    std::optional<std::int64_t> previousUntil;
    if (entry->previousStandIn) previousUntil = entry->previousUntil;
    items.push_back({account, std::move(entry->label), std::move(entry->dest), entry->isPaused(),
                     std::move(entry->policy), previousUntil});
  }
  return ControlResponse::listing(std::move(items));
}

ControlResponse removeEntry(const ControlContext& context, const ControlRequest& request) {
  // Other records of the store (a tunnel, the Cloudflare token) are no connections to remove.
  if (!request.id || !store::isKeyId(*request.id)) {
    return ControlResponse::failure(kNothingToRemove);
  }
  int status;
  {
    // Under the connection's lock, so that a change in flight cannot store it again.
    std::lock_guard lock(context.locks.forId(*request.id));
    // Nothing is loaded or decoded first, so a record with unreadable contents can be removed too.
    status = context.store.remove(*request.id);
  }
  if (status != platform::kSuccess) return ControlResponse::failure(kNothingToRemove);
  context.note("removed key-id=" + *request.id);
  ControlResponse reply = ControlResponse::success();
  reply.id = *request.id;
  return reply;
}

}  // namespace mwk::control
