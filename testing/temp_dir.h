#pragma once
// TempDir: a fresh directory under /tmp with a short path (Unix socket paths are limited to
// 108 bytes), removed with everything in it when the object goes.
#include <string>

namespace mwk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests; they fail the current test on error.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// readFile done by another process (cat): for a file that a library of this process holds
// open, such as a SQLite database, whose locks a close() here would drop.
std::string readFileFromAnotherProcess(const std::string& path);
// The permission bits of `path` (lstat), or -1 when it is missing.
int fileMode(const std::string& path);

}  // namespace mwk::testing
