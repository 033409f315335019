// The secret store end to end: the real service sharing its store file with other processes
// (readers, writers, a kill in the middle of writes), and the operator's store tools on it.
// The test process itself never opens the store while the service runs: only other processes
// do, as they would on a user's machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"
#include "platform/store_lock.h"
#include "store/entry.h"
#include "testing/temp_dir.h"
#include "tests/service_fixture.h"

namespace mwk::e2e {
namespace {

using Json = nlohmann::json;

constexpr char kDest[] = "http://127.0.0.1:8080";
constexpr char kRefused[] = "HTTP/1.1 401 Unauthorized";
constexpr char kPaused[] = "HTTP/1.1 503 Service Unavailable";

struct Added {
  std::string id;
  std::string standIn;
  std::string real;
};

// A service on a store in its own directory, the verbs of a front end and a proxy, and other
// processes on the same store file.
class StoreServiceTest : public ServiceFixture {
 protected:
  StoreServiceTest() : ServiceFixture("guard.sock", "control.sock", "kc/keychain.db") {}

  Json control(const Json& request) {
    const std::string reply = ask(controlPath_, request.dump() + "\n").value_or("");
    Json parsed = Json::parse(reply, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << request.dump() << " answered " << reply;
    return parsed.is_object() ? parsed : Json::object();
  }

  // Adds a connection; the reply's id and key, empty when it was refused.
  Added add(const std::string& label) {
    const std::string real = "real-" + label;
    const Json reply = control({{"cmd", "add"}, {"label", label}, {"real", real}, {"dest", kDest}});
    return {reply.value("id", ""), reply.value("standIn", ""), real};
  }
  // add() for a service that may be gone at any moment: the reply, and the connection when it
  // was acknowledged.
  std::pair<std::string, std::optional<Added>> tryAdd(const std::string& label) {
    const std::string real = "real-" + label;
    const Json request{{"cmd", "add"}, {"label", label}, {"real", real}, {"dest", kDest}};
    const std::string answer = ask(controlPath_, request.dump() + "\n").value_or("");
    const Json reply = Json::parse(answer, nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) return {answer, std::nullopt};
    return {answer, Added{reply.value("id", ""), reply.value("standIn", ""), real}};
  }

  // Adds connections from a thread of its own until stopped or refused (the service is gone).
  class Writer {
   public:
    Writer(StoreServiceTest& test, std::string prefix)
        : thread_([this, &test, prefix = std::move(prefix)] {
            for (int i = 0; !stop_; ++i) {
              auto [answer, added] = test.tryAdd(prefix + std::to_string(i));
              std::lock_guard lock(mutex_);
              if (!added) {
                refusal_ = std::move(answer);
                break;
              }
              acknowledged_.push_back(std::move(*added));
            }
            ended_ = true;
          }) {}
    ~Writer() { join(); }
    void join() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    // Waits until `count` adds were acknowledged; false when the writer was refused first.
    bool waitFor(std::size_t count) {
      while (acknowledged().size() < count) {
        if (ended_) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    }
    std::vector<Added> acknowledged() {
      std::lock_guard lock(mutex_);
      return acknowledged_;
    }
    // The answer that ended the writes: empty, or what the service said instead of ok.
    std::string refusal() {
      std::lock_guard lock(mutex_);
      return refusal_;
    }

   private:
    std::atomic<bool> stop_{false}, ended_{false};
    std::mutex mutex_;
    std::vector<Added> acknowledged_;  // Guarded by mutex_.
    std::string refusal_;              // Guarded by mutex_.
    std::thread thread_;               // Last: starts once the rest is there.
  };

  // The key ids `list` answers, with their pause flags.
  std::map<std::string, bool> listed() {
    std::map<std::string, bool> ids;
    const Json reply = control({{"cmd", "list"}});
    for (const Json& item : reply.value("items", Json::array())) {
      ids[item.value("id", "")] = item.value("paused", false);
    }
    return ids;
  }

  std::string guard(const std::string& key) {
    return ask(guardPath_, "GET / HTTP/1.1\r\nAuthorization: Bearer " + key + "\r\n\r\n")
        .value_or("no answer");
  }
  // The status line of the guard's answer.
  std::string guardStatus(const std::string& key) {
    const std::string answer = guard(key);
    return answer.substr(0, answer.find("\r\n"));
  }

  // Whether the guard lets `added` through with its own credential.
  bool passes(const Added& added) {
    return guard(added.standIn).find("X-Mwk-Authorization: Bearer " + added.real + "\r\n") !=
           std::string::npos;
  }

  // Many guard requests at once, as a busy proxy makes them: the service reads the store on
  // several threads, each with a connection of its own.
  void busyGuard(const Added& added) {
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 6; ++i) refused += passes(added) ? 0 : 1;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 0);
  }

  // Another process: runs the store peer with `arguments` after the database path.
  Outcome peer(const std::string& verb, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {verb, keychainPath_});
    return runProgram(STORE_PEER_BINARY, arguments);
  }
  // Another process saves `entry` under `id`, sealed with the store's key.
  void peerSave(const std::string& id, const store::Entry& entry) {
    const Outcome run = peer("save", {key_, id, store::encodeEntry(entry)});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  std::string integrity() { return peer("sql", {"PRAGMA integrity_check"}).out; }

  // `mwk-service store ...` on the service's store, with `environment` added.
  Outcome tool(const std::vector<std::string>& arguments,
               std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> all{"store"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    environment.emplace("MWK_KEYCHAIN", keychainPath_);
    return runProgram(MWK_SERVICE_BINARY, all, "", std::move(environment));
  }

  const std::string key_ = keychainPath_ + ".key";
};

TEST_F(StoreServiceTest, WritesSurviveAnotherProcessOpeningAndClosingTheStore) {
  start();
  std::vector<Added> added{add("first")};
  busyGuard(added.front());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    added.push_back(add("conn-" + std::to_string(round)));
    ASSERT_FALSE(added.back().id.empty());
    // What `sqlite3 keychain.db ".backup copy.db"` does to the file: open, read, close.
    const Outcome read = peer("sql", {"SELECT count(*) FROM items"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, std::to_string(added.size()) + "\n");
    if (round % 5 == 0) busyGuard(added.back());
  }
  restart();
  const std::map<std::string, bool> ids = listed();
  for (const Added& a : added) {
    SCOPED_TRACE(a.id);
    EXPECT_EQ(ids.count(a.id), 1u);
    EXPECT_TRUE(passes(a));
  }
  EXPECT_EQ(ids.size(), added.size());
  EXPECT_EQ(integrity(), "ok\n");
}

TEST_F(StoreServiceTest, ChangesCommittedByAnotherProcessAreSeenByTheVeryNextRequest) {
  start();
  const Added kept = add("kept"), removed = add("removed");
  ASSERT_FALSE(kept.id.empty());
  ASSERT_FALSE(removed.id.empty());
  busyGuard(kept);

  // Replaced: paused, with another credential.
  peerSave(kept.id, {"kept", kept.standIn, "bearer", "other-real", kDest, true});
  EXPECT_EQ(guardStatus(kept.standIn), kPaused);
  EXPECT_EQ(listed()[kept.id], true);

  ASSERT_EQ(peer("remove", {key_, removed.id}).status, 0);
  EXPECT_EQ(guardStatus(removed.standIn), kRefused);
  EXPECT_EQ(listed().count(removed.id), 0u);

  const Added planted{"p1anted0", "mwk_p1anted0ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "planted-real"};
  peerSave(planted.id, {"planted", planted.standIn, "bearer", planted.real, kDest, std::nullopt});
  EXPECT_TRUE(passes(planted));
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{kept.id, true}, {planted.id, false}}));

  // A trigger that refuses every write, then its removal: each is seen by the next save.
  ASSERT_EQ(peer("sql", {"CREATE TRIGGER refuse BEFORE INSERT ON items "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"})
                .status,
            0);
  EXPECT_EQ(control({{"cmd", "add"}, {"label", "x"}, {"real", "r"}, {"dest", kDest}}),
            (Json{{"ok", false}, {"error", "could not save to the keychain"}}));
  ASSERT_EQ(peer("sql", {"DROP TRIGGER refuse"}).status, 0);
  const Added after = add("after");
  EXPECT_FALSE(after.id.empty());
  EXPECT_TRUE(passes(after));

  restart();
  EXPECT_EQ(listed(),
            (std::map<std::string, bool>{{kept.id, true}, {planted.id, false}, {after.id, false}}));
  EXPECT_EQ(integrity(), "ok\n");
}

TEST_F(StoreServiceTest, AcknowledgedWritesSurviveAKillInTheMiddleOfWrites) {
  start();
  std::vector<Added> acknowledged;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Writer adds(*this, "r" + std::to_string(round) + "-");
    // Changes of an existing record go on beside the adds (each replaces a sealed value).
    std::atomic<bool> stop{false};
    std::thread changes([&, id = acknowledged.empty() ? "" : acknowledged.front().id] {
      for (int i = 0; !stop && !id.empty(); ++i) {
        const Json request{{"cmd", i % 2 ? "resume" : "pause"}, {"id", id}};
        if (!ask(controlPath_, request.dump() + "\n").value_or("").starts_with("{\"ok\":true")) {
          break;
        }
      }
    });
    const bool written = adds.waitFor(1 + round % 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    service_->signal(SIGKILL);
    EXPECT_EQ(service_->wait(), -SIGKILL);
    stop = true;
    adds.join();
    changes.join();
    ASSERT_TRUE(written) << "refused while the service ran: " << adds.refusal() << "\n"
                         << service_->standardError();
    for (Added& added : adds.acknowledged()) acknowledged.push_back(std::move(added));

    start();
    const std::map<std::string, bool> ids = listed();
    for (const Added& a : acknowledged) EXPECT_EQ(ids.count(a.id), 1u) << a.id;
    // Nothing half-written: every item of the store reads as a connection.
    EXPECT_EQ(peer("sql", {"SELECT count(*) FROM items"}).out, std::to_string(ids.size()) + "\n");
  }
  EXPECT_TRUE(passes(acknowledged.back()));
  EXPECT_EQ(integrity(), "ok\n");
  const Outcome check = tool({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(StoreServiceTest, BackupTakenDuringWritesHoldsEveryWriteAcknowledgedBeforeIt) {
  start();
  Writer adds(*this, "w");
  ASSERT_TRUE(adds.waitFor(10)) << adds.refusal();
  const std::vector<Added> before = adds.acknowledged();
  const std::string copy = dir_.file("copy.db");
  const Outcome backup = tool({"backup", copy});
  EXPECT_TRUE(adds.waitFor(before.size() + 1)) << "the writes go on: " << adds.refusal();
  adds.join();
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_TRUE(backup.out.starts_with("copied ")) << backup.out;
  EXPECT_NE(backup.out.find("the key is not in the copy: it is " + key_), std::string::npos);

  const Outcome check = tool({"check"}, {{"MWK_KEYCHAIN", copy}, {"MWK_KEYCHAIN_KEY", key_}});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // Nobody else opens the copy: the test may.
  platform::SystemRandom random;
  platform::SqliteSecretStore secrets({copy, key_, false}, random);
  const store::Store copied(secrets);
  for (const Added& a : before) {
    const std::optional<store::Entry> entry = copied.load(a.id);
    ASSERT_TRUE(entry.has_value()) << a.id;
    EXPECT_EQ(entry->real, a.real);
  }
}

TEST_F(StoreServiceTest, KeyChangesOnlyWhileNoServiceUsesTheStore) {
  start();
  const Added first = add("first");
  ASSERT_FALSE(first.id.empty());
  Outcome rekey = tool({"rekey"});
  EXPECT_EQ(rekey.status, 1);
  EXPECT_EQ(rekey.err,
            "could not change the store's key: the service is using the store; stop it first\n");
  const Outcome check = tool({"check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("\nconnections: 1\n"), std::string::npos) << check.out;

  service_->signal(SIGTERM);
  ASSERT_EQ(service_->wait(), 0);
  const std::string oldKey = testing::readFile(key_);
  rekey = tool({"rekey"});
  EXPECT_EQ(rekey.status, 0) << rekey.err;
  EXPECT_NE(testing::readFile(key_), oldKey);

  // A service that starts while a key change holds the lock waits for it to end.
  auto change = std::make_unique<platform::StoreLock>(keychainPath_);
  ASSERT_EQ(change->lock(platform::StoreLock::Mode::kExclusive, false),
            platform::StoreLock::State::kHeld);
  service_ = ServiceProcess::serve(guardPath_, controlPath_, environment_);
  EXPECT_TRUE(service_->waitForLine("waiting for the change of the store's key to end"));
  EXPECT_FALSE(service_->waitUntilReady(200ms));
  change.reset();
  ASSERT_TRUE(service_->waitUntilReady()) << service_->standardError();
  EXPECT_TRUE(passes(first));
  const Added second = add("second");
  EXPECT_TRUE(passes(second));
}

TEST_F(StoreServiceTest, StoreToolsAnswerOnTheServiceBinary) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // Its first line.
    std::string err;
  };
  const std::string usage =
      "usage: mwk-service store backup DEST | check | rekey [--new-key PATH]\n";
  const Case kCases[] = {
      {{"store"}, 2, "", usage},
      {{"store", "--help"}, 0, usage.substr(0, usage.size() - 1), ""},
      {{"store", "check", "--help"}, 0, "usage: mwk-service store check", ""},
      {{"store", "backup"}, 2, "", "usage: mwk-service store backup DEST\n"},
      {{"store", "check"},
       1,
       "",
       "could not check the store: there is no store at " + keychainPath_ + "\n"},
      {{"serve", "store"},
       1,
       "",
       "usage: mwk-service serve --guard PATH --control PATH [--control-owner UID]\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arguments.back());
    const Outcome run =
        runProgram(MWK_SERVICE_BINARY, c.arguments, "", {{"MWK_KEYCHAIN", keychainPath_}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(testing::fileMode(keychainPath_), -1);
}

}  // namespace
}  // namespace mwk::e2e
