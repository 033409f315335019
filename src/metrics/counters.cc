/*
 * Writers touch just their own thread's shard, picked by threadShard(), and readers sum the same
 * slot over the shards. Status and outcome are turned into table positions, with one extra slot at
 * the end of each table for values it lacks. Because the reads are relaxed and go shard by shard,
 * figures taken while others count are not a snapshot of one instant. Commands skip the shards and
 * go through a locked map.
 */
#include "metrics/counters.h"

#include <algorithm>
#include <tuple>

namespace mwk::metrics {
namespace {

constexpr std::size_t kShards = 16;
constexpr std::size_t kStatusSlots = kAnswerStatuses.size() + 1;
constexpr std::size_t kOutcomeSlots = kAnswerOutcomes.size() + 1;
constexpr std::size_t kBuckets = kAnswerSecondsBounds.size() + 1;

// Each thread takes the next shard when it first counts; threads share a shard only when
// there are more of them than shards.
std::size_t threadShard() noexcept {
  static std::atomic<std::size_t> next{0};
  // Relaxed order is enough, as only distinct numbers matter. The 17th thread wraps round to shard
  // 0.
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

// A status not in the table makes find return the end, whose offset is the extra last slot: 418
// gives 6.
std::size_t statusSlot(int status) noexcept {
  const auto* found = std::find(kAnswerStatuses.begin(), kAnswerStatuses.end(), status);
  return static_cast<std::size_t>(found - kAnswerStatuses.begin());
}

std::size_t outcomeSlot(std::string_view outcome) noexcept {
  const auto* found = std::find(kAnswerOutcomes.begin(), kAnswerOutcomes.end(), outcome);
  return static_cast<std::size_t>(found - kAnswerOutcomes.begin());
}

}  // namespace

// One cache line or more of its own, so that threads on different shards never contend.
struct alignas(64) Counters::Shard {
  // A flattened table, one row per status and one column per outcome: 7 * 9 = 63 counters.
  std::array<std::atomic<std::uint64_t>, kStatusSlots * kOutcomeSlots> answers{};
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
  std::atomic<std::uint64_t> sumNanoseconds{0};
};

Counters::Counters() : shards_(std::make_unique<Shard[]>(kShards)) {}
// Defined here because the unique_ptr needs the complete Shard to delete it.
Counters::~Counters() = default;

Counters::Shard& Counters::shard() const noexcept { return shards_[threadShard()]; }

void Counters::countAnswer(int status, std::string_view outcome) noexcept {
  // For 401 and "wrong-key" this is 1 * 9 + 2 = 11; answers() must use the same formula.
  add(shard().answers[statusSlot(status) * kOutcomeSlots + outcomeSlot(outcome)]);
}

void Counters::observeAnswerTime(std::chrono::steady_clock::duration took) noexcept {
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the time, so an equal time stays in that bucket. Two seconds
  // passes every bound and lands in the last bucket, 13.
  const auto* bound =
      std::lower_bound(kAnswerSecondsBounds.begin(), kAnswerSecondsBounds.end(), seconds);
  Shard& mine = shard();
  add(mine.buckets[static_cast<std::size_t>(bound - kAnswerSecondsBounds.begin())]);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  // A negative duration adds 0; cast unsigned as it is, it would add a huge number.
  mine.sumNanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)),
                                std::memory_order_relaxed);
}

void Counters::countCommand(std::string_view name, bool ok) {
  std::lock_guard lock(commandsMutex_);
  // The key holds the negated result, because false sorts before true and successes must come
  // first. commands() negates it back.
  ++commands_[{std::string(name), !ok}];
}

std::vector<AnswerCount> Counters::answers() const {
  std::vector<AnswerCount> counted;
  for (std::size_t status = 0; status < kStatusSlots; ++status) {
    for (std::size_t outcome = 0; outcome < kOutcomeSlots; ++outcome) {
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < kShards; ++i) {
        total += read(shards_[i].answers[status * kOutcomeSlots + outcome]);
      }
      if (total == 0) continue;
      counted.push_back({status < kAnswerStatuses.size() ? kAnswerStatuses[status] : 0,
                         outcome < kAnswerOutcomes.size() ? std::string(kAnswerOutcomes[outcome])
                                                          : std::string(kOtherOutcome),
                         total});
    }
  }
  // Slots follow the tables' order, not the alphabet, and the slot for unknown statuses comes last
  // although it reads as 0.
  std::sort(counted.begin(), counted.end(), [](const AnswerCount& a, const AnswerCount& b) {
    return std::tie(a.status, a.outcome) < std::tie(b.status, b.outcome);
  });
  return counted;
}

AnswerTimes Counters::answerTimes() const {
  std::array<std::uint64_t, kBuckets> buckets{};
  std::uint64_t nanoseconds = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    for (std::size_t b = 0; b < kBuckets; ++b) buckets[b] += read(shards_[i].buckets[b]);
    nanoseconds += read(shards_[i].sumNanoseconds);
  }
  AnswerTimes times;
  std::uint64_t running = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    running += buckets[b];
    // The last bucket has no finite bound, so it enters the count alone.
    if (b < times.cumulative.size()) times.cumulative[b] = running;
  }
  // Taking the count from the buckets keeps it from ever being below the last cumulative figure,
  // even while answers are being timed.
  times.count = running;
  times.sumSeconds = static_cast<double>(nanoseconds) / 1e9;
  return times;
}

std::vector<CommandCount> Counters::commands() const {
  std::lock_guard lock(commandsMutex_);
  std::vector<CommandCount> counted;
  counted.reserve(commands_.size());
  for (const auto& [key, count] : commands_) counted.push_back({key.first, !key.second, count});
  return counted;
}

Counters& processCounters() {
  static Counters* const counters = new Counters();
  return *counters;
}

}  // namespace mwk::metrics
