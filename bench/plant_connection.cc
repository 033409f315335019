// mwk-plant: stores one connection in the secret store named by the environment
// (MWK_KEYCHAIN, MWK_KEYCHAIN_KEY), for benchmarks that need a key the guard lets through;
// with --others N, N more connections with made-up keys besides it.
//   mwk-plant [--narrowed] [--others N] KEY DEST [REAL]
// --narrowed sets every policy member of KEY's connection, each admitting a GET of /api/...
// from DE (a rate of a million requests a second, an expiry in 2100).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"
#include "store/bearer_key.h"
#include "store/entry.h"
#include "store/store.h"

namespace {

void save(const mwk::store::Store& store, const std::string& key, const std::string& dest,
          const std::string& real, bool narrowed = false) {
  mwk::store::Entry entry{"bench", key, "bearer", real, dest, std::nullopt};
  if (narrowed) {
    entry.policy = {.expiresAt = 4'102'444'800,
                    .methods = std::vector<std::string>{"GET", "HEAD"},
                    .paths = std::vector<std::string>{"/api", "/v1/"},
                    .rateLimit = mwk::store::RateLimit{1'000'000, 1},
                    .countries = std::vector<std::string>{"DE", "FR"}};
  }
  store.saveData(key.substr(mwk::store::kKeyPrefix.size(), mwk::store::kKeyIdLength),
                 mwk::store::encodeEntry(entry));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  long others = 0;
  const bool narrowed = !arguments.empty() && arguments[0] == "--narrowed";
  if (narrowed) arguments.erase(arguments.begin());
  if (arguments.size() >= 2 && arguments[0] == "--others") {
    others = std::strtol(arguments[1].c_str(), nullptr, 10);
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.size() < 2 || arguments[0].size() != mwk::store::kKeyLength || others < 0 ||
      others > 9'999'999) {
    std::fprintf(stderr, "usage: mwk-plant [--narrowed] [--others N] KEY DEST [REAL]\n");
    return 2;
  }
  const std::string& key = arguments[0];
  const std::string real = arguments.size() > 2 ? arguments[2] : "bench-secret";
  mwk::platform::SystemRandom random;
  mwk::platform::SqliteSecretStore secrets(mwk::platform::secretStoreLocationFromEnvironment(),
                                           random);
  mwk::store::Store store(secrets);
  try {
    save(store, key, arguments[1], real, narrowed);
    for (long n = 0; n < others; ++n) {
      const std::string number = std::to_string(n);
      const std::string id = "o" + std::string(7 - number.size(), '0') + number;
      save(store, "mwk_" + id + std::string(32, 'o'), arguments[1], real);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "could not save: %s\n", error.what());
    return 1;
  }
  return 0;
}
