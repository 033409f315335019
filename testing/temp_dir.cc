/*
 * Gives tests a scratch directory and whole-file helpers. Trouble is mostly reported with
 * ADD_FAILURE, which marks the test failed but lets it go on with an empty result; fileMode
 * returns -1 instead.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace mwk::testing {

TempDir::TempDir() {
  char pattern[] = "/tmp/mwk.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  // Empty when mkdtemp failed, so there is nothing to delete.
  if (path_.empty()) return;
  std::error_code ignored;
  // Make everything removable again, in case a test took rights away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped because the permission change would follow them to a target that may
    // lie outside the directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string readFileFromAnotherProcess(const std::string& path) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except for the copy that dup2 makes as its
  // standard output.
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The "--" makes cat take a path that begins with a dash as a file name.
  std::string program = "cat", separator = "--", file = path;
  char* argv[] = {program.data(), separator.data(), file.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's copy must be the last write end: with this one still open, read() would never
  // report end of file and the loop below would hang.
  close(out[1]);
  std::string bytes;
  char buffer[65536];
  // Zero ends the loop at end of file; a read interrupted by a signal (EINTR) is tried again,
  // other errors stop it.
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(out[0]);
  int status = -1;
  if (spawned == 0) waitpid(pid, &status, 0);
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "cannot read " << path << " in another process";
    return {};
  }
  return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

int fileMode(const std::string& path) {
  struct stat st {};
  // lstat describes a symlink itself, not its target. The mask drops the file type: 0100644 gives
  // 0644.
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace mwk::testing
