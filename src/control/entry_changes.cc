/*
 * Carries out the control commands that alter one stored connection. Each command hands withEntry
 * a callback that edits the decoded entry in memory. Under the lock for that id, withEntry loads
 * the entry, runs the callback and saves the result; it builds the reply once the lock is
 * released. A callback that returns a text stops the save, so the stored entry stays as it was.
 * Afterwards the command writes its own diagnostic line, on failure as well as on success, and
 * adjusts which fields the reply carries.
 */
#include "control/entry_changes.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include "control/entry_commands.h"
#include "control/entry_policy.h"
#include "control/reply_texts.h"
#include "core/header_text.h"
#include "guard/decision.h"
#include "store/bearer_key.h"
#include "store/entry.h"

namespace mwk::control {
namespace {

// The id that names the request's connection in a diagnostic line.
std::string lineId(const ControlRequest& request) { return request.id.value_or("?"); }

}  // namespace

ControlResponse withEntry(const ControlContext& context, const ControlRequest& request,
                          const EntryChange& change) {
  // Other records of the store are no connections.
  if (!request.id || !store::isKeyId(*request.id)) return ControlResponse::failure(kNoConnection);
  const std::string& id = *request.id;
  // Set under the lock but acted on after it, so the note is written without making other changes
  // of this connection wait.
  std::optional<std::string> failedSave;
  std::optional<store::Entry> entry;
  {
    // Load, change and save as one step: a concurrent change of this connection waits.
    std::lock_guard lock(context.locks.forId(id));
    entry = context.store.load(id);
    if (!entry) return ControlResponse::failure(kNoConnection);
    // A previous key past its grace period is dropped with the next change.
    if (entry->previousUntil && static_cast<double>(*entry->previousUntil) <= context.clock.now()) {
      entry->previousStandIn.reset();
      entry->previousUntil.reset();
    }
    // The change works on a local copy, so returning here discards whatever it altered before
    // refusing, and the expiry cleanup above with it.
    if (auto refusal = change(*entry)) return ControlResponse::failure(std::move(*refusal));
    try {
      context.store.saveData(id, store::encodeEntry(*entry));
    } catch (const std::exception& error) {
      failedSave = error.what();
    }
  }
  if (failedSave) {
    context.note("could not update key-id=" + id + ": " + *failedSave);
    return ControlResponse::failure(kCouldNotSave);
  }
  return connectionReply(id, std::move(*entry));
}

ControlResponse setPaused(const ControlContext& context, const ControlRequest& request,
                          bool paused) {
  ControlResponse reply = withEntry(context, request, [paused](store::Entry& entry) {
    entry.paused = paused;
    return std::optional<std::string>();
  });
  context.note((paused ? "paused key-id=" : "resumed key-id=") + lineId(request));
  // The reply built by withEntry describes the connection; these fields are taken out for pause
  // and resume.
  reply.standIn.reset();
  reply.label.reset();
  reply.dest.reset();
  return reply;
}

ControlResponse editEntry(const ControlContext& context, const ControlRequest& request) {
  ControlResponse reply =
      withEntry(context, request, [&](store::Entry& entry) -> std::optional<std::string> {
        if (request.label) {
          if (request.label->empty()) return "a name is required";
          entry.label = *request.label;
        }
        if (request.dest) {
          if (!guard::hostPort(*request.dest)) {
            return "the destination must be a program on this Mac";
          }
          entry.dest = *request.dest;
        }
        if (request.real) {
          if (request.real->empty()) return "the program's key cannot be empty";
          if (!core::fitsInHeader(*request.real)) {
            return "the program's key cannot hold line breaks";
          }
          entry.real = *request.real;
        }
        if (request.scheme) {
          if (!store::isKnownScheme(*request.scheme)) return kUnknownScheme;
          entry.scheme = *request.scheme;
        }
        // Checked on the merged entry, after both fields are set, so one request can switch to
        // basic and supply a matching key. An edit that touches neither field skips the check.
        if ((request.scheme || request.real) && entry.scheme == store::scheme::kBasic &&
            entry.real.find(':') == std::string::npos) {
          return kBasicNeedsColon;
        }
        return applyPolicy(request.policy, entry.policy, context.clock.now(), /*adding=*/false);
      });
  context.note("edited key-id=" + lineId(request));
  reply.standIn.reset();
  return reply;
}

ControlResponse rotateEntry(const ControlContext& context, const ControlRequest& request) {
  const std::int64_t grace = request.grace.value_or(0);
  std::optional<std::int64_t> previousUntil;
  ControlResponse reply =
      withEntry(context, request, [&](store::Entry& entry) -> std::optional<std::string> {
        if (auto refusal = checkGrace(grace)) return refusal;
        // withEntry only runs the change when the request has an id.
        std::string retired =
            std::exchange(entry.standIn, store::makeKeyFor(context.random, *request.id));
        // Only the key just retired keeps working, and only with a grace period.
        entry.previousStandIn.reset();
        entry.previousUntil.reset();
        if (grace > 0) {
          entry.previousStandIn = std::move(retired);
          // The clock's fraction is cut before adding: 1700000000.75 with a grace of 3600 gives
          // 1700003600.
          entry.previousUntil = static_cast<std::int64_t>(std::floor(context.clock.now())) + grace;
          previousUntil = entry.previousUntil;
        }
        return std::nullopt;
      });
  context.note("new key for key-id=" + lineId(request));
  // A failed save leaves the old key in force, so the end time computed in the callback must not
  // reach the reply.
  if (reply.ok) reply.previousUntil = previousUntil;
  return reply;
}

}  // namespace mwk::control
