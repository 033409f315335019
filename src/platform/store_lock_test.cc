/*
 * Checks the lock by opening the same database name several times in one process: flock belongs to
 * the open file description, so these StoreLock objects conflict as separate processes would. One
 * test follows holders as they come and go, the other the failures that the constructor records
 * and lock() reports.
 */
#include "platform/store_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/temp_dir.h"

namespace mwk::platform {
namespace {

using Mode = StoreLock::Mode;
using State = StoreLock::State;

TEST(StoreLockTest, SharedHoldersKeepAnExclusiveOneOutUntilTheyGo) {
  testing::TempDir dir;
  const std::string database = dir.file("keychain.db");
  auto first = std::make_unique<StoreLock>(database);
  auto second = std::make_unique<StoreLock>(database);
  StoreLock changer(database);
  EXPECT_EQ(first->lock(Mode::kShared, false), State::kHeld);
  EXPECT_EQ(second->lock(Mode::kShared, false), State::kHeld);
  EXPECT_EQ(changer.lock(Mode::kExclusive, false), State::kBusy);
  first.reset();
  // One shared holder is left, so the exclusive request is still refused until the second reset
  // closes that descriptor too.
  EXPECT_EQ(changer.lock(Mode::kExclusive, false), State::kBusy);
  second.reset();
  EXPECT_EQ(changer.lock(Mode::kExclusive, false), State::kHeld);
  // The temporary asks while changer holds the lock exclusively, so even a shared request is busy.
  EXPECT_EQ(StoreLock(database).lock(Mode::kShared, false), State::kBusy);

  EXPECT_EQ(storeLockPath(database), database + ".lock");
  EXPECT_EQ(testing::fileMode(database + ".lock"), 0600);
  EXPECT_EQ(testing::fileMode(database), -1) << "the database itself is never made or locked";
}

TEST(StoreLockTest, LockFileThatCannotBeOpenedFails) {
  testing::TempDir dir;
  const std::string linked = dir.file("linked.db");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (linked + ".lock").c_str()), 0);
  struct Case {
    const char* name;
    std::string database;
    std::string failure;
  };
  const Case kCases[] = {
      {"symbolic link", linked, linked + ".lock: Too many levels of symbolic links"},
      {"missing directory", dir.file("none/keychain.db"),
       dir.file("none/keychain.db") + ".lock: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StoreLock lock(c.database);
    EXPECT_EQ(lock.lock(Mode::kShared, false), State::kFailed);
    EXPECT_EQ(lock.failure(), c.failure);
  }
  // The link's target must not have come into being, though the open carries O_CREAT.
  EXPECT_EQ(testing::fileMode(dir.file("elsewhere")), -1);
}

}  // namespace
}  // namespace mwk::platform
