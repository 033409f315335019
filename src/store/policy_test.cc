/*
 * Pins down, through tables of inputs and expected results, how a request target becomes a path
 * and how that path is matched against allowed prefixes. The first test feeds raw targets to
 * normalisedPath, where std::nullopt means refused. The second gives paths to pathInScope together
 * with a prefix list.
 */
#include "store/policy.h"

#include <gtest/gtest.h>

namespace mwk::store {
namespace {

TEST(PolicyTest, NormalisedPath) {
  struct Case {
    std::string_view target;
    std::optional<std::string> expected;
  };
  // Query and fragment are cut off, an escape of an unreserved character is decoded ("%61" gives
  // "a") and other accepted escapes stay, with upper-case hex ("%c3" gives "%C3"). Segments of
  // exactly one or two dots are refused even when escaped, while "..." and ".b" pass.
  const Case kCases[] = {
      {"/", "/"},
      {"/api/x?token=secret#f", "/api/x"},
      {"/api?", "/api"},
      {"/%61%70%69/%7e", "/api/~"},
      {"/a%20b/%c3%a4", "/a%20b/%C3%A4"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/a//b", "/a//b"},
      {"/a/...", "/a/..."},
      {"/a/.b", "/a/.b"},
      {"", std::nullopt},
      {"api", std::nullopt},
      {"?/api", std::nullopt},
      {"http://host/api", std::nullopt},
      {"/api%2Fadmin", std::nullopt},
      {"/api%2fadmin", std::nullopt},
      {"/api%5Cadmin", std::nullopt},
      {"/api\\admin", std::nullopt},
      {"/api/../admin", std::nullopt},
      {"/api/..", std::nullopt},
      {"/api/./x", std::nullopt},
      {"/api/%2e%2E/admin", std::nullopt},
      {"/api/.%2e", std::nullopt},
      {"/api/%2E", std::nullopt},
      {std::string_view("/a\0b", 4), std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a\tb", std::nullopt},
      {"/a%0Ab", std::nullopt},
      {"/a%7fb", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%zz", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.target));
    EXPECT_EQ(normalisedPath(c.target), c.expected);
  }
}

TEST(PolicyTest, PathInScopeStopsAtSegmentBoundaries) {
  // A prefix with a trailing slash is stricter: "/v1/" covers "/v1/users" but not "/v1", whereas
  // "/api" covers "/api" and "/api/x/y" but not "/apix".
  const std::vector<std::string> prefixes = {"/api", "/v1/", "/files/a%20b"};
  struct Case {
    std::string_view path;
    bool expected;
  };
  const Case kCases[] = {
      {"/api", true}, {"/api/", true},        {"/api/x/y", true},  {"/apix", false},
      {"/ap", false}, {"/", false},           {"/v1/", true},      {"/v1/users", true},
      {"/v1", false}, {"/files/a%20b", true}, {"/files/a", false}, {"/x/api", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(pathInScope(c.path, prefixes), c.expected);
  }
  EXPECT_TRUE(pathInScope("/anything", {"/"}));
  EXPECT_FALSE(pathInScope("/anything", {}));
}

}  // namespace
}  // namespace mwk::store
