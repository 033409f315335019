/*
 * Admits or delays requests through a token bucket for each id, refilled from the time passed
 * whenever that id asks again, so no timer is needed.
 */
#include "guard/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace mwk::guard {

std::optional<std::int64_t> RateLimiter::admit(const std::string& id, const store::RateLimit& limit,
                                               double now) {
  // Also keeps a zero out of the divisions for the rate and the wait.
  if (limit.requests < 1 || limit.seconds < 1) return std::max<std::int64_t>(limit.seconds, 1);
  const auto capacity = static_cast<double>(limit.requests);
  const double perSecond = capacity / static_cast<double>(limit.seconds);
  Stripe& stripe = stripes_[std::hash<std::string>{}(id) % stripes_.size()];
  std::lock_guard lock(stripe.mutex);
  auto [at, added] = stripe.buckets.try_emplace(id, Bucket{capacity, now});
  Bucket& bucket = at->second;
  if (!added) {
    // A clock that steps back refills nothing.
    const double elapsed = std::max(0.0, now - bucket.updated);
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * perSecond);
    bucket.updated = std::max(bucket.updated, now);
  }
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return std::nullopt;
  }
  // An empty bucket at 1 request per 60 seconds gives 1 / (1/60), a wait of 60.
  const double wait = (1.0 - bucket.tokens) / perSecond;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait)));
}

}  // namespace mwk::guard
