/*
 * Runs the start-up path checks against real directories and files, and the group lookup against a
 * few names and numbers. Each path case builds a fresh layout that would pass, spoils or adjusts
 * one aspect of it, and then compares the refusal, the notes and the key file's mode with what is
 * expected. Because the expected texts contain paths, they are computed from the layout after it
 * has been arranged. The path cases need root, since some of them give files away to another user.
 */
#include "app/startup_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace mwk::app {
namespace {

using testing::fileMode;
using testing::writeFile;

// Must differ from the user running the test, which is root in the cases that use it, or the
// ownership refusals would not appear.
constexpr uid_t kStranger = 65534;

// One service's directories, each 0700 and the test's own: g (guard), c (control), s (store,
// holding keychain.db and keychain.db.key once a case makes them).
struct Layout {
  // Leaves a layout that checkStartupPaths accepts without notes, so whatever a case sees comes
  // from its own change. The store and key files are not created here, only their paths are filled
  // in.
  explicit Layout(const std::string& root)
      : guard(root + "/g"), control(root + "/c"), storeDirectory(root + "/s") {
    // The root comes first because the other three are made inside it. mkdir also fails if a
    // directory is already there, so two cases cannot share a root unnoticed.
    for (const std::string& directory : {root, guard, control, storeDirectory}) {
      EXPECT_EQ(::mkdir(directory.c_str(), 0700), 0) << directory;
    }
    // Positional, in the order of StartupPaths' fields: a field added or moved there has to be
    // followed here.
    paths = {guard, control, std::nullopt, false, store(), key(), KeySource::kBesideStore};
  }
  std::string store() const { return storeDirectory + "/keychain.db"; }
  std::string key() const { return store() + ".key"; }
  // The mode is set with chmod after writing, so the umask of the test run cannot alter it; a case
  // asking for 0666 really gets 0666. The group id -1 tells chown to leave the group as it is.
  static void make(const std::string& path, mode_t mode, uid_t owner = ::geteuid()) {
    writeFile(path, std::string(32, 'k'));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  static void give(const std::string& directory, uid_t owner) {
    EXPECT_EQ(::chown(directory.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }

  std::string guard, control, storeDirectory;
  StartupPaths paths;
};

// Covers refusals, accepted layouts and the three ways a key open to others is treated. A case
// that expects no refusal matters as much as the others, since too strict a check would keep the
// service from starting.
TEST(StartupPathsTest, RefusesWhatAnotherUserMadeOrMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(Layout&)> arrange;
    // Both expectations are functions because the paths in the messages differ from case to case.
    // Leaving out `notes` means that none are expected.
    std::function<std::optional<std::string>(const Layout&)> refusal;
    std::function<std::vector<std::string>(const Layout&)> notes = {};
  };
  const std::string kStrangers = "owned by uid " + std::to_string(kStranger);
  // Written out in full, so a change of the wording in checkStartupPaths has to be made here too.
  const std::string kApart =
      "--guard-group needs a directory of its own for the guard socket, apart from the control "
      "socket and the store";
  const Case kCases[] = {
      {"all the service's own, no store yet", [](Layout&) {},
       [](const Layout&) { return std::nullopt; }},
      {"guard directory writable by others", [](Layout& l) { ::chmod(l.guard.c_str(), 0777); },
       [](const Layout& l) { return "refusing " + l.guard + ": writable by group or others"; }},
      {"guard directory sticky and world-writable",
       [](Layout& l) { ::chmod(l.guard.c_str(), 01777); },
       [](const Layout& l) { return "refusing " + l.guard + ": writable by group or others"; }},
      {"control directory of another user", [](Layout& l) { Layout::give(l.control, kStranger); },
       [&](const Layout& l) { return "refusing " + l.control + ": " + kStrangers; }},
      {"control directory of the control socket's owner",
       [](Layout& l) {
         // Naming the new owner as the control owner is what turns the previous case's refusal
         // into acceptance.
         Layout::give(l.control, kStranger);
         l.paths.controlOwner = kStranger;
       },
       [](const Layout&) { return std::nullopt; }},
      {"the control socket's owner may not own the guard directory",
       [](Layout& l) {
         // The same uid is named as control owner, yet the exception covers the control directory
         // alone, so the guard directory is still refused.
         Layout::give(l.guard, kStranger);
         l.paths.controlOwner = kStranger;
       },
       [&](const Layout& l) { return "refusing " + l.guard + ": " + kStrangers; }},
      {"store directory writable by its group",
       [](Layout& l) { ::chmod(l.storeDirectory.c_str(), 0770); },
       [](const Layout& l) {
         return "refusing " + l.storeDirectory + ": writable by group or others";
       }},
      {"store file of another user", [](Layout& l) { Layout::make(l.store(), 0600, kStranger); },
       [&](const Layout& l) { return "refusing " + l.store() + ": " + kStrangers; }},
      {"store file writable by others", [](Layout& l) { Layout::make(l.store(), 0666); },
       [](const Layout& l) { return "refusing " + l.store() + ": writable by group or others"; }},
      {"store file is a link", [](Layout& l) { ::symlink("/etc/hostname", l.store().c_str()); },
       [](const Layout& l) { return "refusing " + l.store() + ": a symbolic link"; }},
      {"key is a link", [](Layout& l) { ::symlink("/etc/hostname", l.key().c_str()); },
       [](const Layout& l) { return "refusing " + l.key() + ": a symbolic link"; }},
      {"key is a FIFO", [](Layout& l) { ::mkfifo(l.key().c_str(), 0600); },
       [](const Layout& l) { return "refusing " + l.key() + ": not a regular file"; }},
      {"key of another user", [](Layout& l) { Layout::make(l.key(), 0600, kStranger); },
       [&](const Layout& l) { return "refusing " + l.key() + ": " + kStrangers; }},
      {"key beside the store readable by others is made private",
       [](Layout& l) { Layout::make(l.key(), 0644); }, [](const Layout&) { return std::nullopt; },
       [](const Layout& l) {
         return std::vector<std::string>{"made " + l.key() + " private (mode 0600, was 0644)"};
       }},
      {"named key readable by its group is only warned about",
       [](Layout& l) {
         // 0640 leaves the group a read bit (0640 & 077 is 040), enough for a warning. The mode
         // check after the run shows that a named key is not changed.
         Layout::make(l.key(), 0640);
         l.paths.keySource = KeySource::kNamed;
       },
       [](const Layout&) { return std::nullopt; },
       [](const Layout& l) {
         return std::vector<std::string>{"warning: key file " + l.key() +
                                         " is open to group or others (mode 0640)"};
       }},
      {"credential key is left alone",
       [](Layout& l) {
         // 0440 is also open to the group, but for a credential this must give neither a note nor
         // a change of mode.
         Layout::make(l.key(), 0440, 0);
         l.paths.keySource = KeySource::kCredential;
       },
       [](const Layout&) { return std::nullopt; }},
      {"shared guard beside the control socket",
       [](Layout& l) {
         // Both paths name the same valid directory, so the ownership and mode checks pass and the
         // refusal can come only from comparing directories.
         l.paths.guardShared = true;
         l.paths.guardDirectory = l.control;
       },
       [&](const Layout&) { return kApart; }},
      {"shared guard beside the store",
       [](Layout& l) {
         l.paths.guardShared = true;
         l.paths.guardDirectory = l.storeDirectory;
       },
       [&](const Layout&) { return kApart; }},
      {"shared guard in a directory of its own", [](Layout& l) { l.paths.guardShared = true; },
       [](const Layout&) { return std::nullopt; }},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own root, so nothing a case made or changed reaches the
    // next.
    Layout layout(dir.file(std::to_string(n++)));
    c.arrange(layout);
    // Read after the case is arranged and before the check runs, since the check itself may change
    // the mode.
    const int keyMode = fileMode(layout.key());
    const StartupCheck check = checkStartupPaths(layout.paths);
    EXPECT_EQ(check.refusal, c.refusal(layout));
    EXPECT_EQ(check.notes, c.notes ? c.notes(layout) : std::vector<std::string>{});
    const bool madePrivate = !check.notes.empty() && check.notes[0].starts_with("made ");
    // The mode may change only where a note says so: 0644 becomes 0600 with a "made" note, while a
    // key that is refused or warned about keeps its mode.
    EXPECT_EQ(fileMode(layout.key()), madePrivate ? 0600 : keyMode);
  }
}

TEST(StartupPathsTest, GroupsByNameOrNumber) {
  struct Case {
    std::string text;
    std::optional<gid_t> gid;
  };
  // "65534" is taken as a number whether or not such a group exists. "-1" is not all digits, so it
  // is looked up as a name and not found, and "99999999999" is refused for its eleven digits.
  const Case kCases[] = {{"root", 0},
                         {"0", 0},
                         {"65534", 65534},
                         {"", std::nullopt},
                         {"no-such-group-x", std::nullopt},
                         {"-1", std::nullopt},
                         {"99999999999", std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lookupGroup(c.text), c.gid);
  }
}

}  // namespace
}  // namespace mwk::app
