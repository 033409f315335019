#pragma once
// Counters: what the service counts as it runs: guard answers by status and outcome and their
// times, failed store reads and saves, failed activity writes, control commands by name and
// result. Guard figures live in per-thread shards of relaxed atomics, so that no guard thread
// ever waits for another or for a reader; the rest is rare and takes a relaxed atomic or, for
// commands, a lock of its own. Readers add the shards up when figures are taken.
// Thread-safety: every method may be called from any thread, concurrently.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mwk::metrics {

// The guard's statuses and outcome words as counted; any other is counted under 0 and "other".
inline constexpr std::array<int, 6> kAnswerStatuses = {200, 401, 403, 429, 502, 503};
inline constexpr std::array<std::string_view, 8> kAnswerOutcomes = {
    "passed",  "no-key",  "wrong-key",    "paused",
    "refused", "expired", "out-of-scope", "rate-limited"};
inline constexpr char kOtherOutcome[] = "other";
// Upper bounds, in seconds, of the answer-time buckets; one more bucket holds the rest.
inline constexpr std::array<double, 13> kAnswerSecondsBounds = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1.0};

struct AnswerCount {
  int status = 0;
  std::string outcome;
  std::uint64_t count = 0;
  friend bool operator==(const AnswerCount&, const AnswerCount&) = default;
};

// A histogram as read: `cumulative[i]` answers took at most kAnswerSecondsBounds[i]; `count`
// is every answer.
struct AnswerTimes {
  std::uint64_t count = 0;
  double sumSeconds = 0;
  std::array<std::uint64_t, kAnswerSecondsBounds.size()> cumulative{};
};

struct CommandCount {
  std::string name;
  bool ok = false;
  std::uint64_t count = 0;
  friend bool operator==(const CommandCount&, const CommandCount&) = default;
};

class Counters {
 public:
  Counters();
  ~Counters();
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // The guard's hot path: no lock, no allocation.
  void countAnswer(int status, std::string_view outcome) noexcept;
  void observeAnswerTime(std::chrono::steady_clock::duration took) noexcept;

  void countStoreReadFailure() noexcept { add(storeReadFailures_); }
  void countStoreSaveFailure() noexcept { add(storeSaveFailures_); }
  void countActivityWriteFailure() noexcept { add(activityWriteFailures_); }
  // `name` should be a known command's: every name becomes a figure of its own.
  void countCommand(std::string_view name, bool ok);

  // Every status and outcome answered at least once, by status then outcome word.
  std::vector<AnswerCount> answers() const;
  AnswerTimes answerTimes() const;
  std::uint64_t storeReadFailures() const { return read(storeReadFailures_); }
  std::uint64_t storeSaveFailures() const { return read(storeSaveFailures_); }
  std::uint64_t activityWriteFailures() const { return read(activityWriteFailures_); }
  // By name, then failures after successes.
  std::vector<CommandCount> commands() const;

 private:
  struct Shard;
  static void add(std::atomic<std::uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  static std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }
  Shard& shard() const noexcept;

  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> storeReadFailures_{0};
  std::atomic<std::uint64_t> storeSaveFailures_{0};
  std::atomic<std::uint64_t> activityWriteFailures_{0};
  mutable std::mutex commandsMutex_;
  std::map<std::pair<std::string, bool>, std::uint64_t> commands_;  // Guarded by commandsMutex_.
};

// The process's counters, for the libraries that count without a context of their own (the
// store, the activity log). Made on first use; never destroyed.
Counters& processCounters();

}  // namespace mwk::metrics
