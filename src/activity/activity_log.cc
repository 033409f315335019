#include "activity/activity_log.h"

#include <malloc.h>

#include <algorithm>
#include <cassert>
#include <thread>
#include <utility>

#include "metrics/counters.h"

namespace mwk::activity {
namespace {

constexpr std::size_t kLargeBacklog = 4096;

}  // namespace

ActivityLog::ActivityLog(platform::Files& files, platform::TaskQueue& queue,
                         std::function<void(const std::string&)> report,
                         std::chrono::milliseconds linger)
    : files_(files), queue_(queue), report_(std::move(report)), linger_(linger) {}

ActivityLog::~ActivityLog() {
  queue_.sync([this] { drain(); });
  // Queued drains point at this object: the delayed ones too are let run first.
  for (;;) {
    {
      std::lock_guard lock(pendingMutex_);
      if (queuedDrains_ == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ActivityLog::open(const std::string& directory) {
  queue_.sync([this, &directory] {
    drain();  // Events recorded before are kept in memory only, as they were.
    // An empty directory means the control socket was a bare name in the working directory.
    path_ = directory.empty() ? std::string("activity.jsonl") : directory + "/activity.jsonl";
    file_.reset();
    platform::Files::ReadResult read = files_.readAll(path_);
    if (!read.refusal.empty() && report_) report_("refusing " + path_ + ": " + read.refusal);
    events_ = read.bytes ? readTail(*read.bytes) : std::deque<ActivityEvent>();
    recorded_ = 0;
  });
}

void ActivityLog::record(ActivityEvent event) {
  bool drainQueued;
  {
    std::lock_guard lock(pendingMutex_);
    drainQueued = !pending_.empty();
    pending_.push_back(std::move(event));
    if (!drainQueued) ++queuedDrains_;
  }
  if (!drainQueued) queueDrain();
}

void ActivityLog::queueDrain() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  const std::int64_t since = now - lastDrain_.load(std::memory_order_relaxed);
  const std::int64_t wait = std::chrono::nanoseconds(linger_).count() - since;
  auto task = [this] {
    drain();
    std::lock_guard lock(pendingMutex_);
    --queuedDrains_;
  };
  if (wait <= 0) {
    queue_.async(std::move(task));
  } else {
    // Rounded up to the queue's whole milliseconds.
    queue_.after(std::chrono::milliseconds((wait + 999'999) / 1'000'000), std::move(task));
  }
}

void ActivityLog::drain() {
  assert(queue_.isCurrent());
  std::vector<ActivityEvent> batch;
  {
    std::lock_guard lock(pendingMutex_);
    batch.swap(pending_);
  }
  if (batch.empty()) return;
  lastDrain_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count(),
                   std::memory_order_relaxed);
  std::string lines;
  std::size_t written = 0;
  for (ActivityEvent& event : batch) {
    // Never opened: the event lives in memory only. An event that cannot be encoded is kept
    // in memory and left out of the file.
    if (!path_.empty()) {
      if (std::optional<std::string> line = encodeActivityEvent(event)) {
        lines += *line;
        lines.push_back('\n');
        ++written;
      }
    }
    events_.push_back(std::move(event));
    ++recorded_;
    if (events_.size() > kActivityLimit) events_.pop_front();
  }
  if (written > 0) append(lines, written);
  // A large backlog (the queue was held up by a slow disk) leaves freed memory behind in the
  // allocator; give it back so that the service's footprint stays flat.
  if (batch.size() >= kLargeBacklog) {
    batch = {};
    malloc_trim(0);
  }
}

std::vector<ActivityEvent> ActivityLog::recent(std::size_t limit) {
  std::vector<ActivityEvent> newest;
  queue_.sync([this, limit, &newest] {
    drain();
    newest = activity::recent(events_, limit);
  });
  return newest;
}

std::vector<ActivityStat> ActivityLog::statsToday(double startOfToday, std::optional<double> now) {
  std::vector<ActivityStat> stats;
  queue_.sync([this, startOfToday, now, &stats] {
    drain();
    stats = activity::statsToday(events_, startOfToday, now);
  });
  return stats;
}

std::vector<ActivityEvent> ActivityLog::snapshot() {
  std::vector<ActivityEvent> all;
  queue_.sync([this, &all] {
    drain();
    all.assign(events_.begin(), events_.end());
  });
  return all;
}

ActivityLog::Since ActivityLog::since(std::uint64_t cursor) {
  Since result;
  queue_.sync([this, cursor, &result] {
    drain();
    // The newest `numbered` events of memory carry numbers recorded_ - numbered .. recorded_ - 1.
    const std::uint64_t numbered = std::min<std::uint64_t>(recorded_, events_.size());
    const std::uint64_t wanted =
        recorded_ - std::min(recorded_, std::max(cursor, recorded_ - numbered));
    result.events.assign(events_.rbegin(), events_.rbegin() + static_cast<std::ptrdiff_t>(wanted));
    result.next = recorded_;
  });
  return result;
}

std::string ActivityLog::path() {
  std::string current;
  queue_.sync([this, &current] { current = path_; });
  return current;
}

std::deque<ActivityEvent> ActivityLog::readTail(std::string_view bytes) {
  // Walks back from the end so that only the kept lines are looked at.
  std::vector<std::string_view> pieces;
  std::size_t end = bytes.size();
  while (end > 0 && pieces.size() < kActivityLimit) {
    std::size_t feed = bytes.rfind('\n', end - 1);
    std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    if (start < end) pieces.push_back(bytes.substr(start, end - start));
    if (feed == std::string_view::npos) break;
    end = feed;
  }
  std::deque<ActivityEvent> events;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (std::optional<ActivityEvent> event = decodeActivityEvent(*piece)) {
      events.push_back(std::move(*event));
    }
  }
  return events;
}

bool ActivityLog::openFile(std::size_t count) {
  assert(queue_.isCurrent());
  platform::Files::AppendOpen opened = files_.openForAppend(path_);
  if (!opened.refusal.empty()) {
    if (report_) report_("refusing " + path_ + ": " + opened.refusal);
    return false;
  }
  if (!opened.file) {
    // One line per event that could not be written, as when each is written alone.
    for (std::size_t i = 0; i < count && report_; ++i) report_("could not open activity log");
    return false;
  }
  file_ = std::move(opened.file);
  return true;
}

void ActivityLog::append(const std::string& lines, std::size_t count) {
  assert(queue_.isCurrent());
  using Status = platform::AppendFile::Status;
  // Each event that does not reach the file counts as one failed write.
  const auto lost = [count] {
    for (std::size_t i = 0; i < count; ++i) metrics::processCounters().countActivityWriteFailure();
  };
  if (!file_ && !openFile(count)) return lost();
  platform::AppendFile::Appended written = file_->append(lines);
  if (written.status == Status::kMoved) {
    // Replaced or removed since the last batch: the path's file now, made when missing.
    file_.reset();
    if (!openFile(count)) return lost();
    written = file_->append(lines);
  }
  if (written.status != Status::kWritten) {
    // Opened afresh for the next batch; these lines are lost, as a failed write loses them.
    file_.reset();
    return lost();
  }
  if (written.size) trimIfLarge(*written.size);
}

void ActivityLog::trimIfLarge(std::uint64_t size) {
  assert(queue_.isCurrent());
  if (size <= kActivityFileLimit) return;
  // The newest events that fit in half the limit, so that the file is left well below it
  // however large the events are: never a rewrite at every append.
  std::vector<std::string> kept;
  std::size_t total = 0;
  for (auto event = events_.rbegin(); event != events_.rend(); ++event) {
    std::optional<std::string> line = encodeActivityEvent(*event);
    if (!line) continue;
    if (total + line->size() + 1 > kActivityTrimTarget) break;
    total += line->size() + 1;
    kept.push_back(std::move(*line));
  }
  std::string bytes;
  bytes.reserve(total);
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    bytes += *line;
    bytes.push_back('\n');
  }
  // A failed replace leaves the old file whole; nothing is reported.
  if (files_.replace(path_, bytes)) file_.reset();
}

}  // namespace mwk::activity
