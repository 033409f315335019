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

}  // namespace
}  // namespace mwk::core
