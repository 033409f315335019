/*
 * Pins down the guard exchange at two levels. The plain tests feed strings or a hand-made Decision
 * straight to parseGuardHead, guardResponse and guardRequestComplete and compare exact results.
 * The fixture tests send whole request heads through guardReply over an in-memory store and a fake
 * clock, then check the response bytes together with the notes and events the callbacks collected.
 * Most are tables of cases run in a loop, with SCOPED_TRACE naming the row that failed.
 */
#include "guard/guard_exchange.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/fake_clock.h"
#include "testing/memory_secret_store.h"

namespace mwk::guard {
namespace {

using activity::ActivityEvent;
using Values = std::vector<std::string>;

// The key is 44 characters: `mwk_`, the eight-character id abcd1234, then a 32-character secret.
// So substr(12) is the secret alone, which other ids reuse below, and substr(0, 43) drops the last
// character so that a different one makes a wrong key.
const std::string kKey = "mwk_abcd1234AbCdEfGhIjKlMnOpQrStUvWxYz012345";
// What guardResponse appends after the last header, kept here as separate text so that a change to
// those bytes shows up as a failure.
const std::string kFixedEnd = "Content-Length: 0\r\nConnection: close\r\n\r\n";

// Builds the very long country value below: 4000 copies of a two-byte combining mark.
std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Each row is one raw request with the authorization values and country it must give; an empty
// pair of braces for the country means absent, not empty text.
TEST(ParseGuardHeadTest, HeaderLineRules) {
  struct Case {
    const char* name;
    std::string request;
    Values values;
    std::optional<std::string> country;
  };
  const Case kCases[] = {
      {"name in capitals", "GET / HTTP/1.1\r\nAUTHORIZATION: Bearer x\r\n\r\n", {"Bearer x"}, {}},
      {"no space after the colon",
       "GET / HTTP/1.1\r\nauthorization:Bearer x\r\n\r\n",
       {"Bearer x"},
       {}},
      {"space before the colon", "GET / HTTP/1.1\r\nAuthorization : Bearer x\r\n\r\n", {}, {}},
      {"no request line", "Authorization: Bearer x\r\n\r\n", {}, {}},
      {"every value in order",
       "GET /\r\nAuthorization: one\r\nHost: h\r\nauthorization: two\r\n\r\n",
       {"one", "two"},
       {}},
      {"value trimmed of spaces, tabs and Zs",
       "GET /\r\nAuthorization: \t\xC2\xA0 Bearer  x \t\xE3\x80\x80\r\n\r\n",
       {"Bearer  x"},
       {}},
      {"value keeps its colons", "GET /\r\nAuthorization: a:b: c\r\n\r\n", {"a:b: c"}, {}},
      {"empty value", "GET /\r\nAuthorization:\r\n\r\n", {""}, {}},
      {"line without colon", "GET /\r\nAuthorization Bearer x\r\n\r\n", {}, {}},
      {"lone LF does not split", "GET /\nAuthorization: Bearer x\r\n\r\n", {}, {}},
      {"lone LF inside a line", "GET /\r\nX: 1\nAuthorization: Bearer x\r\n\r\n", {}, {}},
      {"lone CR stays in the value", "GET /\r\nAuthorization: a\rb\r\n\r\n", {"a\rb"}, {}},
      {"lines after the empty line count",
       "GET /\r\n\r\nAuthorization: Bearer x",
       {"Bearer x"},
       {}},
      {"no CR LF at all", "Authorization: Bearer x", {}, {}},
      {"invalid UTF-8 in a value",
       "GET /\r\nAuthorization: Bearer \xFFx\xE2\x82\r\n\r\n",
       {"Bearer \xEF\xBF\xBDx\xEF\xBF\xBD"},
       {}},
      {"invalid UTF-8 in a name",
       "GET /\r\nAuthoriz\xFF"
       "ation: x\r\n\r\n",
       {},
       {}},
      {"capital I with dot above is not I", "GET /\r\nAUTHOR\xC4\xB0ZATION: x\r\n\r\n", {}, {}},
      {"country DE", "GET /\r\nCF-IPCountry: DE\r\n\r\n", {}, "DE"},
      {"country de unchanged", "GET /\r\ncf-ipcountry:de\r\n\r\n", {}, "de"},
      {"country of 3 characters", "GET /\r\ncf-ipcountry: DEU\r\n\r\n", {}, {}},
      {"empty country", "GET /\r\ncf-ipcountry: \r\n\r\n", {}, {}},
      {"second country wins", "GET /\r\ncf-ipcountry: DE\r\ncf-ipcountry: FR\r\n\r\n", {}, "FR"},
      {"bad country leaves the earlier one",
       "GET /\r\ncf-ipcountry: DE\r\ncf-ipcountry: FRA\r\n\r\n",
       {},
       "DE"},
      {"country with inner space", "GET /\r\ncf-ipcountry:  D E \r\n\r\n", {}, {}},
      // Only what Cloudflare sends: two ASCII letters or digits.
      {"unknown country", "GET /\r\ncf-ipcountry: XX\r\n\r\n", {}, "XX"},
      {"Tor", "GET /\r\ncf-ipcountry: T1\r\n\r\n", {}, "T1"},
      {"two characters that are not ASCII",
       "GET /\r\ncf-ipcountry: \xC3\xA9"
       "e\xCC\x81\r\n\r\n",
       {},
       {}},
      {"flag and letter",
       "GET /\r\ncf-ipcountry: \xF0\x9F\x87\xA9\xF0\x9F\x87\xAAx\r\n\r\n",
       {},
       {}},
      {"two characters of thousands of bytes",
       "GET /\r\ncf-ipcountry: A" + repeated("\xCC\x81", 4000) + "B\r\n\r\n",
       {},
       {}},
      {"punctuation", "GET /\r\ncf-ipcountry: D-\r\n\r\n", {}, {}},
      {"a control character", "GET /\r\ncf-ipcountry: D\x1b\r\n\r\n", {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const GuardHead head = parseGuardHead(c.request);
    EXPECT_EQ(head.authorizationValues, c.values);
    // none
    EXPECT_EQ(head.country, c.country);
  }
}

// Covers the choice between the two proxy pairs and the handling of repeated headers. An absent
// value and an empty one mean different things here, so the expected fields are optional.
TEST(ParseGuardHeadTest, MethodAndTargetFromOneProxyPair) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    std::string headers;
    Text method;
    Text target;
  };
  // In the half-pair row the target stays absent although X-Original-URI is there, because one
  // forwarded header is enough to pick the forwarded pair. In the last row both original headers
  // come twice with different values, so both read as present but empty.
  const Case kCases[] = {
      {"forwarded pair", "X-Forwarded-Method: GET\r\nX-Forwarded-Uri: /api?x=1\r\n", "GET",
       "/api?x=1"},
      {"original pair in any case", "x-original-method: POST\r\nX-ORIGINAL-URI:  /a \r\n", "POST",
       "/a"},
      {"forwarded pair wins",
       "X-Original-Method: GET\r\nX-Original-URI: /api\r\n"
       "X-Forwarded-Method: DELETE\r\nX-Forwarded-Uri: /admin\r\n",
       "DELETE", "/admin"},
      {"half a forwarded pair is not mixed with the other pair",
       "X-Forwarded-Method: GET\r\nX-Original-URI: /api\r\n",
       "GET",
       {}},
      {"neither pair", "X-Forwarded-For: 1.2.3.4\r\nX-Real-IP: 1.2.3.4\r\n", {}, {}},
      {"the same value twice", "X-Forwarded-Method: GET\r\nX-Forwarded-Method: GET\r\n", "GET", {}},
      {"two different values spoil the header",
       "X-Original-Method: GET\r\nX-Original-Method: POST\r\nX-Original-URI: /api\r\n"
       "X-Original-URI: /admin\r\n",
       "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The row's lines sit between a request line and the closing empty line, so each header string
    // must end in CR LF itself.
    const GuardHead head = parseGuardHead("GET / HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
  }
}

// Compares the full response text, so a changed reason phrase, header order or line end fails
// here.
TEST(GuardResponseTest, ExactBytesPerStatus) {
  struct Case {
    int status;
    std::map<std::string, std::string> headers;
    std::string expected;
  };
  // The 200 row lists X-Mwk-Dest first but expects X-Mwk-Authorization first: std::map sorts its
  // keys, and A comes before D.
  const Case kCases[] = {
      {401, {}, "HTTP/1.1 401 Unauthorized\r\n" + kFixedEnd},
      {502, {}, "HTTP/1.1 502 Bad Gateway\r\n" + kFixedEnd},
      {503, {}, "HTTP/1.1 503 Service Unavailable\r\n" + kFixedEnd},
      {403, {}, "HTTP/1.1 403 Forbidden\r\n" + kFixedEnd},
      {429,
       {{"Retry-After", "20"}},
       "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 20\r\n" + kFixedEnd},
      {200,
       {{"X-Mwk-Dest", "127.0.0.1:8080"}, {"X-Mwk-Authorization", "Bearer real"}},
       "HTTP/1.1 200 OK\r\nX-Mwk-Authorization: Bearer real\r\nX-Mwk-Dest: 127.0.0.1:8080\r\n" +
           kFixedEnd},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    Decision decision;
    // Status and headers are all that guardResponse reads, so the other fields keep their
    // defaults.
    decision.status = c.status;
    decision.headers = c.headers;
    EXPECT_EQ(guardResponse(decision), c.expected);
  }
}

// guardReply over an in-memory store, recording its diagnostic lines and activity events.
class GuardReplyTest : public ::testing::Test {
 protected:
  // Plants the connection that most tests use. GoogleTest builds a new fixture for each test, so
  // entries, notes and events do not carry over.
  void SetUp() override {
    plant("abcd1234",
          store::Entry{"Photos", kKey, "bearer", "real-token", "http://127.0.0.1:8080", {}});
  }

  // Saves the entry in its encoded form, past any check that a normal way of adding it might make.
  // Planting an id again replaces its entry, which the policy test relies on.
  void plant(const std::string& id, const store::Entry& entry) {
    store_.saveData(id, store::encodeEntry(entry));
  }

  std::string reply(const std::string& request) { return guardReply(context_, request); }

  // The order of these members matters: store_ refers to secrets_, and context_ refers to store_
  // and clock_, while its callbacks use notes_ and events_. Members are built in this order and
  // destroyed in reverse, so nothing outlives what it refers to.
  testing::MemorySecretStore secrets_;
  store::Store store_{secrets_};
  // A quarter second has an exact binary form, so event times can be compared with ==.
  testing::FakeClock clock_{1'700'000'123.25};
  std::vector<std::string> notes_;
  std::vector<ActivityEvent> events_;
  // The rate limiter and counters are left null, so limits and counting stay off until a test sets
  // the pointers.
  GuardContext context_{store_, clock_, [this](const std::string& line) { notes_.push_back(line); },
                        [this](ActivityEvent event) { events_.push_back(std::move(event)); }};
};

TEST_F(GuardReplyTest, PassingRequestGetsDestinationAndCredential) {
  const std::string response = reply("GET /photos HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                     kKey + "\r\nCF-IPCountry: DE\r\n\r\n");
  EXPECT_EQ(response,
            "HTTP/1.1 200 OK\r\nX-Mwk-Authorization: Bearer real-token\r\n"
            "X-Mwk-Dest: 127.0.0.1:8080\r\n" +
                kFixedEnd);
  EXPECT_EQ(notes_, Values{"ok key-id=abcd1234"});
  // Method and path stay unset: /photos stands only in the request line, which is skipped, and no
  // proxy header reports it.
  EXPECT_EQ(events_,
            (std::vector<ActivityEvent>{{1'700'000'123.25, "abcd1234", "Photos", "passed", "DE"}}));
}

// Checks the response, the note and the event of one request together, mostly for denials, so that
// the three cannot drift apart.
TEST_F(GuardReplyTest, EveryAnswerHasOneLineAndOneEvent) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string note;
    ActivityEvent event;
  };
  const double t = 1'700'000'123.25;
  // The events show how much of a failed request is attributed. An unknown id leaves the event's
  // id and label empty, though the note names the id. A wrong secret for a known id fills both. In
  // the last row the stray C3 becomes a replacement character in front of the key, so the text no
  // longer reads as a key at all.
  const Case kCases[] = {
      {"no authorization",
       "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n",
       "denied: 0 authorization headers",
       {t, {}, {}, "no-key", {}}},
      {"space before the colon",
       "GET /\r\nAuthorization : Bearer " + kKey + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n",
       "denied: 0 authorization headers",
       {t, {}, {}, "no-key", {}}},
      {"unknown key id with a country",
       "GET /\r\nAuthorization: Bearer mwk_zzzz9999" + kKey.substr(12) +
           "\r\ncf-ipcountry: de\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n",
       "denied: unknown key-id=zzzz9999",
       {t, {}, {}, "wrong-key", "de"}},
      {"wrong secret",
       "GET /\r\nAuthorization: Bearer " + kKey.substr(0, 43) + "6\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n",
       "denied: wrong key for key-id=abcd1234",
       {t, "abcd1234", "Photos", "wrong-key", {}}},
      {"method and path from the proxy, the query left out",
       "GET /\r\nX-Forwarded-Method: POST\r\nX-Forwarded-Uri: /api/x?token=secret\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n",
       "denied: 0 authorization headers",
       {t, {}, {}, "no-key", {}, "POST", "/api/x"}},
      {"a path without a method, control characters escaped",
       "GET /\r\nX-Original-URI: /a\x1b[31m\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n",
       "denied: 0 authorization headers",
       {t, {}, {}, "no-key", {}, {}, "/a%1B[31m"}},
      {"invalid UTF-8 is still answered",
       "GET /\xFF\r\nAuthorization: Bearer \xC3" + kKey + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n",
       "denied: not a Moonwicket key",
       {t, {}, {}, "no-key", {}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so the records of the row before must go, or the comparisons
    // with exactly one note and one event would fail.
    notes_.clear();
    events_.clear();
    EXPECT_EQ(reply(c.request), c.statusLine + kFixedEnd);
    EXPECT_EQ(notes_, Values{c.note});
    EXPECT_EQ(events_, std::vector<ActivityEvent>{c.event});
  }
}

// Two connections whose keys are right but which still get no credential: one is paused, the other
// holds a credential that cannot be sent as a header.
TEST_F(GuardReplyTest, PausedAndRefusedConnections) {
  // Swapping the first 12 characters gives each connection its own id while the secret part stays
  // the same.
  const std::string paused = "mwk_paus0001" + kKey.substr(12);
  const std::string broken = "mwk_crlf0001" + kKey.substr(12);
  plant("paus0001", {"Paused", paused, "bearer", "p", "http://127.0.0.1:8080", true});
  // The destination is the one that passes elsewhere; what differs is the CR LF in the credential.
  // Copied into the response it would begin a second header line, so the answer must be a bare
  // 502.
  plant("crlf0001", {"Broken", broken, "bearer", "tok\r\nX-Evil: 1", "http://127.0.0.1:8080", {}});

  EXPECT_EQ(reply("GET /\r\nAuthorization: Bearer " + paused + "\r\n\r\n"),
            "HTTP/1.1 503 Service Unavailable\r\n" + kFixedEnd);
  EXPECT_EQ(reply("GET /\r\nAuthorization: Bearer " + broken + "\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\n" + kFixedEnd);
  EXPECT_EQ(notes_,
            (Values{"paused key-id=paus0001",
                    "refused: destination of key-id=crlf0001 is not a service on this Mac"}));
  // ASSERT rather than EXPECT, since the lines below index into the vector and must not run when
  // it is shorter.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].outcome, "paused");
  EXPECT_EQ(events_[1].outcome, "refused");
  EXPECT_EQ(events_[1].label, "Broken");
}

// Walks one connection through scope, rate limit and expiry. The order of the requests matters,
// because each answer depends on the tokens and the time left by those before it.
TEST_F(GuardReplyTest, PolicyAnswersAndTheirEvents) {
  store::Entry narrow{"Narrow", kKey, "bearer", "real-token", "http://127.0.0.1:8080", {}};
  // Expiry lies 76.75 seconds after the fixture's clock, and the bucket holds a single token that
  // takes 60 seconds to come back.
  narrow.policy = {.expiresAt = 1'700'000'200,
                   .methods = std::vector<std::string>{"GET"},
                   .paths = std::vector<std::string>{"/api"},
                   .rateLimit = store::RateLimit{1, 60}};
  plant("abcd1234", narrow);
  RateLimiter rates;
  // The limiter is local to this test, so context_ may be used with it only until the body ends.
  context_.rates = &rates;
  const std::string head = "GET /\r\nAuthorization: Bearer " + kKey + "\r\n";
  const std::string secretPath = "/api/../admin?token=hunter2";

  // The path begins with /api but climbs out through `..`, so it is out of scope. The next request
  // still passes with a bucket of one, which shows that a scope denial takes no token.
  EXPECT_EQ(reply(head + "X-Original-Method: GET\r\nX-Original-URI: " + secretPath + "\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n" + kFixedEnd);
  EXPECT_EQ(reply(head + "X-Original-Method: GET\r\nX-Original-URI: /api/x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nX-Mwk-Authorization: Bearer real-token\r\n"
            "X-Mwk-Dest: 127.0.0.1:8080\r\n" +
                kFixedEnd);
  // The clock has not moved since the token was taken, so the whole 60 seconds remain to wait.
  EXPECT_EQ(reply(head + "X-Original-Method: GET\r\nX-Original-URI: /api/x\r\n\r\n"),
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\n" + kFixedEnd);
  // Exactly the expiry time, which already counts as expired. The 76.75 seconds passed are enough
  // to refill the bucket, so the 401 cannot be mistaken for a rate limit.
  clock_.set(1'700'000'200);
  EXPECT_EQ(reply(head + "X-Original-Method: GET\r\nX-Original-URI: /api/x\r\n\r\n"),
            "HTTP/1.1 401 Unauthorized\r\n" + kFixedEnd);
  EXPECT_EQ(notes_,
            (Values{"denied: out of scope key-id=abcd1234", "ok key-id=abcd1234",
                    "denied: rate limit key-id=abcd1234", "denied: expired key-id=abcd1234"}));
  std::vector<std::string> outcomes;
  for (const ActivityEvent& event : events_) outcomes.push_back(event.outcome);
  EXPECT_EQ(outcomes, (Values{"out-of-scope", "passed", "rate-limited", "expired"}));
  EXPECT_EQ(events_.front().method, "GET");
  // The logged path keeps its `..` as sent, but the query with its token is gone.
  EXPECT_EQ(events_.front().path, "/api/../admin");
  EXPECT_EQ(events_.back().time, 1'700'000'200);
}

// Covers a passing key, a wrong one and the same key sent twice, since each takes a different way
// to its note.
TEST_F(GuardReplyTest, LogLinesNeverHoldKeysOrCredentials) {
  const std::string requests[] = {
      "GET /\r\nAuthorization: Bearer " + kKey + "\r\n\r\n",
      "GET /\r\nAuthorization: Bearer " + kKey.substr(0, 43) + "X\r\n\r\n",
      "GET /\r\nAuthorization: Bearer " + kKey + "\r\nAuthorization: Bearer " + kKey + "\r\n\r\n",
  };
  for (const std::string& request : requests) reply(request);
  ASSERT_EQ(notes_.size(), 3u);
  for (const std::string& line : notes_) {
    SCOPED_TRACE(line);
    // Only the part after the id is searched for, because the id itself is expected in notes.
    EXPECT_EQ(line.find(kKey.substr(12)), std::string::npos);
    EXPECT_EQ(line.find("real-token"), std::string::npos);
  }
}

// Runs a fixed script and compares the whole table of counts, so a missing, extra or misfiled
// answer fails.
TEST_F(GuardReplyTest, CountersHoldExactlyTheAnswersOfAScriptedRun) {
  const std::string paused = "mwk_paus0001" + kKey.substr(12);
  plant("paus0001", {"Paused", paused, "bearer", "p", "http://127.0.0.1:8080", true});
  metrics::Counters counters;
  context_.counters = &counters;
  struct Step {
    std::string request;
    int times;
    int status;
    const char* outcome;
  };
  // The passing request comes at the start and again at the end, 3 and 2 times, so its count must
  // reach 5 across other answers in between.
  const Step kScript[] = {
      {"GET /\r\nAuthorization: Bearer " + kKey + "\r\n\r\n", 3, 200, "passed"},
      {"GET /\r\n\r\n", 2, 401, "no-key"},
      {"GET /\r\nAuthorization: Bearer " + kKey.substr(0, 43) + "6\r\n\r\n", 4, 401, "wrong-key"},
      {"GET /\r\nAuthorization: Bearer " + paused + "\r\n\r\n", 1, 503, "paused"},
      {"GET /\r\nAuthorization: Bearer " + kKey + "\r\n\r\n", 2, 200, "passed"},
  };
  std::map<std::pair<int, std::string>, std::uint64_t> expected;
  for (const Step& step : kScript) {
    for (int i = 0; i < step.times; ++i) reply(step.request);
    // Adds instead of assigning, because two steps share the pair 200 and passed.
    expected[{step.status, step.outcome}] += static_cast<std::uint64_t>(step.times);
  }
  std::map<std::pair<int, std::string>, std::uint64_t> counted;
  for (const metrics::AnswerCount& answer : counters.answers()) {
    counted[{answer.status, answer.outcome}] = answer.count;
  }
  // Comparing maps makes the order in which the counters list their answers irrelevant.
  EXPECT_EQ(counted, expected);
}

// Tries each possible split of a head into bytes seen earlier and bytes just read.
TEST(GuardRequestCompleteTest, FindsTheEndOfTheHeadWhereverTheReadsSplitIt) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Every earlier read that could not yet hold CR LF CR LF.
  for (std::size_t scanned = 0; scanned < head.size(); ++scanned) {
    SCOPED_TRACE(scanned);
    EXPECT_TRUE(guardRequestComplete(head, scanned));
    // Each proper prefix lacks at least the last LF, so it must read as incomplete. That also
    // makes `scanned` a truthful value for the line above.
    EXPECT_FALSE(guardRequestComplete(std::string_view(head).substr(0, scanned), 0));
  }
  EXPECT_TRUE(guardRequestComplete("\r\n\r\nrest", 0));
  // Bare LFs and a doubled CR do not count as line ends.
  EXPECT_FALSE(guardRequestComplete("GET /\n\n\r\r\n", 0));
  EXPECT_FALSE(guardRequestComplete("", 0));
  // Bytes before scanned - 3 are not searched again.
  EXPECT_FALSE(guardRequestComplete("\r\n\r\nabc", 7));
  // The search starts at 4, exactly where CR LF CR LF begins: the earliest place it can start when
  // the first 7 bytes do not hold it whole.
  EXPECT_TRUE(guardRequestComplete("abcd\r\n\r\n", 7));
}

}  // namespace
}  // namespace mwk::guard
