/*
 * Table tests for the header text rule and for base64, each row reported by its printed input when
 * it fails.
 */
#include "core/header_text.h"

#include <gtest/gtest.h>

#include <string>

namespace mwk::core {
namespace {

TEST(HeaderTextTest, OnlyCarriageReturnLineFeedAndNulKeepTextOutOfAHeader) {
  struct Case {
    std::string text;
    bool fits;
  };
  // Tab, DEL, other control bytes and the UTF-8 form of U+2028 all pass; only three bytes are
  // refused. The NUL row builds its string by count, because a literal would end at the NUL.
  const Case kCases[] = {
      {"plain", true},
      {" \t ", true},
      {"\x7f\x01", true},
      {"\xe2\x80\xa8", true},
      {"a\r", false},
      {"\nb", false},
      {std::string(1, '\0'), false},
      {"", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(fitsInHeader(c.text), c.fits);
  }
}

// The test vectors of RFC 4648 and bytes that use the last digits and the high bit.
TEST(HeaderTextTest, Base64MatchesTheStandardVectors) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  // The bytes fb ff bf split into the digits 62, 63, 62, 63, hence "+/+/".
  const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(base64(c.bytes), c.encoded);
  }
}

}  // namespace
}  // namespace mwk::core
