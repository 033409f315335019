/*
 * Serves bytes from a queue under one mutex and, once it is empty, repeats the optional fill byte.
 */
#include "testing/fake_random.h"

namespace mwk::testing {

ScriptedRandom::ScriptedRandom(std::vector<std::uint8_t> bytes, std::optional<std::uint8_t> fill)
    : bytes_(bytes.begin(), bytes.end()), fill_(fill) {}

bool ScriptedRandom::fill(std::uint8_t* out, std::size_t size) {
  std::lock_guard lock(mutex_);
  // Decided before any byte is taken, so a failed draw changes nothing: with 3 bytes queued, no
  // fill and size 4, all 3 stay.
  if (!fill_ && bytes_.size() < size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if (!bytes_.empty()) {
      out[i] = bytes_.front();
      bytes_.pop_front();
    } else {
      out[i] = *fill_;
    }
  }
  drawn_ += size;
  return true;
}

void ScriptedRandom::push(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::size_t ScriptedRandom::bytesDrawn() const {
  std::lock_guard lock(mutex_);
  return drawn_;
}

}  // namespace mwk::testing
