/*
 * Pins down the text helpers with tables of literal inputs and expected results, from UTF-8
 * validation and decoding through grapheme counting, display width and prefixes to trimming and
 * lower-casing. Every test builds its own table, loops over it and names the current row with
 * SCOPED_TRACE, so a failure can be traced to its row. The checks are EXPECT macros, so one
 * failing row does not hide the rows after it. No state passes between the tests, and a new case
 * is normally just a new row.
 */
#include "core/unicode_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mwk::core {
namespace {

// The number of U+FFFD depends on where each subpart ends, not on the byte count. In the
// standard's example F1 80 80, E1 80 and C2 give one each, hence three between "a" and "b", while
// the later 80 BF gives two because neither byte can start a sequence. Letters a to d are written
// there as \x61 to \x64 because a hex escape would swallow them as further digits.
TEST(UnicodeTextTest, ToValidUtf8ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A std::string rather than a literal pointer, so that the rows can join it with + to build
  // their expected text.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case kCases[] = {
      {"empty", "", ""},
      {"ascii", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"replacement character itself", r, r},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte sequence is one subpart", "a\xE2\x82z", "a" + r + "z"},
      {"truncated at the end", "a\xF0\x9F\x98", "a" + r},
      {"overlong lead C0", "\xC0\xAF", r + r},
      {"E0 needs A0 to BF next", "\xE0\x80\x80", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"F5 and FF", "\xF5\xFF", r + r},
      // The example of the Unicode standard (section 3.9, U+FFFD substitution).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toValidUtf8(c.bytes), c.expected);
    // Validity needs no column of its own: input is well-formed exactly when the conversion leaves
    // it unchanged. The row holding a genuine U+FFFD therefore expects true.
    EXPECT_EQ(isValidUtf8(c.bytes), c.bytes == c.expected);
  }
}

// For ill-formed input the length tells a caller how far to skip. E2 82 at the end gives 2 and F0
// 9F 98 before "A" gives 3, leaving the "A" to be read next, but ED A0 gives 1 because A0 may not
// follow ED.
TEST(UnicodeTextTest, Utf8SequenceAtDecodesOneSequenceOrItsMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    // A byte offset, not a character index; the row with 1 starts past "x" and must stop before
    // "y".
    std::size_t at;
    Utf8Sequence expected;
  };
  const Case kCases[] = {
      {"a", 0, {1, true, U'a'}},
      {"x\xC3\xA9y", 1, {2, true, U'\u00E9'}},
      {"\xE2\x82\xAC", 0, {3, true, U'\u20AC'}},
      {"\xF0\x9F\x98\x80", 0, {4, true, U'\U0001F600'}},
      {"\xF4\x8F\xBF\xBF", 0, {4, true, U'\U0010FFFF'}},
      {"\x80", 0, {1, false, 0}},              // A continuation byte alone.
      {"\xC1\xBF", 0, {1, false, 0}},          // Overlong lead.
      {"\xE0\x9F\x80", 0, {1, false, 0}},      // Overlong three-byte form.
      {"\xED\xA0\x80", 0, {1, false, 0}},      // A surrogate.
      {"\xF4\x90\x80\x80", 0, {1, false, 0}},  // Above U+10FFFF.
      {"\xE2\x82", 0, {2, false, 0}},          // Cut short by the end.
      {"\xF0\x9F\x98\x41", 0, {3, false, 0}},  // Cut short by an ASCII byte ("A").
  };
  for (const Case& c : kCases) {
    // The inputs include ill-formed bytes, so the trace shows them in printable form instead of
    // raw.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Utf8Sequence got = utf8SequenceAt(c.bytes, c.at);
    EXPECT_EQ(got.length, c.expected.length);
    EXPECT_EQ(got.valid, c.expected.valid);
    EXPECT_EQ(static_cast<std::uint32_t>(got.codePoint),
              static_cast<std::uint32_t>(c.expected.codePoint));
  }
}

// CR LF is one cluster but other line breaks stand alone, so CR CR LF LF splits into CR, CR LF and
// LF, giving 3. Regional indicators pair from the left, so three of them make one flag and one
// left over.
TEST(UnicodeTextTest, GraphemeCountCountsUserPerceivedCharacters) {
  struct Case {
    const char* text;
    std::size_t expected;
  };
  const Case kCases[] = {
      {"", 0},
      {"abc", 3},
      {"\r\n", 1},
      {"a\r\nb", 3},
      {"\r\r\n\n", 3},
      {"\xC3\xA9", 1},                                          // precomposed e acute
      {"e\xCC\x81", 1},                                         // e + combining acute
      {" \xCC\x81x", 2},                                        // space + combining acute, x
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},                  // flag DE
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2},  // flag DE + lone F
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},      // woman ZWJ girl
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},              // Hangul L V T jamo
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(graphemeCount(c.text), c.expected);
  }
}

// Width belongs to the cluster, not to its code points: woman, joiner and girl take 2 columns, not
// 4. The mixed row adds up as 2 + 2 + 1 + 1 = 6.
TEST(UnicodeTextTest, DisplayWidthCountsWideClustersTwice) {
  struct Case {
    const char* text;
    std::size_t expected;
  };
  const Case kCases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81", 1},                                     // e + combining acute
      {"\xE6\x97\xA5\xE6\x9C\xAC x", 6},                    // two CJK ideographs, space, x
      {"\xEF\xBC\xA1", 2},                                  // fullwidth A
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},              // flag DE
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},  // woman ZWJ girl
      {"\xE2\x9D\xA4", 1},                                  // heart, text style
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},                      // heart + emoji presentation
      {"\xC3\xA9t\xC3\xA9", 3},                             // narrow accented letters
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(displayWidth(c.text), c.expected);
  }
}

TEST(UnicodeTextTest, GraphemePrefixLengthGivesBytesOfWholeClusters) {
  struct Case {
    const char* text;
    std::size_t count;
    // Zero and absent are different results: no clusters of an empty text take 0 bytes, while
    // asking it for one gives nullopt.
    std::optional<std::size_t> expected;
  };
  const Case kCases[] = {
      {"", 0, 0},
      {"", 1, std::nullopt},
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"abc", 3, 3},
      {"abc", 4, std::nullopt},
      {"a\r\nb", 2, 3},
      {"ab\xCC\x81", 1, 1},  // a | b + combining acute
      {"ab\xCC\x81", 2, 4},  // the mark belongs to b
      {"ab\xCC\x81", 3, std::nullopt},
      {"\xC3\xA9x", 1, 2},
      {"mwk_\xF0\x9F\x87\xA9\xF0\x9F\x87\xAAz", 5, 12},
  };
  for (const Case& c : kCases) {
    // Several rows share a text, so the count is needed to tell them apart.
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.count));
    EXPECT_EQ(graphemePrefixLength(c.text, c.count), c.expected);
  }
}

// Matching bytes are not enough. The first half of the DE flag matches the text's bytes, yet the
// prefix ends inside the pair and is refused; an empty prefix is accepted.
TEST(UnicodeTextTest, HasCharacterPrefixNeedsABoundaryAfterThePrefix) {
  struct Case {
    const char* text;
    const char* prefix;
    bool expected;
  };
  const Case kCases[] = {
      {"Bearer mwk_x", "Bearer ", true},
      {"Bearer ", "Bearer ", true},
      {"Bearer", "Bearer ", false},
      {"bearer x", "Bearer ", false},
      {"Bearer \xCC\x81x", "Bearer ", false},  // the space takes the combining mark
      {"Bearer \xC3\xA9", "Bearer ", true},
      {"e\xCC\x81", "e", false},
      {"\r\n", "\r", false},
      {"x", "", true},
      {"mwk_\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "mwk_", true},
      {"mwk_\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "mwk_\xF0\x9F\x87\xA9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.prefix);
    EXPECT_EQ(hasCharacterPrefix(c.text, c.prefix), c.expected);
  }
}

// Spaces inside the text stay, and a combining mark at either end shields the space next to it, so
// that row comes back whole.
TEST(UnicodeTextTest, TrimSpacesRemovesSpaceSeparatorsAndTabsOnly) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case kCases[] = {
      {"", ""},
      {"   ", ""},
      {" \t Bearer a b \t ", "Bearer a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\x83\xE2\x80\xAF", ""},    // em space, narrow no-break space
      {"\nx\r", "\nx\r"},                  // line breaks are not spaces
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero width space is a format character
      {"\xCC\x81 x \xCC\x81", "\xCC\x81 x \xCC\x81"},
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimSpaces(c.text), c.expected);
  }
}

// Lower-casing can change the byte length: U+0130 grows from 2 bytes to 3, and the Kelvin sign
// shrinks from 3 to 1. It also depends on context, since a capital sigma ending a word becomes CF
// 82 rather than the usual CF 83.
TEST(UnicodeTextTest, LowercaseMapsFullUnicode) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case kCases[] = {
      {"", ""},
      {"AUTHORIZATION", "authorization"},
      {"Cf-IPCountry", "cf-ipcountry"},
      {"\xC3\x84\xC3\x96Z", "\xC3\xA4\xC3\xB6z"},  // ÄÖZ
      {"\xC4\xB0", "i\xCC\x87"},                   // capital I with dot above
      {"\xE2\x84\xAA", "k"},                       // Kelvin sign
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lowercase(c.text), c.expected);
  }
}

}  // namespace
}  // namespace mwk::core
