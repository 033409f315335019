/*
 * Fills the buffer from getrandom, looping because a call can return fewer bytes than asked for or
 * be interrupted by a signal.
 */
#include "platform/random_source.h"

#include <sys/random.h>

#include <cerrno>

namespace mwk::platform {

bool SystemRandom::fill(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace mwk::platform
