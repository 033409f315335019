/*
 * Checks both directory functions against one table of paths.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace mwk::core {
namespace {

TEST(PathsTest, DirectoryPartDropsTheLastComponent) {
  struct Case {
    std::string path;
    std::string directoryPart;
    std::string containingDirectory;
  };
  // The two expected columns differ only where the path has no slash: there the directory part is
  // empty and the containing directory is ".".
  const Case kCases[] = {
      {"/var/run/x/guard.sock", "/var/run/x", "/var/run/x"},
      {"/guard.sock", "/", "/"},
      {"guard.sock", "", "."},
      {"a/b", "a", "a"},
      {"", "", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directoryPart(c.path), c.directoryPart);
    EXPECT_EQ(containingDirectory(c.path), c.containingDirectory);
  }
}

}  // namespace
}  // namespace mwk::core
