#pragma once
// Text helpers where the service counts user-perceived characters (ICU grapheme clusters),
// with an ASCII fast path. Pure functions; safe on any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mwk::core {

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
