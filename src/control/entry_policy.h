#pragma once
// The checks and changes of a connection's policy that add and edit make, with the texts of
// their refusals, and the grace period of rotate.
// Pure functions; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "store/policy.h"

namespace mwk::control {

inline constexpr std::int64_t kMaxGrace = 30 * 24 * 3600;

// Applies the members present in `requested` to `policy` at time `now` (Unix seconds), each
// checked, paths normalised, countries upper-cased, duplicates dropped. An empty list, an
// expiresAt of 0 or a rate limit of 0 requests clears the member. `adding` refuses an expiry
// that is not in the future. Returns the refusal text of the first bad member; `policy` may
// then be changed in part.
std::optional<std::string> applyPolicy(const store::Policy& requested, store::Policy& policy,
                                       double now, bool adding);

// The refusal text for a grace period out of range (0 to 30 days), or absent.
std::optional<std::string> checkGrace(std::int64_t grace);

}  // namespace mwk::control
