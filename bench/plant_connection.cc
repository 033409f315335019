// mwk-plant: stores one connection in the secret store named by the environment
// (MWK_KEYCHAIN, MWK_KEYCHAIN_KEY), for benchmarks that need a key the guard lets through.
//   mwk-plant KEY DEST [REAL]
#include <cstdio>
#include <exception>
#include <string>

#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"
#include "store/bearer_key.h"
#include "store/entry.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]).size() != mwk::store::kKeyLength) {
    std::fprintf(stderr, "usage: mwk-plant KEY DEST [REAL]\n");
    return 2;
  }
  const std::string key = argv[1];
  mwk::platform::SystemRandom random;
  mwk::platform::SqliteSecretStore secrets(mwk::platform::secretStoreLocationFromEnvironment(),
                                           random);
  mwk::store::Store store(secrets);
  const mwk::store::Entry entry{"bench", key,         "bearer", argc > 3 ? argv[3] : "bench-secret",
                                argv[2], std::nullopt};
  try {
    store.saveData(key.substr(mwk::store::kKeyPrefix.size(), mwk::store::kKeyIdLength),
                   mwk::store::encodeEntry(entry));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "could not save: %s\n", error.what());
    return 1;
  }
  return 0;
}
