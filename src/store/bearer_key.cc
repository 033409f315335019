#include "store/bearer_key.h"

#include <algorithm>
#include <cstdint>

#include "core/note.h"

namespace mwk::store {

std::string randomString(platform::RandomSource& random, int count, std::string_view alphabet) {
  std::string out;
  if (count <= 0) return out;
  const std::size_t n = alphabet.size();
  const std::size_t limit = n <= 256 ? n * (256 / n) : 0;
  const auto wanted = static_cast<std::size_t>(count);
  out.reserve(wanted);
  // Asks for exactly the bytes still missing, so every byte drawn is used, in order, and a
  // scripted source is read no further than the draws need.
  std::uint8_t buffer[64];
  while (out.size() < wanted) {
    const std::size_t ask = std::min(sizeof buffer, wanted - out.size());
    if (!random.fill(buffer, ask)) core::fatal("no randomness available");
    for (std::size_t i = 0; i < ask; ++i) {
      if (buffer[i] < limit) out.push_back(alphabet[buffer[i] % n]);
    }
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  std::uint64_t diff = static_cast<std::uint64_t>(a.size()) ^ static_cast<std::uint64_t>(b.size());
  const std::size_t longer = std::max(a.size(), b.size());
  // The volatile accumulator keeps the compiler from ending the loop early.
  volatile std::uint8_t bytes = 0;
  for (std::size_t i = 0; i < longer; ++i) {
    const auto x = i < a.size() ? static_cast<std::uint8_t>(a[i]) : std::uint8_t{0};
    const auto y = i < b.size() ? static_cast<std::uint8_t>(b[i]) : std::uint8_t{0};
    bytes = bytes | static_cast<std::uint8_t>(x ^ y);
  }
  diff |= bytes;
  return diff == 0;
}

std::string makeKey(platform::RandomSource& random) {
  return makeKeyFor(random, randomString(random, static_cast<int>(kKeyIdLength), kGuardAlphabetID));
}

bool isKeyId(std::string_view id) {
  return id.size() == kKeyIdLength &&
         id.find_first_not_of(kGuardAlphabetID) == std::string_view::npos;
}

std::string makeKeyFor(platform::RandomSource& random, std::string_view keyId) {
  std::string key(kKeyPrefix);
  key += keyId;
  key += randomString(random, static_cast<int>(kKeySecretLength), kGuardAlphabetSecret);
  return key;
}

}  // namespace mwk::store
