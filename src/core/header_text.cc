/*
 * Screens text for the three bytes that would break a header line, and encodes bytes as base64 in
 * groups of three.
 */
#include "core/header_text.h"

namespace mwk::core {

bool fitsInHeader(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a length found by scanning would stop before
  // it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string base64(std::string_view bytes) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16U;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8U;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(group >> 18U) & 63U];
    out += kDigits[(group >> 12U) & 63U];
    out += left > 1 ? kDigits[(group >> 6U) & 63U] : '=';
    out += left > 2 ? kDigits[group & 63U] : '=';
  }
  return out;
}

}  // namespace mwk::core
