/*
 * Exercises PosixFiles on a real temporary directory, judging the outcome by file bytes, modes and
 * directory contents as well as by return values. The tests go from appending to reading,
 * refusing, replacing and making directories. googletest builds a new FilesTest for each test, so
 * dir_ and files_ are not shared between them. Several failure tests also check that earlier
 * content survived and that no temporary file remained.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "testing/temp_dir.h"

namespace mwk::platform {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::writeFile;

class FilesTest : public ::testing::Test {
 protected:
  // The names in the temporary directory, to show that no temporary file is left behind.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  testing::TempDir dir_;
  PosixFiles files_;
};

TEST_F(FilesTest, AppendCreatesFileWithMode0600AndReturnsItsSize) {
  std::string path = dir_.file("log");
  Files::AppendOpen opened = files_.openForAppend(path);
  ASSERT_NE(opened.file, nullptr);
  EXPECT_EQ(fileMode(path), 0600);
  const AppendFile::Appended first = opened.file->append("abc\n");
  EXPECT_EQ(first.status, AppendFile::Status::kWritten);
  // The size is the one lstat gave before the write plus the bytes written: 0 + 4 here, then 4 + 2
  // = 6.
  EXPECT_EQ(first.size, 4u);
  const AppendFile::Appended second = opened.file->append("de");
  EXPECT_EQ(second.status, AppendFile::Status::kWritten);
  EXPECT_EQ(second.size, 6u);
  EXPECT_EQ(readFile(path), "abc\nde");
}

TEST_F(FilesTest, AppendLeavesModeOfExistingFileAlone) {
  std::string path = dir_.file("log");
  writeFile(path, "x");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // The 0600 passed to the open counts only when it creates the file, so 0644 stays.
  Files::AppendOpen opened = files_.openForAppend(path);
  ASSERT_NE(opened.file, nullptr);
  EXPECT_EQ(opened.file->append("y").size, 2u);
  EXPECT_EQ(fileMode(path), 0644);
}

TEST_F(FilesTest, AppendThatCannotOpenReportsNotOpened) {
  std::filesystem::create_directory(dir_.file("dir"));
  const std::string kPaths[] = {dir_.file("missing/log"), dir_.file("dir")};
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    const Files::AppendOpen opened = files_.openForAppend(path);
    EXPECT_EQ(opened.file, nullptr);
    // A plain failure to open leaves the reason empty; it is filled only for a file that was
    // refused.
    EXPECT_EQ(opened.refusal, "");
  }
}

TEST_F(FilesTest, AnOpenFileWritesNothingOnceItsPathNamesAnotherFile) {
  const std::string path = dir_.file("log");
  const std::string other = dir_.file("other");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // What append() notices in each: with the path gone lstat fails, a replacement has another
  // inode, a link is seen as itself because lstat does not follow it, and a second name makes the
  // link count 2.
  const Case kCases[] = {
      {"removed", [&] { ::unlink(path.c_str()); }},
      {"moved away", [&] { ::rename(path.c_str(), dir_.file("log.1").c_str()); }},
      {"replaced",
       [&] {
         writeFile(other, "");
         ::rename(other.c_str(), path.c_str());
       }},
      {"replaced by a link to itself",
       [&] {
         ::rename(path.c_str(), other.c_str());
         ::symlink(other.c_str(), path.c_str());
       }},
      {"given a second name", [&] { ::link(path.c_str(), other.c_str()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves its files behind, and a leftover link at the path would have the
    // next open refused.
    std::filesystem::remove(path);
    std::filesystem::remove(other);
    Files::AppendOpen opened = files_.openForAppend(path);
    ASSERT_NE(opened.file, nullptr);
    ASSERT_EQ(opened.file->append("kept\n").status, AppendFile::Status::kWritten);
    c.change();
    EXPECT_EQ(opened.file->append("lost\n").status, AppendFile::Status::kMoved);
    for (const std::string& name : {path, other, dir_.file("log.1")}) {
      // Not every case leaves all three names; a link is followed here, so it shows the moved
      // file's bytes.
      if (std::filesystem::exists(name)) {
        EXPECT_NE(readFile(name), "kept\nlost\n") << name;
      }
    }
  }
}

TEST_F(FilesTest, ReadAllReturnsBytesOrNothing) {
  writeFile(dir_.file("empty"), "");
  // The explicit length 5 keeps the bytes after the embedded NUL, where a plain C string would
  // end.
  writeFile(dir_.file("bytes"), std::string("a\0b\n\xff", 5));
  // Longer than readAll's 64 KiB buffer: 3 x 65536 = 196608, so at least a fourth read is needed.
  std::string big(200'000, 'z');
  big.back() = '\n';
  writeFile(dir_.file("big"), big);
  std::filesystem::create_directory(dir_.file("dir"));
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
  };
  const Case kCases[] = {
      {"missing", std::nullopt},
      {"dir", std::nullopt},
      {"empty", ""},
      {"bytes", std::string("a\0b\n\xff", 5)},
      {"big", big},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Files::ReadResult read = files_.readAll(dir_.file(c.name));
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_EQ(read.refusal, "");
  }
}

TEST_F(FilesTest, ReadAndAppendRefuseWhatIsNotTheServicesOwnFile) {
  const std::string target = dir_.file("target");
  writeFile(target, "someone else's\n");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string refusal;
  };
  const Case kCases[] = {
      {"a link", [&](const std::string& p) { ::symlink(target.c_str(), p.c_str()); },
       "a symbolic link"},
      {"a link to nowhere", [&](const std::string& p) { ::symlink("nowhere", p.c_str()); },
       "a symbolic link"},
      // Opened without waiting for a writer or a reader.
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"a second name", [&](const std::string& p) { ::link(target.c_str(), p.c_str()); },
       "has another name (a hard link)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string("planted ") + c.name);
    c.plant(path);
    const Files::ReadResult read = files_.readAll(path);
    EXPECT_EQ(read.bytes, std::nullopt);
    EXPECT_EQ(read.refusal, c.refusal);
    const Files::AppendOpen opened = files_.openForAppend(path);
    EXPECT_EQ(opened.file, nullptr);
    EXPECT_EQ(opened.refusal, c.refusal);
  }
  EXPECT_EQ(readFile(target), "someone else's\n");
  // Following the dangling link with O_CREAT would have made this file.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("nowhere")));
}

TEST_F(FilesTest, ReplaceWritesNewBytesWithMode0600AndLeavesNoTemporary) {
  std::string path = dir_.file("log");
  writeFile(path, "old old old\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_TRUE(files_.replace(path, "new\n"));
  EXPECT_EQ(readFile(path), "new\n");
  // The old 0644 is not carried over, as the path now names a new file made with 0600.
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(names(), std::set<std::string>{"log"});

  // A missing file is simply made.
  EXPECT_TRUE(files_.replace(dir_.file("fresh"), ""));
  EXPECT_EQ(fileMode(dir_.file("fresh")), 0600);
  EXPECT_EQ(readFile(dir_.file("fresh")), "");
}

TEST_F(FilesTest, ReplaceThatCannotMakeItsTemporaryLeavesOldFileIntact) {
  // The file's name is legal, but its temporary's longer name is not (NAME_MAX is 255).
  std::string name(250, 'a');
  // The suffix ".tmp-XXXXXX" adds 11 characters, so 250 + 11 = 261 goes past 255 and mkostemp
  // fails before path is touched.
  std::string path = dir_.file(name);
  writeFile(path, "history\n");
  EXPECT_FALSE(files_.replace(path, "lost\n"));
  EXPECT_EQ(readFile(path), "history\n");
  EXPECT_EQ(names(), std::set<std::string>{name});
}

TEST_F(FilesTest, ReplaceThatCannotRenameRemovesItsTemporary) {
  // A non-empty directory cannot be renamed over.
  std::string path = dir_.file("log");
  std::filesystem::create_directory(path);
  writeFile(path + "/inside", "kept");
  // Here the temporary has been written in full before rename fails, so this reaches the branch
  // that unlinks it.
  EXPECT_FALSE(files_.replace(path, "new\n"));
  EXPECT_EQ(readFile(path + "/inside"), "kept");
  EXPECT_EQ(names(), std::set<std::string>{"log"});
}

TEST_F(FilesTest, ReplaceIntoMissingDirectoryFails) {
  // The temporary goes in the target's own directory, so creating it fails when that is missing;
  // replace makes no parents.
  EXPECT_FALSE(files_.replace(dir_.file("missing/log"), "new\n"));
  EXPECT_EQ(names(), std::set<std::string>{});
}

TEST_F(FilesTest, CreateDirectoriesGivesEveryMadeLevelExactlyTheMode) {
  std::string existing = dir_.file("a");
  ASSERT_TRUE(std::filesystem::create_directory(existing));
  ASSERT_EQ(chmod(existing.c_str(), 0755), 0);
  mode_t saved = umask(0277);  // Would narrow a plain mkdir(0700) to 0500.
  // The trailing slash adds no level of its own. For a, mkdir reports EEXIST and its mode is left
  // at 0755, while b and c get an fchmod after mkdir.
  bool made = files_.createDirectories(dir_.file("a/b/c/"), 0700);
  // The umask belongs to the whole process, so it is put back before anything else runs.
  umask(saved);
  EXPECT_TRUE(made);
  EXPECT_EQ(fileMode(existing), 0755);
  EXPECT_EQ(fileMode(dir_.file("a/b")), 0700);
  EXPECT_EQ(fileMode(dir_.file("a/b/c")), 0700);
  // Already there: nothing to make, still true.
  EXPECT_TRUE(files_.createDirectories(dir_.file("a/b/c"), 0700));
}

TEST_F(FilesTest, CreateDirectoriesFailsWhereAFileStands) {
  writeFile(dir_.file("file"), "x");
  // Three ways to fail: mkdir meets EEXIST but the closing check finds no directory; mkdir below a
  // file gives ENOTDIR; the empty path is turned away first.
  const std::string kPaths[] = {dir_.file("file"), dir_.file("file/below"), ""};
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(files_.createDirectories(path, 0700));
  }
}

}  // namespace
}  // namespace mwk::platform
