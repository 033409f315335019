#pragma once
// The checks mwkctl makes on a connection's fields before it sends anything, so that a mistake
// names its field and what is wrong with it. They accept nothing the service refuses; the
// service's own checks still have the last word. Pure functions; safe on any thread.
#include <optional>
#include <string>
#include <string_view>

namespace mwk::cli {

struct DestinationCheck {
  std::optional<std::string> error;    // Why the destination is refused; absent when accepted.
  std::optional<std::string> warning;  // Accepted, but a part of it is not used.
};

// A destination must be http://127.0.0.1:PORT or http://localhost:PORT (PORT 1 to 65535); a
// path, query or fragment is accepted with a warning, since requests keep their own path.
DestinationCheck checkDestination(std::string_view dest);
// Absent when the label is acceptable (not empty).
std::optional<std::string> checkLabel(std::string_view label);
// Absent when the real credential suits `scheme`: not empty, no CR, LF or NUL, and for
// "basic" a user name and a password joined by a colon.
std::optional<std::string> checkCredential(std::string_view real, std::string_view scheme);

}  // namespace mwk::cli
