#pragma once
// The rule for text that goes into one header line of an HTTP message: it holds no CR, LF or
// NUL, which would split or cut the line on the wire. Pure function; safe on any thread.
#include <string_view>

namespace mwk::core {

bool fitsInHeader(std::string_view text);

}  // namespace mwk::core
