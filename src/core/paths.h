#pragma once
// Path text: the directory part of a path, by its text alone (no file system access).
// Pure functions; safe on any thread.
#include <string>
#include <string_view>

namespace mwk::core {

// The path with its last component removed: "/a/b" gives "/a", "/b" gives "/", "b" gives "".
std::string directoryPart(std::string_view path);

// A directory part as a path to open or look at: "." (the working directory) where it is empty.
std::string orWorkingDirectory(std::string directory);

// The directory that holds `path`, as a path to open or look at:
// orWorkingDirectory(directoryPart(path)).
std::string containingDirectory(std::string_view path);

}  // namespace mwk::core
