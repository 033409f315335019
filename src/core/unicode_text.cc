/*
 * Validates, repairs, measures, trims and lowercases UTF-8 text. Decoding rests on utf8SequenceAt,
 * which reports how far to advance even over broken input; character counts, widths and prefixes
 * rest on forEachBoundary, which walks grapheme clusters with ICU. ASCII shortcuts avoid ICU where
 * they can, and must keep treating CR LF as one cluster, as ICU does.
 */
#include "core/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace mwk::core {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8.

bool isAsciiByte(char c) { return static_cast<unsigned char>(c) < 0x80; }

std::size_t firstInvalid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Skips eight ASCII bytes at a time; a block with any other byte, or a shorter tail, is taken
    // step by step below.
    if (i + 8 <= bytes.size() && isAscii(bytes.substr(i, 8))) {
      i += 8;
      continue;
    }
    if (isAsciiByte(bytes[i])) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = utf8SequenceAt(bytes, i);
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return bytes.size();
}

// One grapheme-cluster iterator per thread: creating one costs far more than reusing it.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The null result is kept for the life of the thread, which then uses the code point fallback.
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaks.get();
}

// Runs `visit(offset)` for every grapheme boundary after the start of valid UTF-8 `text`, in
// order, until it returns false. Without ICU data, every code point counts as a cluster.
template <typename Visit>
void forEachBoundary(std::string_view text, Visit visit) {
  // The iterator is shared by all calls on this thread, so `visit` must not start another walk:
  // that would replace the text under this one.
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  // Initialized on every path, because utext_close below runs even when nothing was opened.
  UText ut = UTEXT_INITIALIZER;
  if (breaks != nullptr) {
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) breaks->setText(&ut, status);
  }
  if (breaks != nullptr && U_SUCCESS(status)) {
    breaks->first();
    // Over a UTF-8 UText the iterator reports byte offsets, so they can index `text` directly: "é"
    // followed by "a" gives 2, then 3.
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
      if (!visit(static_cast<std::size_t>(at))) break;
    }
  } else {
    std::size_t i = 0;
    while (i < text.size()) {
      i += utf8SequenceAt(text, i).length;
      if (!visit(i)) break;
    }
  }
  utext_close(&ut);
}

bool isSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

bool isAscii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // Tests the high bit of eight bytes at once; byte order does not matter for this.
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n) {
    if (!isAsciiByte(*p)) return false;
  }
  return true;
}

// Requires `at` < bytes.size(), since the lead byte is read unchecked. An invalid result still has
// a length of at least 1, so callers that add it make progress.
Utf8Sequence utf8SequenceAt(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length;
  char32_t codePoint;
  unsigned char low = 0x80, high = 0xBF;  // Range of the second byte.
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    // A smaller second byte would make an overlong form; the F0 case below is alike.
    if (lead == 0xE0) low = 0xA0;
    // Above 9F lie the surrogates, U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    // Above 8F the value would pass U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t k = 1;
  for (; k < length && at + k < bytes.size(); ++k) {
    const unsigned char b = byte(at + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    // Each byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (b & 0x3F);
  }
  // The length covers just the bytes that fitted: e2 80 41 gives 2, so the 41 is read again as
  // "A".
  if (k != length) return {k, false, 0};
  return {length, true, codePoint};
}

// Each broken piece becomes one U+FFFD: "a", e2 80, "b" gives a single replacement, while ff ff
// gives two.
std::string toValidUtf8(std::string_view bytes) {
  std::size_t i = firstInvalid(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    if (isAsciiByte(bytes[i])) {
      out.push_back(bytes[i++]);
      continue;
    }
    const Utf8Sequence sequence = utf8SequenceAt(bytes, i);
    if (sequence.valid) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out.append(kReplacement);
    }
    i += sequence.length;
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) { return firstInvalid(bytes) == bytes.size(); }

std::size_t graphemeCount(std::string_view text) {
  if (isAscii(text)) {
    // Between two ASCII characters there is always a boundary, except inside CR LF.
    std::size_t count = text.size();
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\n' && text[i - 1] == '\r') --count;
    }
    return count;
  }
  std::size_t count = 0;
  forEachBoundary(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::size_t displayWidth(std::string_view text) {
  if (isAscii(text)) return graphemeCount(text);
  std::size_t width = 0, start = 0;
  forEachBoundary(text, [&](std::size_t end) {
    bool wide = false;
    for (std::size_t i = start; i < end;) {
      UChar32 c;
      const std::size_t at = i;
      U8_NEXT(text.data(), i, end, c);
      // U8_NEXT yields a negative value for an ill-formed sequence; the cluster keeps the width
      // found so far.
      if (c < 0) break;
      // The first code point sets the width, so combining marks after it add no columns.
      if (at == start) {
        const int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
        wide = eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ||
               u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
      } else if (c == 0xFE0F) {
        wide = true;  // Emoji presentation asked for a text-style character (e.g. U+2764).
      }
    }
    width += wide ? 2 : 1;
    start = end;
    return true;
  });
  return width;
}

std::optional<std::size_t> graphemePrefixLength(std::string_view text, std::size_t count) {
  // ASCII fast path: valid as long as the clusters taken and the byte after them are ASCII.
  std::size_t at = 0, taken = 0;
  while (taken < count && at < text.size() && isAsciiByte(text[at])) {
    at += (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
    ++taken;
  }
  // The next byte matters because a combining mark may extend the last cluster: for "e" plus
  // U+0301 and a count of 1, the loop stops at 1, but the answer is 3.
  if (taken == count && (at == text.size() || isAsciiByte(text[at]))) return at;
  // All ASCII and too short, such as 3 characters of "ab".
  if (taken < count && at == text.size()) return std::nullopt;

  // Zero is answered here, since the walk below reports only boundaries after the start.
  std::optional<std::size_t> result = count == 0 ? std::optional<std::size_t>(0) : std::nullopt;
  // The walk begins again at the start of the text, so the fast path's count is discarded.
  taken = 0;
  forEachBoundary(text, [&](std::size_t offset) {
    if (++taken < count) return true;
    if (taken == count) result = offset;
    return false;
  });
  return result;
}

// A byte match is not enough: "e" is no character prefix of "e" plus U+0301, because the cut would
// fall inside a cluster.
bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  const std::size_t at = prefix.size();
  if (at == 0 || at == text.size()) return true;
  if (isAsciiByte(text[at]) && isAsciiByte(text[at - 1])) {
    return !(text[at - 1] == '\r' && text[at] == '\n');
  }
  bool boundary = false;
  forEachBoundary(text, [&](std::size_t offset) {
    // The walk ends at the first boundary at or past the cut; only an exact hit counts.
    boundary = offset == at;
    return offset < at;
  });
  return boundary;
}

std::string_view trimSpaces(std::string_view text) {
  const auto isSpaceAt = [&](std::size_t from, std::size_t to) {
    // The one code point held in text[from, to), when it is a space separator or a tab.
    const Utf8Sequence sequence = utf8SequenceAt(text.substr(0, to), from);
    // The sequence must end exactly at `to`. With e3 80 80 and a stray 80 at the end, it covers
    // three of the four bytes, so trimming stops there.
    return sequence.valid && from + sequence.length == to &&
           isSpace(static_cast<UChar32>(sequence.codePoint));
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const char c = text[begin];
    if (c == ' ' || c == '\t') {
      ++begin;
      continue;
    }
    if (isAsciiByte(c)) break;
    const Utf8Sequence sequence = utf8SequenceAt(text.substr(0, end), begin);
    if (!sequence.valid || !isSpaceAt(begin, begin + sequence.length)) break;
    begin += sequence.length;
  }
  // Bounded by `begin`, so text made only of spaces ends as an empty view.
  while (end > begin) {
    const char c = text[end - 1];
    if (c == ' ' || c == '\t') {
      --end;
      continue;
    }
    if (isAsciiByte(c)) break;
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes to the lead byte, as for U+3000, e3 80 80.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!isSpaceAt(start, end)) break;
    end = start;
  }
  // The result points into the caller's buffer and is valid only as long as that is.
  return text.substr(begin, end - begin);
}

std::string lowercase(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  // Just a first guess: lowercasing can lengthen text, as U+0130 grows from two bytes to three.
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // On failure the input comes back unchanged, not the partial output.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace mwk::core
