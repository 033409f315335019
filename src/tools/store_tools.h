#pragma once
// The operator's tools on the secret store, `mwk-service store backup|check|rekey`: a copy
// while the service runs, a check of every record, a change of key while it is stopped. They
// work on the store that `serve` uses, found through the same environment.
// Thread-safety: each run is one call on one thread, in a process of its own.
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"

namespace mwk::tools {

inline constexpr char kStoreUsage[] =
    "usage: mwk-service store backup DEST | check | rekey [--new-key PATH]";

// Runs `mwk-service store` with `arguments` (those after "store") on the store at `location`.
// The report goes to `out`, failures and usage lines to `err`. Returns the exit status:
// 0 done, 1 failed, 2 usage.
int storeCommand(const std::vector<std::string>& arguments,
                 const platform::SecretStoreLocation& location, platform::RandomSource& random,
                 std::ostream& out, std::ostream& err);

}  // namespace mwk::tools
