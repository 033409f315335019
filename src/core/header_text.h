#pragma once
// The rule for text that goes into one header line of an HTTP message: it holds no CR, LF or
// NUL, which would split or cut the line on the wire; and base64, the form of a Basic
// credential. Pure functions; safe on any thread.
#include <string>
#include <string_view>

namespace mwk::core {

bool fitsInHeader(std::string_view text);

// Standard base64 with padding (RFC 4648, section 4) of the bytes.
std::string base64(std::string_view bytes);

}  // namespace mwk::core
