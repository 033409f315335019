#pragma once
// RandomSource: cryptographic random bytes.
// Thread-safety: implementations are safe to call from any thread.
#include <cstddef>
#include <cstdint>

namespace mwk::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `size` bytes at `out`; false when the source failed (nothing usable was written).
  virtual bool fill(std::uint8_t* out, std::size_t size) = 0;
};

// The kernel's random source, through getrandom(2).
class SystemRandom final : public RandomSource {
 public:
  bool fill(std::uint8_t* out, std::size_t size) override;
};

}  // namespace mwk::platform
