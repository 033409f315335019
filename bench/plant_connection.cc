// mwk-plant: stores one connection in the secret store named by the environment
// (MWK_KEYCHAIN, MWK_KEYCHAIN_KEY), for benchmarks that need a key the guard lets through.
//   mwk-plant [--narrowed] KEY DEST [REAL]
// --narrowed sets every policy member, each admitting a GET of /api/... from DE (a rate of a
// million requests a second, an expiry in 2100).
#include <cstdio>
#include <exception>
#include <string>

#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"
#include "store/bearer_key.h"
#include "store/entry.h"
#include "store/store.h"

int main(int argc, char** argv) {
  const bool narrowed = argc > 1 && std::string(argv[1]) == "--narrowed";
  if (narrowed) {
    --argc;
    ++argv;
  }
  if (argc < 3 || std::string(argv[1]).size() != mwk::store::kKeyLength) {
    std::fprintf(stderr, "usage: mwk-plant [--narrowed] KEY DEST [REAL]\n");
    return 2;
  }
  const std::string key = argv[1];
  mwk::platform::SystemRandom random;
  mwk::platform::SqliteSecretStore secrets(mwk::platform::secretStoreLocationFromEnvironment(),
                                           random);
  mwk::store::Store store(secrets);
  mwk::store::Entry entry{"bench", key,         "bearer", argc > 3 ? argv[3] : "bench-secret",
                          argv[2], std::nullopt};
  if (narrowed) {
    entry.policy = {.expiresAt = 4'102'444'800,
                    .methods = std::vector<std::string>{"GET", "HEAD"},
                    .paths = std::vector<std::string>{"/api", "/v1/"},
                    .rateLimit = mwk::store::RateLimit{1'000'000, 1},
                    .countries = std::vector<std::string>{"DE", "FR"}};
  }
  try {
    store.saveData(key.substr(mwk::store::kKeyPrefix.size(), mwk::store::kKeyIdLength),
                   mwk::store::encodeEntry(entry));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "could not save: %s\n", error.what());
    return 1;
  }
  return 0;
}
