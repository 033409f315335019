/*
 * Follows the service's activity by polling: it asks for what came after a cursor, prints it
 * oldest first, moves the cursor to the reply's `next` and waits. Trouble on the first exchange
 * ends the command with an exit code, while later trouble is reported once and retried. It stops
 * normally when the wait says so or the output can no longer be written.
 */
#include "cli/activity_follow.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cli/human_output.h"
#include "cli/mwkctl.h"
#include "control/control_messages.h"
#include "core/descriptor.h"

namespace mwk::cli {

using core::writeAll;

namespace {

std::string eventText(const activity::ActivityEvent& event, bool json, bool color) {
  if (!json) return followLine(event, color);
  const std::optional<nlohmann::ordered_json> object = activity::activityEventToJson(event);
  // An event that cannot be put as JSON adds nothing to the output, not even an empty line.
  if (!object) return "";
  return terminalJson(
             object->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
         "\n";
}

}  // namespace

int followActivity(const FollowIo& io, bool json, bool color) {
  std::int64_t cursor = 0;
  bool first = true;
  bool unreachable = false;
  while (true) {
    control::ControlRequest request;
    request.cmd = control::command::kActivity;
    request.after = cursor;
    const ExchangeResult exchanged = io.exchange(control::writeRequest(request));
    std::optional<control::ControlResponse> reply;
    if (exchanged.ok) reply = control::readResponse(exchanged.reply);
    // `next` is required because the cursor cannot advance without it; a negative value is treated
    // as no answer.
    const bool usable = reply && reply->ok && reply->next && *reply->next >= 0;
    if (first && !usable) {
      if (!exchanged.ok) {
        writeAll(io.err, "mwkctl: " + exchanged.failure + "\n");
        return kExitUnreachable;
      }
      if (!reply) {
        writeAll(io.err, "mwkctl: could not read the reply of the service\n");
        return kExitUnreachable;
      }
      writeAll(io.err, "mwkctl: " +
                           terminalText(reply->ok ? "the service does not number its events "
                                                    "(it is older than this mwkctl)"
                                                  : reply->error.value_or("the service refused")) +
                           "\n");
      return kExitRefused;
    }
    if (!usable) {
      if (!unreachable) {
        const std::string why =
            exchanged.ok ? "the service gave no usable reply" : exchanged.failure;
        writeAll(io.err, "mwkctl: " + why + "; trying again every second\n");
        unreachable = true;
      }
    } else {
      if (unreachable) writeAll(io.err, "mwkctl: the service answers again\n");
      unreachable = false;
      const std::int64_t next = *reply->next;
      if (next < cursor) {
        // A new run of the service numbers from 0 again: everything it has is new.
        cursor = 0;
        // Asks again at once, without the wait. `first` stays false, so the new run's events are
        // not cut to the backlog.
        continue;
      }
      std::vector<activity::ActivityEvent> events =
          reply->events.value_or(std::vector<activity::ActivityEvent>{});
      // How many events were numbered since the last poll. With cursor 10, next 50 and 30 events
      // in the reply, fresh is 40 and 10 are reported as missed.
      const auto fresh = static_cast<std::uint64_t>(next - cursor);
      if (first) {
        // Replies list the newest first, so trimming the tail drops the oldest; the reversed loop
        // below then prints in time order.
        events.resize(std::min(events.size(), kFollowBacklog));
      } else if (fresh > events.size()) {
        writeAll(io.err, "mwkctl: " + std::to_string(fresh - events.size()) +
                             " events came too fast to be shown\n");
      }
      std::string text;
      for (auto event = events.rbegin(); event != events.rend(); ++event) {
        text += eventText(*event, json, color);
      }
      // A failed write means nobody can read the output any more, which counts as a normal end.
      if (!text.empty() && !writeAll(io.out, text)) return kExitOk;
      cursor = next;
      first = false;
    }
    if (!io.wait(kFollowPeriod)) return kExitOk;
  }
}

}  // namespace mwk::cli
