// The service's figures end to end: the `metrics` command, `mwkctl metrics`, and the
// Prometheus listener of --metrics-listen, against guard answers sent over the real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "store/entry.h"
#include "testing/temp_dir.h"
#include "tests/service_fixture.h"

namespace mwk::e2e {
namespace {

using testing::TempDir;

constexpr char kPassKey[] = "mwk_abcd1234ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr char kPausedKey[] = "mwk_paused01ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
// Differs from kPassKey only in its last character. The id is the same, so it counts as
// "wrong-key" and not as an unknown key.
constexpr char kWrongKey[] = "mwk_abcd1234ABCDEFGHIJKLMNOPQRSTUVWXYZ012346";

// An empty key leaves the authorization header out altogether, which is how the tests bring about
// the "no-key" outcome.
std::string head(const std::string& key) {
  std::string text = "GET / HTTP/1.1\r\nHost: example\r\n";
  if (!key.empty()) text += "Authorization: Bearer " + key + "\r\n";
  return text + "\r\n";
}

// A loopback port that was free a moment ago.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The whole answer to `GET /metrics` on the loopback port; empty when none came.
std::string scrape(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    char buffer[16384];
    for (;;) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) break;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The samples of an exposition's body by name and labels ("name{a=\"1\"}").
std::map<std::string, double> samples(const std::string& answer) {
  std::map<std::string, double> found;
  std::istringstream lines(answer.substr(answer.find("\r\n\r\n") + 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last space is the one before the value, since label values may contain spaces. A line
    // such as a{b="c d"} 3 gives the name a{b="c d"} and the value 3.
    const std::size_t space = line.rfind(' ');
    found[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return found;
}

using Counts = std::map<std::pair<int, std::string>, std::uint64_t>;

class MetricsServiceTest : public ServiceFixture {
 protected:
  MetricsServiceTest() : ServiceFixture("g/guard.sock", "c/control.sock") {
    // port_ already has its value here, because member initializers run before the constructor's
    // body.
    options_ = {"--metrics-listen", "127.0.0.1:" + std::to_string(port_)};
    plant(kPassKey, false);
    plant(kPausedKey, true);
  }

  void plant(const std::string& key, bool paused) {
    store::Entry entry{"label", key, "bearer", "real", "http://127.0.0.1:8080", std::nullopt};
    if (paused) entry.paused = true;
    store_.saveData(key.substr(4, 8), store::encodeEntry(entry));
  }

  // Hides the fixture's start() and also waits for the metrics listener, so that a scrape right
  // afterwards can connect. The wrapper is needed because a failed ASSERT leaves only the function
  // it is in.
  void start() {
    ASSERT_NO_FATAL_FAILURE(ServiceFixture::start());
    ASSERT_TRUE(service_->waitForLine("metrics ready on http://127.0.0.1:" + std::to_string(port_) +
                                      "/metrics"));
  }

  nlohmann::json metricsReply() {
    const auto reply = ask(controlPath_, "{\"cmd\":\"metrics\"}\n");
    EXPECT_TRUE(reply.has_value());
    // The last argument turns exceptions off. Text that is not JSON becomes a discarded value,
    // which fails the object check and prints the reply.
    const auto json = nlohmann::json::parse(reply.value_or(""), nullptr, false);
    EXPECT_TRUE(json.is_object() && json["ok"] == true) << reply.value_or("");
    return json.is_object() ? json["metrics"] : nlohmann::json();
  }

  // The argument must hold guard.answers, because [] on a const JSON object needs the key to
  // exist. Putting the list into a map lets tests compare it whole, whatever its order.
  static Counts answerCounts(const nlohmann::json& metrics) {
    Counts counts;
    for (const auto& answer : metrics["guard"]["answers"]) {
      counts[{answer["status"].get<int>(), answer["outcome"].get<std::string>()}] =
          answer["count"].get<std::uint64_t>();
    }
    return counts;
  }

  std::uint16_t port_ = freePort();
};

// Ten guard answers and one unknown control command are followed through all the ways to read the
// figures: the control reply, the scrape and mwkctl's two forms. The order matters, because each
// `metrics` command is itself counted.
TEST_F(MetricsServiceTest, FiguresHoldExactlyTheAnswersOfAScriptedRun) {
  start();
  struct Step {
    const char* key;
    int times;
    int status;
    const char* outcome;
  };
  const Step kScript[] = {
      {kPassKey, 3, 200, "passed"},
      {"", 2, 401, "no-key"},
      {kWrongKey, 4, 401, "wrong-key"},
      {kPausedKey, 1, 503, "paused"},
  };
  Counts expected;
  std::uint64_t total = 0;
  for (const Step& step : kScript) {
    for (int i = 0; i < step.times; ++i) ASSERT_TRUE(ask(guardPath_, head(step.key)));
    // Adds instead of assigning, so two steps with the same status and outcome would be summed.
    expected[{step.status, step.outcome}] += static_cast<std::uint64_t>(step.times);
    total += static_cast<std::uint64_t>(step.times);
  }
  ASSERT_TRUE(ask(controlPath_, "{\"cmd\":\"bogus\"}\n"));

  const nlohmann::json metrics = metricsReply();
  EXPECT_EQ(answerCounts(metrics), expected);
  EXPECT_EQ(metrics["guard"]["answerSeconds"]["count"], total);
  EXPECT_EQ(metrics["connections"], 2);
  EXPECT_EQ(metrics["tunnels"], 0);
  // Only the unknown command is listed. The `metrics` command that asked is not yet in its own
  // reply; it appears as 1 in the scrape that follows.
  EXPECT_EQ(metrics["storePath"], dir_.file("keychain.db"));
  EXPECT_EQ(metrics["control"]["commands"],
            nlohmann::json::parse(R"([{"name":"unknown","result":"error","count":1}])"));

  // The scrape tells the same, the `metrics` command now counted too.
  const auto scraped = samples(scrape(port_));
  for (const auto& [answer, count] : expected) {
    SCOPED_TRACE(answer.second);
    // at() throws when a sample is missing, so an absent figure fails the test instead of reading
    // as 0. The name must match exactly, with outcome ahead of status.
    EXPECT_EQ(scraped.at("mwk_guard_answers_total{outcome=\"" + answer.second + "\",status=\"" +
                         std::to_string(answer.first) + "\"}"),
              static_cast<double>(count));
  }
  EXPECT_EQ(scraped.at("mwk_control_commands_total{command=\"metrics\",result=\"ok\"}"), 1);
  EXPECT_EQ(scraped.at("mwk_guard_answer_seconds_count"), static_cast<double>(total));

  // mwkctl shows the figures as tables, and the reply itself with --json.
  const Outcome shown =
      runProgram(MWKCTL_BINARY, {"--socket", controlPath_, "metrics"}, "", {{"TERM", "dumb"}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The newlines at both ends make this a whole table row, so neither a longer number nor an extra
  // column can match.
  EXPECT_NE(shown.out.find("\n200     passed     3\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\n401     wrong-key  4\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\n503     paused     1\n"), std::string::npos) << shown.out;
  const Outcome json = runProgram(MWKCTL_BINARY, {"--socket", controlPath_, "--json", "metrics"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(answerCounts(nlohmann::json::parse(json.out)["metrics"]), expected);
}

TEST_F(MetricsServiceTest, ScrapesUnderGuardLoadChangeNoAnswer) {
  start();
  // These two answers serve as the pattern for all later ones. They are counted too, which is
  // where the 1 in the final figures comes from.
  const std::string passed = *ask(guardPath_, head(kPassKey));
  const std::string refused = *ask(guardPath_, head(""));
  constexpr int kClients = 2;
  constexpr int kEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0}, badScrapes{0};
  std::thread scraper([&] {
    while (!done) {
      const std::string answer = scrape(port_);
      ++scrapes;
      // An empty answer, from a refused connection or a timeout, also counts as bad.
      if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) ++badScrapes;
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        // Client 0 passes on even rounds and client 1 on odd ones, so both kinds of answer are in
        // flight together. Each client sends 150 of each kind.
        const bool pass = (i + c) % 2 == 0;
        if (ask(guardPath_, head(pass ? kPassKey : "")) != (pass ? passed : refused)) ++wrong;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // Set only after the clients have finished, so scraping goes on for as long as they send.
  done = true;
  scraper.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without at least one scrape the other checks would prove nothing.
  EXPECT_GT(scrapes.load(), 0);
  EXPECT_EQ(badScrapes.load(), 0);
  const Counts counted = answerCounts(metricsReply());
  // 2 clients times 300 requests, halved, is 300; with the pattern request it makes 301. Any
  // answer lost or counted twice under load changes this.
  EXPECT_EQ(counted.at({200, "passed"}), 1u + kClients * kEach / 2);
  EXPECT_EQ(counted.at({401, "no-key"}), 1u + kClients * kEach / 2);
}

TEST(MetricsListenTest, AnythingButALoopbackAddressWithAPortIsAUsageError) {
  TempDir dir;
  struct Case {
    const char* value;  // Null: the option last on the line.
    std::string line;
  };
  const std::string kGive = " (give 127.0.0.1:PORT or [::1]:PORT)";
  // Each bad value gets a line that repeats it and gives the reason: an address that is not
  // loopback, no port, and a port of 0, which lies below the allowed range. With no value at all
  // only the general usage line is printed.
  const Case kCases[] = {
      {"0.0.0.0:9464", "usage: --metrics-listen 0.0.0.0:9464: not a loopback address" + kGive},
      {"127.0.0.1", "usage: --metrics-listen 127.0.0.1: no port" + kGive},
      {"[::1]:0",
       "usage: --metrics-listen [::1]:0: the port must be a number from 1 to 65535" + kGive},
      {nullptr, "usage: mwk-service serve --guard PATH --control PATH [--control-owner UID]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // The option comes last so that leaving out the value for the null case makes it the end of
    // the command line.
    std::vector<std::string> arguments{"serve",     "--guard",          dir.file("g.sock"),
                                       "--control", dir.file("c.sock"), "--metrics-listen"};
    if (c.value != nullptr) arguments.emplace_back(c.value);
    const Outcome run =
        runProgram(MWK_SERVICE_BINARY, arguments, "", {{"MWK_KEYCHAIN", dir.file("keychain.db")}});
    EXPECT_EQ(run.status, 1);
    // An exact match, so nothing else was printed: the service stops at its command line, without
    // a "starting" line.
    EXPECT_EQ(run.err, c.line + "\n");
  }
}

}  // namespace
}  // namespace mwk::e2e
