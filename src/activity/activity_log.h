#pragma once
// ActivityLog: recent guard decisions, in memory (at most 2000) and in activity.jsonl, which
// is kept open between appends and opened again when its path names another file (after a
// trim, or when someone else moved or removed it) or a write failed.
// Thread-safety: public methods may be called from any thread except queue's own (record may
// be called from anywhere); all state is touched only on `queue`. `files` and `queue` must
// outlive this object.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_event.h"
#include "activity/activity_queries.h"
#include "platform/files.h"
#include "platform/serial_queue.h"

namespace mwk::activity {

inline constexpr std::size_t kActivityLimit = 2000;
inline constexpr std::uint64_t kActivityFileLimit = 2'000'000;
// What a trim leaves at most: the newest events whose lines fit in this many bytes.
inline constexpr std::uint64_t kActivityTrimTarget = kActivityFileLimit / 2;

class ActivityLog {
 public:
  // `report` receives the log's diagnostic lines ("could not open activity log", "refusing " +
  // path + ": " + reason for a file that is not the service's own), on the queue.
  // Events recorded within `linger` of the last write wait that long to go out together.
  static constexpr std::chrono::milliseconds kDefaultLinger{2};
  ActivityLog(platform::Files& files, platform::TaskQueue& queue,
              std::function<void(const std::string&)> report,
              std::chrono::milliseconds linger = kDefaultLinger);
  // Waits until every event recorded so far has been handled.
  ~ActivityLog();
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Sets the file to directory + "/activity.jsonl" (just "activity.jsonl", relative to the
  // working directory, when `directory` is empty) and replaces the events with its tail.
  // On the queue; the caller waits.
  void open(const std::string& directory);
  // Appends to memory and file. On the queue; returns at once; never fails. An event recorded
  // while the log is idle is written at once; under load, the events that arrive within
  // `linger` of the last write (or while the queue is busy) are written together, in order,
  // with one write. Every query below sees every event recorded before it.
  void record(ActivityEvent event);
  // The newest `limit` events, newest first. On the queue; the caller waits.
  std::vector<ActivityEvent> recent(std::size_t limit);
  // Each key id's figures for the day that starts at `startOfToday`, ascending by id.
  // On the queue; the caller waits.
  // With `now`, also per hour up to now's hour.
  std::vector<ActivityStat> statsToday(double startOfToday,
                                       std::optional<double> now = std::nullopt);
  // Every event in memory, oldest first. On the queue; the caller waits.
  std::vector<ActivityEvent> snapshot();

  // The events recorded since open() are numbered from 0 in the order they were recorded.
  struct Since {
    std::vector<ActivityEvent> events;  // Newest first.
    std::uint64_t next = 0;             // The number the next event recorded will have.
  };
  // The events numbered `cursor` or later that memory still holds (the newest kActivityLimit);
  // events from the file read at open() have no number. On the queue; the caller waits.
  Since since(std::uint64_t cursor);
  // The file's path; empty until opened. On the queue; the caller waits.
  std::string path();

  // The last 2000 decodable events of `bytes` (a whole activity file), oldest first.
  static std::deque<ActivityEvent> readTail(std::string_view bytes);

 private:
  void drain();  // REQUIRES: on queue_.
  // Queues a drain (counted in queuedDrains_): at once when the last one is older than
  // linger_, else once it is.
  void queueDrain();
  // Writes `count` encoded events at once.
  void append(const std::string& lines, std::size_t count);  // REQUIRES: on queue_.
  // Opens the file at path_ into file_; false, reported, when it cannot be had.
  bool openFile(std::size_t count);      // REQUIRES: on queue_.
  void trimIfLarge(std::uint64_t size);  // REQUIRES: on queue_.

  platform::Files& files_;
  platform::TaskQueue& queue_;
  std::function<void(const std::string&)> report_;
  const std::chrono::milliseconds linger_;
  // When the last drain began, in steady-clock nanoseconds; written on queue_, read anywhere.
  std::atomic<std::int64_t> lastDrain_{std::numeric_limits<std::int64_t>::min() / 2};
  // Events handed over and not yet drained; a drain is queued whenever this is not empty.
  std::mutex pendingMutex_;
  std::vector<ActivityEvent> pending_;
  int queuedDrains_ = 0;  // Drains queued and not yet ended.
  // Touched only on queue_.
  std::deque<ActivityEvent> events_;
  std::uint64_t recorded_ = 0;  // Events recorded since open(): the newest's number plus one.
  std::string path_;
  std::unique_ptr<platform::AppendFile> file_;  // The file at path_, once opened.
};

}  // namespace mwk::activity
