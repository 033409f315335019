// guardReply over any bytes: every input gets a well-formed bodiless answer whose header values
// hold no line break, and no diagnostic line holds the key's secret or the real credential.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "guard/guard_exchange.h"
#include "store/entry.h"

namespace {

using mwk::platform::SecretStore;

// These 32 characters follow "mwk_" and an eight-character id in both keys planted below, so
// searching a line for them finds either key's secret.
constexpr std::string_view kSecret = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
constexpr std::string_view kReal = "real-credential-xyz";

// The secret store in memory, enough for the guard's reads.
class MemorySecrets final : public SecretStore {
 public:
  Accounts copyAccounts(const std::string&) override { return {mwk::platform::kItemNotFound, {}}; }
  Data copyData(const std::string& service, const std::string& account) override {
    // Service and account are joined by a line feed into one map key, so a lookup matches only
    // when both parts are the ones given to add.
    const auto it = items_.find(service + '\n' + account);
    if (it == items_.end()) return {mwk::platform::kItemNotFound, {}};
    return {mwk::platform::kSuccess, it->second};
  }
  // Reports not found even for an item that is held, so a write lands only through add or save.
  int update(const std::string&, const std::string&, const std::string&) override {
    return mwk::platform::kItemNotFound;
  }
  int add(const std::string& service, const std::string& account,
          const std::string& data) override {
    // Replaces an item already held under the same pair instead of reporting a duplicate, which is
    // why save can simply forward here.
    items_[service + '\n' + account] = data;
    return mwk::platform::kSuccess;
  }
  int save(const std::string& service, const std::string& account,
           const std::string& data) override {
    return add(service, account, data);
  }
  int remove(const std::string&, const std::string&) override {
    return mwk::platform::kItemNotFound;
  }

 private:
  std::map<std::string, std::string> items_;
};

// Time stands still, so the outcome for an input doesn't depend on when it is run. The moment lies
// 80,000.5 seconds into its day (1,700,000,000.5 - 1,699,920,000).
class FixedClock final : public mwk::platform::Clock {
 public:
  double now() const override { return 1'700'000'000.5; }
  double startOfToday() const override { return 1'699'920'000.0; }
};

// Aborts in every build, unlike assert, which NDEBUG removes; the fuzzer reports the abort as a
// crash.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and kept for all inputs. It must be declared before the store, whose initializer
  // writes both connections into it.
  static MemorySecrets secrets;
  static const mwk::store::Store store = [] {
    mwk::store::Store made(secrets);
    // The account name must equal the eight characters after "mwk_" in the entry's key, the same
    // slice that mwk-plant saves under.
    made.saveData("abcd1234",
                  mwk::store::encodeEntry(mwk::store::Entry{"Fuzz",
                                                            "mwk_abcd1234" + std::string(kSecret),
                                                            "bearer",
                                                            std::string(kReal),
                                                            "http://127.0.0.1:8080",
                                                            {}}));
    // A narrowed connection, so that the policy's checks see any method, path and country.
    mwk::store::Entry narrow{"Narrow",
                             "mwk_scop1234" + std::string(kSecret),
                             "bearer",
                             std::string(kReal),
                             "http://127.0.0.1:8080",
                             {}};
    // The expiry is 100 million seconds after the fixed clock's time, so this connection never
    // counts as expired here.
    narrow.policy = {.expiresAt = 1'800'000'000,
                     .methods = std::vector<std::string>{"GET"},
                     .paths = std::vector<std::string>{"/api", "/v1/"},
                     .rateLimit = mwk::store::RateLimit{1'000'000, 1},
                     .countries = std::vector<std::string>{"DE"}};
    made.saveData("scop1234", mwk::store::encodeEntry(narrow));
    return made;
  }();
  // Unlike the counters below, this state carries over from one input to the next.
  static mwk::guard::RateLimiter rates;
  static const FixedClock clock;

  int notes = 0, events = 0;
  const mwk::guard::GuardContext context{store, clock,
                                         [&](const std::string& line) {
                                           // The checks run inside the callback, so a leaking line
                                           // aborts before guardReply returns.
                                           ++notes;
                                           check(line.find(kSecret) == std::string::npos);
                                           check(line.find(kReal) == std::string::npos);
                                         },
                                         [&](mwk::activity::ActivityEvent) { ++events; }, &rates};
  const std::string response =
      mwk::guard::guardReply(context, std::string_view(reinterpret_cast<const char*>(data), size));
  // Holds for malformed input too: each call must give exactly one diagnostic line and one event.
  check(notes == 1 && events == 1);

  const std::string_view end = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  check(response.starts_with("HTTP/1.1 "));
  check(response.ends_with(end));
  // Every line ends with CR LF and no line holds a CR, LF or NUL of its own.
  const std::string_view lines = std::string_view(response).substr(0, response.size() - 2);
  // The view above drops only the final CR LF, the blank line, so the last header keeps its own
  // line end and the loop counts no empty line.
  std::size_t count = 0;
  for (std::size_t at = 0; at < lines.size(); ++count) {
    const std::size_t lineEnd = lines.find("\r\n", at);
    check(lineEnd != std::string_view::npos);
    const std::string_view line = lines.substr(at, lineEnd - at);
    // The search above stops at the first CR LF pair, so this catches a lone CR or LF before it.
    // The explicit length 3 keeps the NUL in the set.
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    at = lineEnd + 2;
  }
  // Status line, two headers on a pass or Retry-After on a 429, the fixed end.
  check(count == 3 || count == 4 || count == 5);
  // Comparing two truths checks both directions: a 200 must have five lines, and five lines must
  // mean a 200. Any other status but 429 is left with three: status, Content-Length and
  // Connection.
  check((count == 5) == response.starts_with("HTTP/1.1 200 OK\r\n"));
  check((count == 4) == response.starts_with("HTTP/1.1 429 Too Many Requests\r\n"));
  return 0;
}
