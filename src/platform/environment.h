#pragma once
// The process environment, read through one function, and the shape of a lookup that code
// takes instead of reading the environment itself, so that tests can hand in their own.
// Thread-safety: safe on any thread while nothing changes the environment.
#include <functional>
#include <optional>
#include <string>

namespace mwk::platform {

// The value of variable `name`, or absent when it is unset (an empty value is present).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment, through getenv(3).
std::optional<std::string> processEnvironment(const std::string& name);

}  // namespace mwk::platform
