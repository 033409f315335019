/*
 * Pins which random bytes become which key characters, by feeding the generator scripted bytes and
 * comparing both the text produced and the number of bytes drawn. The byte count matters because a
 * dropped byte costs a further draw. The key tests build on this: the id is drawn before the
 * secret, each from its own alphabet. The comparison is tested apart, without a random source.
 */
#include "store/bearer_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

#include "testing/fake_random.h"

namespace mwk::store {
namespace {

using testing::ScriptedRandom;

// Every byte value once, in order.
std::vector<std::uint8_t> allBytes() {
  std::vector<std::uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

TEST(BearerKeyTest, RandomStringDropsBytesAtOrAboveTheLimit) {
  struct Case {
    const char* name;
    std::string_view alphabet;
    std::vector<std::uint8_t> bytes;
    int count;
    std::string expected;
    std::size_t drawn;
  };
  // With 36 characters the limit is 36 * 7 = 252, so 251 is kept and gives 251 mod 36 = 35, '9'.
  // With 62 it is 62 * 4 = 248, and 247 gives index 61, also '9'. In the "247 kept" case the first
  // request takes three bytes, 255 is dropped, and a second request for one byte fetches 52: four
  // drawn.
  const Case kCases[] = {
      {"id: 255 and 252 dropped, 37 mod 36", kGuardAlphabetID, {255, 252, 37}, 1, "b", 3},
      {"id: 251 is the last byte kept", kGuardAlphabetID, {251, 0, 36}, 3, "9aa", 3},
      {"secret: 248 dropped, 61", kGuardAlphabetSecret, {248, 61}, 1, "9", 2},
      {"secret: 247 kept", kGuardAlphabetSecret, {247, 26, 255, 52}, 3, "9a0", 4},
      {"count 0 reads nothing", kGuardAlphabetID, {}, 0, "", 0},
      {"negative count reads nothing", kGuardAlphabetID, {}, -3, "", 0},
      {"one-character alphabet", "x", {255, 0}, 2, "xx", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random(c.bytes);
    EXPECT_EQ(randomString(random, c.count, c.alphabet), c.expected);
    EXPECT_EQ(random.bytesDrawn(), c.drawn);
  }
}

TEST(BearerKeyTest, RandomStringGivesEveryCharacterTheSameChance) {
  struct Case {
    std::string_view alphabet;
    int kept;  // Bytes below the limit.
  };
  for (const Case& c : {Case{kGuardAlphabetID, 252}, Case{kGuardAlphabetSecret, 248}}) {
    SCOPED_TRACE(c.alphabet);
    // Highest bytes first, so that the dropped ones are all drawn too.
    std::vector<std::uint8_t> bytes = allBytes();
    std::reverse(bytes.begin(), bytes.end());
    ScriptedRandom random(bytes);
    const std::string drawn = randomString(random, c.kept, c.alphabet);
    // Four requests of 64 bytes: the first yields 60 characters (56 for the secret alphabet), the
    // others 64 each, which reaches the count exactly.
    EXPECT_EQ(random.bytesDrawn(), 256u);
    std::map<char, int> seen;
    for (char ch : drawn) ++seen[ch];
    EXPECT_EQ(seen.size(), c.alphabet.size());
    for (const auto& [ch, times] : seen) {
      // Integer division gives the whole rounds below the limit: 7 for 36 characters, 4 for 62.
      EXPECT_EQ(times, 256 / static_cast<int>(c.alphabet.size())) << ch;
    }
  }
}

TEST(BearerKeyTest, FailingRandomSourceEndsTheProcess) {
  // One byte short: the source fails on the second request.
  EXPECT_EXIT(
      {
        ScriptedRandom random({255});
        randomString(random, 1, kGuardAlphabetID);
      },
      ::testing::ExitedWithCode(1), "no randomness available");
}

TEST(BearerKeyTest, MakeKeyDrawsIdThenSecret) {
  // The first request takes eight bytes and loses 252, so the ninth byte, 35, completes the id
  // with '9'. The secret then starts at byte 0 of allBytes() and runs from 'A' to 'f'.
  ScriptedRandom random({1, 2, 3, 4, 5, 6, 252, 7, 35});
  random.push(allBytes());
  const std::string key = makeKey(random);
  EXPECT_EQ(key, "mwk_bcdefgh9ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef");
  EXPECT_EQ(key.size(), kKeyLength);
}

TEST(BearerKeyTest, MakeKeyForKeepsTheIdAndDrawsANewSecret) {
  // Byte 61 is '9' in the secret alphabet, and below its limit, so 32 draws are enough.
  ScriptedRandom random({}, /*fill=*/61);
  EXPECT_EQ(makeKeyFor(random, "k3y1d000"), "mwk_k3y1d000" + std::string(32, '9'));
  EXPECT_EQ(random.bytesDrawn(), kKeySecretLength);
}

TEST(BearerKeyTest, ConstantTimeEqualComparesBytes) {
  struct Case {
    std::string_view a, b;
    bool expected;
  };
  // In the "a\0" case the padding for the shorter text is also 0, so no byte differs and only the
  // size part of the difference tells the two apart.
  const Case kCases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"abc", "abd", false},
      {"", "a", false},
      {std::string_view("a\0", 2), "a", false},  // a trailing NUL still differs in length
      {"\xC3\xA9", "e\xCC\x81", false},          // precomposed vs combining acute
      {"mwk_abcdefgh0123456789ABCDEFGHIJKLMNOPQRSTUV",
       "mwk_abcdefgh0123456789ABCDEFGHIJKLMNOPQRSTUV", true},
      {"mwk_abcdefgh0123456789ABCDEFGHIJKLMNOPQRSTUV",
       "mwk_abcdefgh0123456789ABCDEFGHIJKLMNOPQRSTUW", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.expected);
  }
}

}  // namespace
}  // namespace mwk::store
