// Micro-benchmarks of one guard answer's parts: the whole reply (refused and passing, with a
// real store in a temporary directory; passing also counted and timed as the service does),
// the store read alone, and entry decoding.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "guard/guard_exchange.h"
#include "metrics/counters.h"
#include "platform/clock.h"
#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"
#include "store/entry.h"
#include "store/store.h"

namespace {

using namespace mwk;

// The eight characters after "mwk_" match the id the fixture saves this entry under, "bench001";
// kNarrowedKey pairs with "bench002" in the same way. Change a key and its id together.
constexpr char kKey[] = "mwk_bench001ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr char kNarrowedKey[] = "mwk_bench002ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

// A connection with every policy member set, each admitting a GET of /api/... from DE.
store::Entry narrowedEntry() {
  store::Entry entry{"narrowed",  kNarrowedKey, "bearer", "bench-secret", "http://127.0.0.1:8080",
                     std::nullopt};
  // Designated initializers must follow the order in which the policy type declares its members,
  // so a new one has to go in at its declared place.
  entry.policy = {.expiresAt = 4'102'444'800,
                  .methods = std::vector<std::string>{"GET", "HEAD"},
                  .paths = std::vector<std::string>{"/api", "/v1/"},
                  .rateLimit = store::RateLimit{1'000'000'000, 1},
                  .countries = std::vector<std::string>{"DE", "FR"}};
  return entry;
}

// A store with one planted connection, in a directory removed at exit.
struct Fixture {
  Fixture() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/mwk-bench.XXXXXX";
    directory = mkdtemp(pattern);
    secrets = std::make_unique<platform::SqliteSecretStore>(
        platform::SecretStoreLocation{directory + "/k.db", directory + "/k.db.key", true}, random);
    store = std::make_unique<store::Store>(*secrets);
    store->saveData("bench001", store::encodeEntry({"bench", kKey, "bearer", "bench-secret",
                                                    "http://127.0.0.1:8080", std::nullopt}));
    store->saveData("bench002", store::encodeEntry(narrowedEntry()));
  }
  // This body runs before the members are destroyed, so the directory is removed while the store
  // objects still exist. They then go in reverse order of declaration: store, secrets, random.
  ~Fixture() { std::filesystem::remove_all(directory); }

  std::string directory;
  platform::SystemRandom random;
  std::unique_ptr<platform::SqliteSecretStore> secrets;
  std::unique_ptr<store::Store> store;
  platform::SystemClock clock;
};

// Built on the first call and shared by all benchmarks and their threads. Initialization of a
// local static is thread-safe, so two benchmark threads arriving together still plant the entries
// once.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// With `counters`, each answer is counted and timed as the service does.
void guardReplyWith(benchmark::State& state, const std::string& request,
                    metrics::Counters* counters = nullptr) {
  Fixture& f = fixture();
  // Local to the call, so each benchmark thread has its own limiter and every run starts with a
  // fresh one; contention on a shared limiter is not part of the figures.
  guard::RateLimiter rates;
  const guard::GuardContext context{
      *f.store, f.clock, [](const std::string&) {}, [](activity::ActivityEvent) {},
      &rates,   counters};
  for (auto _ : state) {
    // Read even without counters, so the counted variant differs by the second clock read and the
    // observeAnswerTime call, besides what guardReply does with the counters.
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(guard::guardReply(context, request));
    if (counters != nullptr)
      counters->observeAnswerTime(std::chrono::steady_clock::now() - started);
  }
}

void BM_GuardReplyNoKey(benchmark::State& state) {
  guardReplyWith(state, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}
BENCHMARK(BM_GuardReplyNoKey);

void BM_GuardReplyPass(benchmark::State& state) {
  guardReplyWith(state, std::string("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kKey +
                            "\r\nCF-IPCountry: DE\r\n\r\n");
}
BENCHMARK(BM_GuardReplyPass)->ThreadRange(1, 2);

void BM_GuardReplyPassCounted(benchmark::State& state) {
  // Static, so both threads of a two-thread run update the same counters; the totals also carry
  // over between runs.
  static metrics::Counters counters;
  guardReplyWith(state,
                 std::string("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kKey +
                     "\r\nCF-IPCountry: DE\r\n\r\n",
                 &counters);
}
BENCHMARK(BM_GuardReplyPassCounted)->ThreadRange(1, 2);

// The request line asks for "/", which is outside the entry's paths; the X-Original-URI value
// /api/items?page=2 falls under "/api", and GET and DE are both listed.
void BM_GuardReplyPassNarrowed(benchmark::State& state) {
  guardReplyWith(state, std::string("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") +
                            kNarrowedKey +
                            "\r\nX-Original-Method: GET\r\nX-Original-URI: /api/items?page=2"
                            "\r\nCF-IPCountry: DE\r\n\r\n");
}
BENCHMARK(BM_GuardReplyPassNarrowed)->ThreadRange(1, 2);

void BM_StoreLoad(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->load("bench001"));
}
BENCHMARK(BM_StoreLoad);

// Reads the same id as BM_StoreLoad but directly from the secret store, so the gap between the two
// is the cost of the Store layer.
void BM_SecretStoreCopyData(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.secrets->copyData(store::kKeychainService, "bench001"));
  }
}
BENCHMARK(BM_SecretStoreCopyData);

// Encoding happens before the loop, so only decoding is timed, with no fixture or database
// involved.
void BM_DecodeEntry(benchmark::State& state) {
  const std::string bytes = store::encodeEntry(
      {"bench", kKey, "bearer", "bench-secret", "http://127.0.0.1:8080", std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(store::decodeEntry(bytes));
}
BENCHMARK(BM_DecodeEntry);

void BM_DecodeNarrowedEntry(benchmark::State& state) {
  const std::string bytes = store::encodeEntry(narrowedEntry());
  for (auto _ : state) benchmark::DoNotOptimize(store::decodeEntry(bytes));
}
BENCHMARK(BM_DecodeNarrowedEntry);

}  // namespace

BENCHMARK_MAIN();
