#pragma once
// `mwkctl activity --follow`: asks the service once a second for the events recorded after the
// last ones it saw (the activity command's numbered form) and prints each new event once,
// oldest first, until told to stop. Blocks the calling thread; no shared state.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "cli/control_client.h"

namespace mwk::cli {

inline constexpr std::chrono::seconds kFollowPeriod{1};
// How many of the events before the start are printed first.
inline constexpr std::size_t kFollowBacklog = 10;

struct FollowIo {
  // One exchange of a request line with the service.
  std::function<ExchangeResult(const std::string& line)> exchange;
  // Waits up to `period`; false when the follow is to end (Ctrl-C).
  std::function<bool(std::chrono::milliseconds period)> wait;
  int out = 1;
  int err = 2;
};

// Prints events as followLine() (or, with `json`, one compact JSON object per line) on io.out,
// and on io.err what goes wrong while it runs (the service out of reach, then back; events
// that came too fast to be shown). Returns 0 once io.wait says to end or io.out takes no more;
// 3 when the service cannot be reached at the start, 1 when it refuses the first request.
int followActivity(const FollowIo& io, bool json, bool color);

}  // namespace mwk::cli
