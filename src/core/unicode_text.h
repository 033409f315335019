#pragma once
// Text helpers where the service counts user-perceived characters (ICU grapheme clusters),
// with an ASCII fast path. Pure functions; safe on any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mwk::core {

// True when every byte of `text` is below 0x80.
bool isAscii(std::string_view text);

// The UTF-8 sequence that begins at `bytes[at]` (at < size): a well-formed one with its code
// point, or the maximal ill-formed subpart there (Unicode table 3-7), at least one byte long.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
  char32_t codePoint;  // 0 when not valid.
};
Utf8Sequence utf8SequenceAt(std::string_view bytes, std::size_t at);

// `bytes` as valid UTF-8: every ill-formed sequence (maximal subpart) becomes U+FFFD.
std::string toValidUtf8(std::string_view bytes);
// True when `bytes` is well-formed UTF-8 (toValidUtf8 would return it unchanged).
bool isValidUtf8(std::string_view bytes);
// Number of grapheme clusters in valid UTF-8 `text`.
std::size_t graphemeCount(std::string_view text);
// Columns that valid UTF-8 `text` takes on a terminal: two for a cluster that begins with a
// wide or fullwidth character or shows as an emoji, one for any other cluster.
std::size_t displayWidth(std::string_view text);
// Byte length of the first `count` grapheme clusters of valid UTF-8 `text`; absent when the text
// holds fewer.
std::optional<std::size_t> graphemePrefixLength(std::string_view text, std::size_t count);
// True when `text` begins with `prefix` character by character: the bytes match and a grapheme
// boundary follows them.
bool hasCharacterPrefix(std::string_view text, std::string_view prefix);
// `text` without spaces, tabs and other Unicode space separators (Zs) at both ends.
std::string_view trimSpaces(std::string_view text);
// Full Unicode lower-casing of valid UTF-8 `text` (ASCII fast path).
std::string lowercase(std::string_view text);

}  // namespace mwk::core
