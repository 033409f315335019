/*
 * Checks decide() against connections planted in a store, and hostPort() by itself. DecisionTest
 * fills a SQLite store with connections that have no policy; PolicyDecisionTest adds some with
 * scope, expiry, a previous key or a rate limit, and a limiter that lives as long as the test. The
 * DecisionStoreTest cases use an in-memory store instead, which lists its calls and can be told to
 * fail. Keys come from keyOf(), so a case picks its connection by id, and the time is passed in as
 * a fact, so nothing here has to wait.
 */
#include "guard/decision.h"

#include <gtest/gtest.h>

#include "platform/sqlite_secret_store.h"
#include "store/bearer_key.h"
#include "testing/fake_random.h"
#include "testing/memory_secret_store.h"
#include "testing/temp_dir.h"

namespace mwk::guard {
namespace {

using Headers = std::map<std::string, std::string>;
using Values = std::vector<std::string>;

// 32 characters: with "mwk_" and an id of eight they make up the 44 that decide() asks for.
const std::string kSecret = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
// Differs from kSecret in the last character only, so a comparison that stopped early would take
// it for the right one.
const std::string kOtherSecret = "AbCdEfGhIjKlMnOpQrStUvWxYz012346";

// The key of `id` in these tests.
std::string keyOf(const std::string& id, const std::string& secret = kSecret) {
  // The length of `id` is not checked: an id that is not eight characters long would give a key
  // that decide() refuses for its form.
  return "mwk_" + id + secret;
}

// Connections planted in a real SQLite secret store in a temporary directory.
class DecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The `{}` at the end leaves the paused flag unset, which counts as not paused, just like the
    // explicit false of the next entry.
    plant("abcd1234", "Photos", "bearer", "real-token", "http://127.0.0.1:8080", {});
    plant("resume01", "Wiki", "bearer", "w", "http://localhost:3000/api", false);
    plant("paus0001", "Paused", "bearer", "p", "http://127.0.0.1:8080", true);
    // Both paused and pointing at a destination that would be refused, to show which of the two is
    // reported.
    plant("pausbad1", "Paused far", "bearer", "p", "https://example.com:443", true);
    plant("https001", "Https", "bearer", "h", "https://127.0.0.1:8080", {});
    plant("scheme01", "Digest", "digest", "b", "http://127.0.0.1:8080", {});
    // A known scheme word with a capital letter, which must not be recognised.
    plant("upper001", "Upper", "Bearer", "u", "http://127.0.0.1:8080", {});
    plant("basic001", "Basic", "basic", "user:pa ss", "http://127.0.0.1:8080", {});
    plant("raw00001", "Raw", "raw", "token abc", "http://localhost:3000", {});
    // Sent as it is, the line feed would let the credential begin a header of its own.
    plant("rawlf001", "Raw LF", "raw", "token\nX-Evil: 1", "http://127.0.0.1:8080", {});
    plant("noport01", "No port", "bearer", "n", "http://127.0.0.1", {});
    plant("crlf0001", "CRLF", "bearer", "tok\r\nX-Evil: 1", "http://127.0.0.1:8080", {});
    plant("lf000001", "LF", "bearer", "tok\nX", "http://127.0.0.1:8080", {});
    plant("cr000001", "CR", "bearer", "tok\rX", "http://127.0.0.1:8080", {});
    // The length is passed explicitly because a string built from the literal alone would end at
    // the NUL.
    plant("nul00001", "NUL", "bearer", std::string("tok\0X", 5), "http://127.0.0.1:8080", {});
    store_.saveData("token001", "cf-token-text");  // Bytes that are not an Entry.
  }

  // The entry always gets the key keyOf(id) with kSecret, so a wrong key has to come from the
  // request.
  void plant(const std::string& id, const std::string& label, const std::string& scheme,
             const std::string& real, const std::string& dest, std::optional<bool> paused) {
    store_.saveData(id,
                    store::encodeEntry(store::Entry{label, keyOf(id), scheme, real, dest, paused}));
  }

  // Order matters from here on: secrets_ is built from temp_ and random_, and store_ from
  // secrets_. Destruction runs the other way, so the directory goes last.
  testing::TempDir temp_;
  testing::ScriptedRandom random_{{}, /*fill=*/7};
  platform::SqliteSecretStore secrets_{
      {temp_.file("keychain.db"), temp_.file("keychain.db.key"), true}, random_};
  store::Store store_{secrets_};
};

// The cases follow the order of the checks in decide(): number of headers, form of the key,
// lookup, comparison, pause, credential and destination. A case with two faults shows which is
// reported, such as a wrong secret for a paused connection, which gives 401.
TEST_F(DecisionTest, DecisionTable) {
  struct Case {
    const char* name;
    Values values;
    int status;
    const char* outcome;
    std::string diagnostic;
    // Set from "wrong secret" on, where an entry was found. The "unknown key-id" cases name an id
    // in the diagnostic only.
    std::optional<std::string> id;
    std::optional<std::string> label;
    Headers headers;
  };
  // It ends in "5", so its first 43 characters plus "5" and a combining accent still count as 44
  // characters. That case passes the check of the form and fails only when the keys are compared.
  const std::string mwkKey = keyOf("abcd1234");
  // The ending shared by the 502 diagnostics, whether the destination, the scheme or the
  // credential was the cause.
  const std::string refusedLog = " is not a service on this Mac";
  // Some cases turn on characters against bytes. The first 42 characters of a key plus CR LF are
  // 44 bytes, but CR LF counts as one character, which makes 43: refused. An id that starts with
  // the two bytes C3 A4 is nine bytes long but eight characters, so that key has the right length
  // and gets as far as the lookup. Its literal is split after the escape because the "bcd" that
  // follows would be read as more hexadecimal digits.
  const Case kCases[] = {
      {"no header", {}, 401, "no-key", "denied: 0 authorization headers", {}, {}, {}},
      {"two equal valid headers",
       {"Bearer " + mwkKey, "Bearer " + mwkKey},
       401,
       "no-key",
       "denied: 2 authorization headers",
       {},
       {},
       {}},
      {"lower-case bearer",
       {"bearer " + mwkKey},
       401,
       "no-key",
       "denied: not a bearer value",
       {},
       {},
       {}},
      {"empty value", {""}, 401, "no-key", "denied: not a bearer value", {}, {}, {}},
      {"Bearer alone", {"Bearer"}, 401, "no-key", "denied: not a bearer value", {}, {}, {}},
      {"space takes a combining mark",
       {"Bearer \xCC\x81" + mwkKey},
       401,
       "no-key",
       "denied: not a bearer value",
       {},
       {},
       {}},
      {"two spaces after Bearer",
       {"Bearer  " + mwkKey},
       401,
       "no-key",
       "denied: not a Moonwicket key",
       {},
       {},
       {}},
      {"43 characters",
       {"Bearer " + mwkKey.substr(0, 43)},
       401,
       "no-key",
       "denied: not a Moonwicket key",
       {},
       {},
       {}},
      {"45 characters",
       {"Bearer " + mwkKey + "x"},
       401,
       "no-key",
       "denied: not a Moonwicket key",
       {},
       {},
       {}},
      {"other prefix",
       {"Bearer mwx_" + mwkKey.substr(4)},
       401,
       "no-key",
       "denied: not a Moonwicket key",
       {},
       {},
       {}},
      {"44 bytes but 43 characters",
       {"Bearer " + mwkKey.substr(0, 42) + "\r\n"},
       401,
       "no-key",
       "denied: not a Moonwicket key",
       {},
       {},
       {}},
      {"unknown key id",
       {"Bearer " + keyOf("zzzz9999")},
       401,
       "wrong-key",
       "denied: unknown key-id=zzzz9999",
       {},
       {},
       {}},
      {"key id counted in characters",
       {"Bearer mwk_\xC3\xA4"
        "bcd1234" +
        kSecret},
       401,
       "wrong-key",
       "denied: unknown key-id=\xC3\xA4"
       "bcd1234",
       {},
       {},
       {}},
      {"bytes under the id are not an entry",
       {"Bearer " + keyOf("token001")},
       401,
       "wrong-key",
       "denied: unknown key-id=token001",
       {},
       {},
       {}},
      {"wrong secret",
       {"Bearer " + keyOf("abcd1234", kOtherSecret)},
       401,
       "wrong-key",
       "denied: wrong key for key-id=abcd1234",
       "abcd1234",
       "Photos",
       {}},
      {"last character with a combining mark",
       {"Bearer " + mwkKey.substr(0, 43) + "5\xCC\x81"},
       401,
       "wrong-key",
       "denied: wrong key for key-id=abcd1234",
       "abcd1234",
       "Photos",
       {}},
      {"wrong secret of a paused connection",
       {"Bearer " + keyOf("paus0001", kOtherSecret)},
       401,
       "wrong-key",
       "denied: wrong key for key-id=paus0001",
       "paus0001",
       "Paused",
       {}},
      {"paused",
       {"Bearer " + keyOf("paus0001")},
       503,
       "paused",
       "paused key-id=paus0001",
       "paus0001",
       "Paused",
       {}},
      {"paused wins over a refused destination",
       {"Bearer " + keyOf("pausbad1")},
       503,
       "paused",
       "paused key-id=pausbad1",
       "pausbad1",
       "Paused far",
       {}},
      {"https destination",
       {"Bearer " + keyOf("https001")},
       502,
       "refused",
       "refused: destination of key-id=https001" + refusedLog,
       "https001",
       "Https",
       {}},
      {"destination without port",
       {"Bearer " + keyOf("noport01")},
       502,
       "refused",
       "refused: destination of key-id=noport01" + refusedLog,
       "noport01",
       "No port",
       {}},
      {"unknown scheme",
       {"Bearer " + keyOf("scheme01")},
       502,
       "refused",
       "refused: destination of key-id=scheme01" + refusedLog,
       "scheme01",
       "Digest",
       {}},
      {"scheme words are lower-case",
       {"Bearer " + keyOf("upper001")},
       502,
       "refused",
       "refused: destination of key-id=upper001" + refusedLog,
       "upper001",
       "Upper",
       {}},
      {"raw credential with LF",
       {"Bearer " + keyOf("rawlf001")},
       502,
       "refused",
       "refused: destination of key-id=rawlf001" + refusedLog,
       "rawlf001",
       "Raw LF",
       {}},
      {"basic",
       {"Bearer " + keyOf("basic001")},
       200,
       "passed",
       "ok key-id=basic001",
       "basic001",
       "Basic",
       {{"X-Mwk-Authorization", "Basic dXNlcjpwYSBzcw=="}, {"X-Mwk-Dest", "127.0.0.1:8080"}}},
      {"raw",
       {"Bearer " + keyOf("raw00001")},
       200,
       "passed",
       "ok key-id=raw00001",
       "raw00001",
       "Raw",
       {{"X-Mwk-Authorization", "token abc"}, {"X-Mwk-Dest", "localhost:3000"}}},
      {"credential with CR LF",
       {"Bearer " + keyOf("crlf0001")},
       502,
       "refused",
       "refused: destination of key-id=crlf0001" + refusedLog,
       "crlf0001",
       "CRLF",
       {}},
      {"credential with LF",
       {"Bearer " + keyOf("lf000001")},
       502,
       "refused",
       "refused: destination of key-id=lf000001" + refusedLog,
       "lf000001",
       "LF",
       {}},
      {"credential with CR",
       {"Bearer " + keyOf("cr000001")},
       502,
       "refused",
       "refused: destination of key-id=cr000001" + refusedLog,
       "cr000001",
       "CR",
       {}},
      {"credential with NUL",
       {"Bearer " + keyOf("nul00001")},
       502,
       "refused",
       "refused: destination of key-id=nul00001" + refusedLog,
       "nul00001",
       "NUL",
       {}},
      {"pass",
       {"Bearer " + mwkKey},
       200,
       "passed",
       "ok key-id=abcd1234",
       "abcd1234",
       "Photos",
       {{"X-Mwk-Authorization", "Bearer real-token"}, {"X-Mwk-Dest", "127.0.0.1:8080"}}},
      {"pass after resume",
       {"Bearer " + keyOf("resume01")},
       200,
       "passed",
       "ok key-id=resume01",
       "resume01",
       "Wiki",
       {{"X-Mwk-Authorization", "Bearer w"}, {"X-Mwk-Dest", "localhost:3000"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // No facts and no limiter are passed: without a policy neither is looked at.
    const Decision decision = decide(store_, c.values);
    // Together these comparisons cover every field of Decision, so a header or an id that slips
    // into a refusal is noticed.
    EXPECT_EQ(decision.status, c.status);
    EXPECT_EQ(decision.outcome, c.outcome);
    EXPECT_EQ(decision.diagnostic, c.diagnostic);
    EXPECT_EQ(decision.id, c.id);
    EXPECT_EQ(decision.label, c.label);
    EXPECT_EQ(decision.headers, c.headers);
  }
}

// Connections with a policy, and the facts of requests to them.
class PolicyDecisionTest : public DecisionTest {
 protected:
  void SetUp() override {
    // Keeps the connections without a policy as well; the table below uses "abcd1234" as its
    // unscoped one.
    DecisionTest::SetUp();
    store::Entry scoped{"Scoped", keyOf("scope001"), "bearer", "s", "http://127.0.0.1:8080", {}};
    // The two paths differ in their last character on purpose. "/api" covers "/api" itself and
    // "/api/photos" but not "/apix", while "/v1/" covers "/v1/x" but not "/v1". The rate limit is
    // left unset, so this connection is never turned away for its rate.
    scoped.policy = {.expiresAt = kExpiry,
                     .methods = std::vector<std::string>{"GET", "HEAD"},
                     .paths = std::vector<std::string>{"/api", "/v1/"},
                     .countries = std::vector<std::string>{"DE", "FR"}};
    scoped.previousStandIn = keyOf("scope001", kOtherSecret);
    // 40 seconds before kExpiry, so a request at this moment is refused for its old key and not
    // because the connection has expired.
    scoped.previousUntil = kNow + 60;
    save("scope001", scoped);
    // A copy that keeps the scope and previous key of `scoped`; only what is set below differs.
    store::Entry pausedExpired = scoped;
    pausedExpired.label = "Paused expired";
    pausedExpired.standIn = keyOf("pexp0001");
    pausedExpired.paused = true;
    // Already expired at the default time of facts(), so the 503 expected for it shows that pause
    // is checked before expiry.
    pausedExpired.policy.expiresAt = kNow;
    save("pexp0001", pausedExpired);
    store::Entry far = scoped;
    far.label = "Far";
    far.standIn = keyOf("far00001");
    // A plain http URL with a port, so the host alone is what gets it refused. Its scope is that
    // of `scoped`, which shows that scope is checked before the destination.
    far.dest = "http://192.168.1.2:80";
    save("far00001", far);
    // Has no scope or expiry, so requests to it need no method, path or country and only the rate
    // can refuse them.
    store::Entry rated{"Rated", keyOf("rate0001"), "bearer", "r", "http://127.0.0.1:8080", {}};
    rated.policy.rateLimit = store::RateLimit{2, 10};
    save("rate0001", rated);
  }
  // Takes a complete entry, because plant() has no way to set a policy or a previous key.
  void save(const std::string& id, const store::Entry& entry) {
    store_.saveData(id, store::encodeEntry(entry));
  }
  // The defaults place a request inside the country scope and before the expiry, so a case spells
  // out only what it is about. An argument of `{}` means that the proxy reported nothing.
  static RequestFacts facts(std::optional<std::string> method, std::optional<std::string> target,
                            std::optional<std::string> country = "DE", double now = kNow) {
    return RequestFacts{std::move(method), std::move(target), std::move(country), now};
  }

  static constexpr double kNow = 1'700'000'000;
  // 100 seconds after kNow. Numbers of this size leave a double a resolution finer than a
  // microsecond, so the case one millisecond before expiry is a distinct moment.
  static constexpr std::int64_t kExpiry = 1'700'000'100;
  // Created anew with the fixture, so requests counted in one test do not use up the allowance of
  // another.
  RateLimiter rates_;
};

// Cases with two faults fix the order of the checks: paused before expired, expired before out of
// scope, out of scope before a refused destination. The boundary cases show that both deadlines
// are exclusive: the previous key fails at kNow + 60 exactly, and the connection at kExpiry
// exactly.
TEST_F(PolicyDecisionTest, DecisionTable) {
  struct Case {
    const char* name;
    std::string key;
    RequestFacts facts;
    int status;
    const char* outcome;
    std::string log;
  };
  const std::string scoped = keyOf("scope001");
  // The same id with the other secret, so it finds the same entry and matches only its
  // previousStandIn.
  const std::string previous = keyOf("scope001", kOtherSecret);
  const Case kCases[] = {
      {"in scope", scoped, facts("GET", "/api/photos?x=1"), 200, "passed", "ok key-id=scope001"},
      {"second method and prefix", scoped, facts("HEAD", "/v1/x"), 200, "passed",
       "ok key-id=scope001"},
      {"country in any case", scoped, facts("GET", "/api", "fr"), 200, "passed",
       "ok key-id=scope001"},
      {"previous key before previousUntil", previous, facts("GET", "/api"), 200, "passed",
       "ok key-id=scope001 (previous key)"},
      {"previous key at previousUntil", previous, facts("GET", "/api", "DE", kNow + 60), 401,
       "wrong-key", "denied: wrong key for key-id=scope001"},
      {"a moment before expiry", scoped, facts("GET", "/api", "DE", kExpiry - 0.001), 200, "passed",
       "ok key-id=scope001"},
      {"expired", scoped, facts("GET", "/api", "DE", kExpiry), 401, "expired",
       "denied: expired key-id=scope001"},
      {"expired wins over scope", scoped, facts("POST", "/admin", {}, kExpiry + 1), 401, "expired",
       "denied: expired key-id=scope001"},
      {"paused wins over expired", keyOf("pexp0001"), facts("GET", "/api"), 503, "paused",
       "paused key-id=pexp0001"},
      {"method outside", scoped, facts("POST", "/api"), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"method in lower case", scoped, facts("get", "/api"), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"path outside", scoped, facts("GET", "/apix"), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"prefix with a slash needs it", scoped, facts("GET", "/v1"), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"encoded slash", scoped, facts("GET", "/api%2F..%2Fadmin"), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"encoded dot segments", scoped, facts("GET", "/api/%2e%2e/admin"), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"no method or path from the proxy", scoped, facts({}, {}), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"no path from the proxy", scoped, facts("GET", {}), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"no country", scoped, facts("GET", "/api", {}), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"country outside", scoped, facts("GET", "/api", "US"), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"previous key out of scope", previous, facts("DELETE", "/api"), 403, "out-of-scope",
       "denied: out of scope key-id=scope001"},
      {"scope before destination", keyOf("far00001"), facts("POST", "/api"), 403, "out-of-scope",
       "denied: out of scope key-id=far00001"},
      {"destination after scope", keyOf("far00001"), facts("GET", "/api"), 502, "refused",
       "refused: destination of key-id=far00001 is not a service on this Mac"},
      {"unscoped connection needs no proxy headers", keyOf("abcd1234"), facts({}, {}, {}), 200,
       "passed", "ok key-id=abcd1234"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The limiter is passed although no connection in this table has a rate limit, so it must not
    // affect the results.
    const Decision decision = decide(store_, {"Bearer " + c.key}, c.facts, &rates_);
    EXPECT_EQ(decision.status, c.status);
    EXPECT_EQ(decision.outcome, c.outcome);
    EXPECT_EQ(decision.diagnostic, c.log);
    // The expected id is taken from the expected log, as the eight characters after the first "=":
    // "ok key-id=scope001 (previous key)" gives "scope001".
    EXPECT_EQ(decision.id, c.log.find("key-id=") != std::string::npos
                               ? std::optional<std::string>(c.log.substr(c.log.find('=') + 1, 8))
                               : std::nullopt);
    // A pass carries the credential and the destination, which makes two headers. Any other status
    // must not have two.
    EXPECT_EQ(decision.status == 200, decision.headers.size() == 2);
  }
}

TEST_F(PolicyDecisionTest, RateLimitTurnsAwayWithRetryAfterAndRefills) {
  // The entry has no scope, so the calls below leave method, target and country absent and vary
  // only the time.
  const std::vector<std::string> values = {"Bearer " + keyOf("rate0001")};
  // Two requests in 10 seconds: a token every 5 seconds.
  EXPECT_EQ(decide(store_, values, facts({}, {}, {}, kNow), &rates_).status, 200);
  // The bucket starts full with two tokens, and this request takes the second at the same instant
  // as the first.
  EXPECT_EQ(decide(store_, values, facts({}, {}, {}, kNow), &rates_).status, 200);
  Decision limited = decide(store_, values, facts({}, {}, {}, kNow + 1), &rates_);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.outcome, "rate-limited");
  EXPECT_EQ(limited.diagnostic, "denied: rate limit key-id=rate0001");
  // After one second the bucket holds a fifth of a token. The missing four fifths take 4 seconds
  // at 5 seconds a token.
  EXPECT_EQ(limited.headers, (Headers{{"Retry-After", "4"}}));
  // Exactly one token has come back by now, so the refused request at kNow + 1 cannot have cost
  // anything.
  EXPECT_EQ(decide(store_, values, facts({}, {}, {}, kNow + 5), &rates_).status, 200);
  // The token was just spent and half a second has returned a tenth of one. The other nine tenths
  // take 4.5 seconds, which the header rounds up to 5.
  EXPECT_EQ(decide(store_, values, facts({}, {}, {}, kNow + 5.5), &rates_).headers,
            (Headers{{"Retry-After", "5"}}));
  // A long pause refills the bucket to its size, no further.
  for (int i = 0; i < 2; ++i) {
    // At a token every 5 seconds an hour would bring 720, yet only these two requests pass.
    EXPECT_EQ(decide(store_, values, facts({}, {}, {}, kNow + 3600), &rates_).status, 200);
  }
  EXPECT_EQ(decide(store_, values, facts({}, {}, {}, kNow + 3600), &rates_).status, 429);
}

// Replaces, pauses and then removes an entry between calls. Each decision must follow the stored
// state of that moment, so this fails if decide() ever keeps an entry from an earlier call.
TEST_F(DecisionTest, ChangesTakeEffectOnTheNextRequest) {
  const std::string oldKey = keyOf("abcd1234");
  EXPECT_EQ(decide(store_, {"Bearer " + oldKey}).status, 200);

  testing::ScriptedRandom random({}, /*fill=*/0);
  // The new key keeps the id "abcd1234", so the old and the new key both lead to the same entry
  // and differ in the secret alone.
  const std::string newKey = store::makeKeyFor(random, "abcd1234");
  // Written without a previousStandIn, so the old key stops working at once. The last argument
  // pauses the connection in the same step.
  store_.saveData("abcd1234",
                  store::encodeEntry(store::Entry{"Photos", newKey, "bearer", "real-token",
                                                  "http://127.0.0.1:8080", true}));
  EXPECT_EQ(decide(store_, {"Bearer " + oldKey}).diagnostic,
            "denied: wrong key for key-id=abcd1234");
  // 503 and not 401: the new key was accepted and the pause was seen.
  EXPECT_EQ(decide(store_, {"Bearer " + newKey}).status, 503);

  EXPECT_EQ(store_.remove("abcd1234"), platform::kSuccess);
  // The key that gave 503 a moment ago is now unknown, because its entry is gone.
  EXPECT_EQ(decide(store_, {"Bearer " + newKey}).diagnostic, "denied: unknown key-id=abcd1234");
}

TEST(DecisionStoreTest, OneStoreReadPerDecisionAndNoneForMalformedKeys) {
  testing::MemorySecretStore secrets;
  const store::Store store(secrets);
  store.saveData("abcd1234", store::encodeEntry(store::Entry{
                                 "L", keyOf("abcd1234"), "bearer", "r", "http://localhost:1", {}}));
  // Counted after the entry is saved, so that the calls made by saving it are left out.
  const std::size_t before = secrets.calls().size();
  EXPECT_EQ(decide(store, {"Bearer " + keyOf("abcd1234")}).status, 200);
  // Without its first letter the key begins with "wk_" and has 43 characters, so it is refused for
  // its form.
  EXPECT_EQ(decide(store, {"Bearer " + keyOf("abcd1234").substr(1)}).status, 401);
  // Two decisions but one call: the malformed key never got as far as the store.
  EXPECT_EQ(secrets.calls().size(), before + 1);
  EXPECT_EQ(secrets.calls().back(), "copyData");
}

TEST(DecisionStoreTest, UnreadableStoreReadsAsUnknownKey) {
  testing::MemorySecretStore secrets;
  const store::Store store(secrets);
  store.saveData("abcd1234", store::encodeEntry(store::Entry{
                                 "L", keyOf("abcd1234"), "bearer", "r", "http://localhost:1", {}}));
  // Switched on only after saving, so the entry exists and the read is what fails.
  secrets.failReads(-25308);
  const Decision decision = decide(store, {"Bearer " + keyOf("abcd1234")});
  // A store failure refuses the request with the same status and words as an id that does not
  // exist. A caller cannot tell the two apart from the decision.
  EXPECT_EQ(decision.status, 401);
  EXPECT_EQ(decision.outcome, "wrong-key");
  EXPECT_EQ(decision.diagnostic, "denied: unknown key-id=abcd1234");
  // Without a loaded entry there is no connection to attribute the request to, even though the
  // diagnostic names the id.
  EXPECT_EQ(decision.id, std::nullopt);
}

TEST(HostPortTest, AcceptsOnlyHttpOnThisMachineWithAnExplicitPort) {
  struct Case {
    std::string_view of;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://localhost:3000/api?x=1", "localhost:3000"},
      {"http://user:pw@localhost:81/p?q#f", "localhost:81"},
      {"http://127.0.0.1:08080", "127.0.0.1:8080"},
      {"http://localhost:0000000000000000000080", "localhost:80"},
      {"http://127.0.0.1:0", "127.0.0.1:0"},
      {"http://127.0.0.1:000", "127.0.0.1:0"},
      {"http://127.0.0.1:65535", "127.0.0.1:65535"},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:99999999999999999999", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1/x", std::nullopt},
      {"https://127.0.0.1:8080", std::nullopt},
      {"HTTP://127.0.0.1:8080", std::nullopt},
      {"http://LOCALHOST:8080", std::nullopt},
      {"http://local%68ost:8080", std::nullopt},
      {"http://[::1]:80", std::nullopt},
      {"http://192.168.1.2:80", std::nullopt},
      {"http://127.1:80", std::nullopt},
      {"http://127.0.0.1.:80", std::nullopt},
      {"http://localhost.localdomain:80", std::nullopt},
      {"http://127.0.0.1:80x", std::nullopt},
      {"http://127.0.0.1:-1", std::nullopt},
      {"http:127.0.0.1:80", std::nullopt},
      {"http:/localhost:80", std::nullopt},
      {" http://127.0.0.1:80", std::nullopt},
      {"http://127.0.0.1:80 ", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.of);
    // A refused URL must give an absent value, not an empty string, and must not throw.
    EXPECT_EQ(hostPort(c.of), c.expected);
  }
}

}  // namespace
}  // namespace mwk::guard
