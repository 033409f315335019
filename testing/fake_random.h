#pragma once
// ScriptedRandom: a random source that yields scripted bytes in order, then fails (or repeats
// a fill byte when one is set). Records how many bytes were asked for.
// Thread-safety: safe for concurrent use.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/random_source.h"

namespace mwk::testing {

class ScriptedRandom final : public platform::RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes = {},
                          std::optional<std::uint8_t> fill = std::nullopt);
  bool fill(std::uint8_t* out, std::size_t size) override;
  void push(std::vector<std::uint8_t> bytes);
  std::size_t bytesDrawn() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::uint8_t> bytes_;
  std::optional<std::uint8_t> fill_;
  std::size_t drawn_ = 0;
};

}  // namespace mwk::testing
