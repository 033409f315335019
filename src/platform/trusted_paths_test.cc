/*
 * Runs the path checks against real files and directories in a temporary directory. Three tables
 * drive untrustedDirectory, untrustedFile and openOwnFile: a row makes its path, the call judges
 * it, and the answer is compared with the expected refusal or errno. Rows that need something
 * owned by another user run only as root, and the last test, which changes a directory's group, is
 * skipped as a whole for anyone else. The rows of a test share one temporary directory, so each
 * uses names of its own.
 */
#include "platform/trusted_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace mwk::platform {
namespace {

using testing::readFile;
using testing::writeFile;

constexpr uid_t kStranger = 65534;  // nobody: a user other than the test's own.

// Files of another user can only be made by root; such rows are skipped for anyone else.
bool canGiveAway() { return ::geteuid() == 0; }

class TrustedPathsTest : public ::testing::Test {
 protected:
  // `name` must be new within the test, as mkdir fails on one that exists.
  std::string directory(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    // Set apart from mkdir, whose mode is cut by the umask: under umask 022 a directory asked for
    // with 0770 would come out as 0750, and the row for a group that may write would test nothing.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if (owner != ::geteuid()) {
      // Needs root, hence needsRoot on the rows that pass another owner. A gid of -1 leaves the
      // group as it is.
      EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    return path;
  }
  std::string file(const std::string& name, mode_t mode = 0600, uid_t owner = ::geteuid()) {
    const std::string path = dir_.file(name);
    writeFile(path, "contents");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if (owner != ::geteuid()) {
      EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(TrustedPathsTest, DirectoryMustBeOwnOrRootsAndWritableByNoOneElse) {
  struct Case {
    const char* name;
    // Called in the loop after the root check, so a skipped row makes nothing.
    std::function<std::string()> make;
    std::optional<uid_t> alsoOwner;
    std::optional<std::string> refusal;
    bool needsRoot = false;
  };
  const std::string kOwnedByStranger = "owned by uid " + std::to_string(kStranger);
  const Case kCases[] = {
      {"own, 0700", [&] { return directory("a", 0700); }, {}, {}},
      {"own, shared for reading", [&] { return directory("b", 0755); }, {}, {}},
      {"group may write", [&] { return directory("c", 0770); }, {}, "writable by group or others"},
      {"others may write", [&] { return directory("d", 0703); }, {}, "writable by group or others"},
      {"sticky and world-writable, like /tmp",
       [&] { return directory("e", 01777); },
       {},
       "writable by group or others"},
      {"another user's",
       [&] { return directory("f", 0700, kStranger); },
       {},
       kOwnedByStranger,
       true},
      {"the control socket owner's",
       [&] { return directory("g", 0700, kStranger); },
       kStranger,
       {},
       true},
      {"a link is followed to another user's",
       [&] {
         directory("h", 0700, kStranger);
         ::symlink(dir_.file("h").c_str(), dir_.file("h-link").c_str());
         // The link itself belongs to the test's user; the refusal shows that the owner compared
         // is that of the directory behind it.
         return dir_.file("h-link");
       },
       {},
       kOwnedByStranger,
       true},
      {"missing", [&] { return dir_.file("missing"); }, {}, {}},
      {"a file, not a directory", [&] { return file("i"); }, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Passes over this row only; GTEST_SKIP would leave the test and lose the rows after it.
    if (c.needsRoot && !canGiveAway()) continue;
    EXPECT_EQ(untrustedDirectory(c.make(), c.alsoOwner), c.refusal);
  }
}

TEST_F(TrustedPathsTest, FileHandedToALibraryMustBeOwnRegularAndNotWritableByOthers) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::optional<std::string> refusal;
    bool needsRoot = false;
  };
  const Case kCases[] = {
      {"own, 0600", [&] { return file("a"); }, {}},
      {"own, readable by others", [&] { return file("b", 0644); }, {}},
      {"group may write", [&] { return file("c", 0660); }, "writable by group or others"},
      {"another user's", [&] { return file("d", 0600, kStranger); },
       "owned by uid " + std::to_string(kStranger), true},
      {"a symbolic link to an own file",
       [&] {
         ::symlink(file("e").c_str(), dir_.file("e-link").c_str());
         // The file behind the link would pass by itself, so the refusal comes from the link
         // alone.
         return dir_.file("e-link");
       },
       "a symbolic link"},
      {"a FIFO",
       [&] {
         ::mkfifo(dir_.file("f").c_str(), 0600);
         return dir_.file("f");
       },
       "not a regular file"},
      {"missing", [&] { return dir_.file("missing"); }, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !canGiveAway()) continue;
    EXPECT_EQ(untrustedFile(c.make()), c.refusal);
  }
}

TEST_F(TrustedPathsTest, OwnFileOpensOnlyTheServicesOwnRegularFile) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    int flags;
    // Left as {}, it refuses a file with a second name and one of root's, unless the test itself
    // runs as root.
    OwnFileRule rule;
    std::string refusal;  // Empty: opened, unless `error` is set.
    int error = 0;
    bool needsRoot = false;
  };
  // The one file that all the link rows lead to; its text is read back at the end.
  const std::string kTarget = dir_.file("target");
  writeFile(kTarget, "keep me");
  const auto link = [&](const std::string& name) {
    ::symlink(kTarget.c_str(), dir_.file(name).c_str());
    return dir_.file(name);
  };
  // The two FIFO rows reach the same refusal by different ways: without a writer the nonblocking
  // read open succeeds and fstat shows the type, while without a reader the write open fails with
  // ENXIO.
  const auto fifo = [&](const std::string& name) {
    ::mkfifo(dir_.file(name).c_str(), 0600);
    return dir_.file(name);
  };
  // Each call raises the target's link count, to 2 for row j and 3 for row k, so k passes only
  // because its rule sets oneName to false.
  const auto hardLink = [&](const std::string& name) {
    ::link(kTarget.c_str(), dir_.file(name).c_str());
    return dir_.file(name);
  };
  const Case kCases[] = {
      {"own file, read", [&] { return file("a"); }, O_RDONLY, {}, ""},
      {"own file, appended", [&] { return file("b"); }, O_WRONLY | O_APPEND, {}, ""},
      {"missing, created", [&] { return dir_.file("c"); }, O_WRONLY | O_CREAT, {}, ""},
      {"missing, read", [&] { return dir_.file("d"); }, O_RDONLY, {}, "", ENOENT},
      {"a directory", [&] { return directory("e", 0700); }, O_RDONLY, {}, "", EISDIR},
      {"a link, read", [&] { return link("f"); }, O_RDONLY, {}, "a symbolic link"},
      {"a link, created through",
       [&] { return link("g"); },
       O_WRONLY | O_CREAT | O_TRUNC,
       {},
       "a symbolic link"},
      {"a FIFO, read", [&] { return fifo("h"); }, O_RDONLY, {}, "not a regular file"},
      {"a FIFO, written", [&] { return fifo("i"); }, O_WRONLY | O_APPEND, {}, "not a regular file"},
      {"a hard link, emptied",
       [&] { return hardLink("j"); },
       O_WRONLY | O_CREAT | O_TRUNC,
       {},
       "has another name (a hard link)"},
      {"a hard link, read as a key", [&] { return hardLink("k"); }, O_RDONLY,
       OwnFileRule{true, false}, ""},
      {"another user's",
       [&] { return file("l", 0600, kStranger); },
       O_RDONLY,
       {},
       "owned by uid " + std::to_string(kStranger),
       0,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !canGiveAway()) continue;
    const std::string path = c.make();
    const OwnFile opened = openOwnFile(path, c.flags, 0600, c.rule);
    EXPECT_EQ(opened.refusal, c.refusal);
    EXPECT_EQ(opened.error, c.error);
    // A descriptor comes back exactly when there is neither a refusal nor an error.
    EXPECT_EQ(opened.fd >= 0, c.refusal.empty() && c.error == 0);
    if (opened.fd >= 0) {
      EXPECT_EQ(::fcntl(opened.fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(opened.fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(opened.fd);
    }
  }
  // Nothing was followed, emptied or made through a link.
  EXPECT_EQ(readFile(kTarget), "keep me");
  // The mode given to openOwnFile for the file it created; a umask such as 022 takes nothing from
  // 0600.
  EXPECT_EQ(testing::fileMode(dir_.file("c")), 0600);
}

TEST_F(TrustedPathsTest, SharedDirectoryGetsTheGroupAndMode0750) {
  if (!canGiveAway()) GTEST_SKIP() << "only root may give a directory to any group";
  const std::string path = directory("guard", 0700);
  // kStranger serves as a group number here; fchown takes the number whether or not a group of
  // that name exists.
  EXPECT_EQ(shareDirectoryWithGroup(path, kStranger), std::nullopt);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
  // clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(info.st_gid, kStranger);
  // The failed open ends the chain before fchown is tried, so the text is that of the open's
  // errno.
  EXPECT_EQ(shareDirectoryWithGroup(dir_.file("missing"), kStranger), "No such file or directory");
}

}  // namespace
}  // namespace mwk::platform
