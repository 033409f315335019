#pragma once
// RateLimiter: one token bucket per connection, in memory (every bucket starts full, so after
// a restart too). A bucket holds up to `requests` tokens and refills `requests` per `seconds`;
// each admitted request takes one. A changed limit keeps the tokens left, up to the new size.
// Thread-safety: safe for concurrent use (buckets are striped over a few locks).
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "store/policy.h"

namespace mwk::guard {

class RateLimiter {
 public:
  // Takes a token from `id`'s bucket at time `now` (Unix seconds). Absent when the request is
  // admitted; otherwise the whole seconds until a token is due (at least 1). A limit of fewer
  // than 1 request or 1 second admits nothing.
  std::optional<std::int64_t> admit(const std::string& id, const store::RateLimit& limit,
                                    double now);

 private:
  struct Bucket {
    double tokens = 0;
    double updated = 0;
  };
  struct Stripe {
    std::mutex mutex;
    std::unordered_map<std::string, Bucket> buckets;  // Guarded by mutex.
  };

  std::array<Stripe, 16> stripes_;
};

}  // namespace mwk::guard
