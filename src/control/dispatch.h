#pragma once
// The control socket's reply function: one line of JSON in, one line of JSON out.
// Thread-safety: keeps no state; safe on any thread, concurrently.
#include <cstddef>
#include <string>
#include <string_view>

namespace mwk::control {

// The reply to one whole control request (compact JSON and one line feed). Never fails.
std::string controlReply(std::string_view request) noexcept;

// True once `buffer` holds a line feed; its first `scanned` bytes are known to hold none.
bool controlRequestComplete(std::string_view buffer, std::size_t scanned);

}  // namespace mwk::control
