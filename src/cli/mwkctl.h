#pragma once
// The mwkctl program: reads the command line, a secret from standard input when the command
// needs one, makes one exchange with the service and prints the outcome (status makes a few;
// activity --follow one a second until Ctrl-C or SIGTERM, which it holds back from the
// process while it runs). Exit status: 0 done, 1 the service answered ok false (status:
// something is wrong), 2 usage error, 3 the service cannot be reached or gave no readable
// reply. Call from one thread at a time; it blocks that thread (plus a spinner thread while a
// Cloudflare command runs and standard error is a terminal).
#include <string>
#include <vector>

#include "platform/environment.h"

namespace mwk::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;

// `arguments` without argument 0; `in`, `out` and `err` are the standard descriptors to use.
int runMwkctl(const std::vector<std::string>& arguments,
              const platform::EnvironmentLookup& environment, int in, int out, int err);

}  // namespace mwk::cli
