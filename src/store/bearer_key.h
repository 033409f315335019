#pragma once
// Moonwicket keys: "mwk_" + an 8-character key id + a 32-character secret; the alphabets they
// are drawn from, the unbiased generator and the constant-time comparison.
// Thread-safety: pure functions; the random source must be safe for concurrent use.
#include <string>
#include <string_view>

#include "platform/random_source.h"

namespace mwk::store {

inline constexpr std::string_view kKeyPrefix = "mwk_";
inline constexpr std::size_t kKeyLength = 44;
inline constexpr std::size_t kKeyIdLength = 8;
inline constexpr std::size_t kKeySecretLength = 32;
inline constexpr std::string_view kGuardAlphabetID = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kGuardAlphabetSecret =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `count` characters drawn uniformly from `alphabet` (1 to 256 ASCII characters), one random
// byte per draw, bytes at or above n * (256 / n) dropped. A failing source is fatal:
// "no randomness available", exit status 1.
std::string randomString(platform::RandomSource& random, int count, std::string_view alphabet);

// True exactly when the bytes are equal; time depends only on the longer length.
bool constantTimeEqual(std::string_view a, std::string_view b);

// True when `id` has the form of a key id: 8 characters of kGuardAlphabetID. Other accounts
// of the store (the Cloudflare token, "tunnel:" + id) never have it.
bool isKeyId(std::string_view id);

// A fresh key with a fresh key id.
std::string makeKey(platform::RandomSource& random);
// A fresh key that keeps `keyId`.
std::string makeKeyFor(platform::RandomSource& random, std::string_view keyId);

}  // namespace mwk::store
