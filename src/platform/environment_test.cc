/*
 * Walks one variable through empty, set and unset: empty must come back as a present string, unset
 * as nullopt, and the variable is gone again at the end.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace mwk::platform {
namespace {

TEST(EnvironmentTest, ProcessEnvironmentTellsUnsetFromEmpty) {
  ::setenv("MWK_ENVIRONMENT_TEST", "", 1);
  EXPECT_EQ(processEnvironment("MWK_ENVIRONMENT_TEST"), "");
  ::setenv("MWK_ENVIRONMENT_TEST", "a value", 1);
  EXPECT_EQ(processEnvironment("MWK_ENVIRONMENT_TEST"), "a value");
  ::unsetenv("MWK_ENVIRONMENT_TEST");
  EXPECT_EQ(processEnvironment("MWK_ENVIRONMENT_TEST"), std::nullopt);
}

}  // namespace
}  // namespace mwk::platform
