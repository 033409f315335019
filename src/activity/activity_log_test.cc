/*
 * Tests the activity log against real files in a temporary directory, with a wrapper that counts
 * file operations and can make some fail. A test records events and then calls events(), whose
 * snapshot drains what is pending on the log's queue; only after that are the file, the reports
 * and the plain counters read. Expected contents are built from numbered events, so memory and
 * file can both be compared with a range of numbers. The tail reader is static and is tested
 * first, without a log or a queue.
 */
#include "activity/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "metrics/counters.h"
#include "testing/temp_dir.h"

namespace mwk::activity {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::writeFile;

// The real files, with switches that take the size away, fail a write or make a replace fail;
// it counts opens, appends and replaces.
class FaultyFiles final : public platform::Files {
 public:
  ReadResult readAll(const std::string& path) override { return real_.readAll(path); }
  // Counts attempts, refused and failed ones included. Only a real file gets wrapped; a refusal or
  // a missing file goes back to the log as it came.
  AppendOpen openForAppend(const std::string& path) override {
    ++opens;
    AppendOpen opened = real_.openForAppend(path);
    if (opened.file) opened.file = std::make_unique<File>(*this, std::move(opened.file));
    return opened;
  }
  // With failReplace set the real replace is not called, so the old file stays as it was, yet the
  // attempt is counted.
  bool replace(const std::string& path, const std::string& bytes) override {
    ++replaces;
    return !failReplace && real_.replace(path, bytes);
  }
  bool createDirectories(const std::string& path, unsigned mode) override {
    return real_.createDirectories(path, mode);
  }

  // The switches and the plain counters have no lock. Tests touch them while the log has nothing
  // pending, before a record or after a query has waited for the queue.
  bool forgetSize = false;
  bool failNextWrite = false;
  bool failReplace = false;
  int opens = 0;
  // Atomic because the burst test reads it after polling the file, with no query in between to
  // wait for the queue.
  std::atomic<int> appends = 0;
  int replaces = 0;

 private:
  // Refers back to the FaultyFiles that made it for switches and counts, so that object must
  // outlive each file the log holds open.
  class File final : public platform::AppendFile {
   public:
    File(FaultyFiles& files, std::unique_ptr<platform::AppendFile> real)
        : files_(files), real_(std::move(real)) {}
    Appended append(std::string_view bytes) override {
      // Counted before the bytes go out, so a test that sees the bytes in the file also sees the
      // count.
      ++files_.appends;
      // The exchange clears the switch as it reads it: one write fails with nothing written, and
      // the next goes through.
      if (std::exchange(files_.failNextWrite, false)) return {Status::kFailed, std::nullopt};
      Appended appended = real_->append(bytes);
      // Without a size the log skips its check for a file that has grown too large.
      if (files_.forgetSize) appended.size.reset();
      return appended;
    }

   private:
    FaultyFiles& files_;
    std::unique_ptr<platform::AppendFile> real_;
  };

  platform::PosixFiles real_;
};

// Event number `n`: every member present, distinct time and id; `padding` lengthens the label.
ActivityEvent numbered(int n, std::size_t padding = 0) {
  // Seven digits after the k: number 7 gives k0000007, which fits the 16 bytes with room to spare.
  char id[16];
  std::snprintf(id, sizeof id, "k%07d", n);
  // Quarter seconds are exact in a double at this size, so neighbouring numbers have distinct
  // times that read back unchanged.
  return ActivityEvent{1700000000 + n * 0.25, id,
                       "label " + std::to_string(n) + std::string(padding, '.'),
                       n % 3 == 0 ? "passed" : "refused", "CH"};
}

// The event's line in the file, line feed included.
std::string line(const ActivityEvent& event) { return encodeActivityEvent(event).value() + "\n"; }

template <typename Events>
std::string lines(const Events& events) {
  std::string bytes;
  for (const ActivityEvent& event : events) bytes += line(event);
  return bytes;
}

// Half open, like the loops that use it: range(1, 3) is events 1 and 2, and range(1, 1) would be
// empty.
std::vector<ActivityEvent> range(int first, int end, std::size_t padding = 0) {
  std::vector<ActivityEvent> events;
  for (int n = first; n < end; ++n) events.push_back(numbered(n, padding));
  return events;
}

// Lets a deque from readTail be compared with the vectors that the other helpers build.
std::vector<ActivityEvent> listOf(const std::deque<ActivityEvent>& events) {
  return {events.begin(), events.end()};
}

// Members are destroyed in reverse order, so log_ must stay last: its destructor still drains on
// queue_, writes through files_ and may add to reports_.
class ActivityLogTest : public ::testing::Test {
 protected:
  ActivityLogTest() { log_ = makeLog(); }

  std::unique_ptr<ActivityLog> makeLog(
      std::chrono::milliseconds linger = ActivityLog::kDefaultLinger) {
    return std::make_unique<ActivityLog>(
        files_, queue_, [this](const std::string& line) { reports_.push_back(line); }, linger);
  }
  std::string logPath() const { return dir_.file("activity.jsonl"); }
  void open() { log_->open(dir_.path()); }
  void record(const ActivityEvent& event) { log_->record(event); }
  // Every event in memory, once all recorded so far have been handled.
  std::vector<ActivityEvent> events() { return log_->snapshot(); }
  // What a fresh log reads back from the file, as at the next start.
  std::vector<ActivityEvent> eventsAfterRestart() {
    // A second log on the same queue and file. It sees only what log_ has already written, so
    // callers let log_ drain first with events().
    std::unique_ptr<ActivityLog> restarted = makeLog();
    restarted->open(dir_.path());
    return restarted->snapshot();
  }

  testing::TempDir dir_;
  FaultyFiles files_;
  platform::SerialQueue queue_{"moonwicket.activity"};
  std::vector<std::string> reports_;  // Written on queue_, read after a sync.
  std::unique_ptr<ActivityLog> log_;
};

// The limit of 2000 counts lines that are not blank, before decoding. A broken line therefore uses
// up a place, and no older event moves up to fill it.
TEST(ActivityLogTailTest, KeepsTheLastDecodableEventsOfTheLast2000Lines) {
  std::vector<ActivityEvent> last2000 = range(500, 2500);
  std::vector<ActivityEvent> withoutBroken;
  // 500 good lines that must not show up, followed by 2000 lines of which three are broken. The
  // result is 1997 events; a reader counting decoded events would reach back to 497.
  std::string brokenFile = lines(range(0, 500));
  for (std::size_t i = 0; i < last2000.size(); ++i) {
    if (i == 0 || i == 1000 || i == 1999) {
      brokenFile += "{\"time\":\"soon\",\"outcome\":\"passed\"}\n";
    } else {
      brokenFile += line(last2000[i]);
      withoutBroken.push_back(last2000[i]);
    }
  }
  std::string blankFile = "\n\n";
  for (const ActivityEvent& event : range(0, 2001)) blankFile += line(event) + "\n\n";
  std::string cutFile = lines(range(0, 3));
  // Takes away the line feed, the brace, the quote and CH, which leaves the third event inside an
  // unfinished string.
  cutFile.resize(cutFile.size() - 5);

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<ActivityEvent> events;
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"only line feeds", "\n\n\n", {}},
      {"no final line feed", lines(range(0, 2)).substr(0, lines(range(0, 2)).size() - 1),
       range(0, 2)},
      {"2500 lines", lines(range(0, 2500)), last2000},
      {"3 broken among the last 2000 are not replaced", brokenFile, withoutBroken},
      {"blank lines do not count", blankFile, range(1, 2001)},
      {"last line cut short", cutFile, range(0, 2)},
      {"minimal line",
       "{\"time\":5,\"outcome\":\"no-key\"}\n",
       {ActivityEvent{5, {}, {}, "no-key", {}}}},
      {"missing outcome and time as text skipped",
       "{\"time\":5,\"id\":\"k0000001\"}\n{\"time\":\"5\",\"outcome\":\"passed\"}\n" +
           line(numbered(7)),
       {numbered(7)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listOf(ActivityLog::readTail(c.bytes)), c.events);
  }
}

// Stands for a write that stopped at any byte, including the middle of an escape or of a two-byte
// character: the broken end costs its own event and none before it.
TEST(ActivityLogTailTest, EveryTruncationLoadsTheCompleteLinesBeforeTheCut) {
  const std::vector<ActivityEvent> kEvents = {
      ActivityEvent{1700000000.125, "k0000001", "Z\xC3\xBCrich \"api\"", "passed", "CH"},
      ActivityEvent{1700000001, {}, {}, "no-key", {}},
      ActivityEvent{1700000002.5, "k0000002", {}, "wrong-key", "DE"},
  };
  const std::string file = lines(kEvents);
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE(cut);
    // An event loads when its whole object, line feed or not, is before the cut.
    std::vector<ActivityEvent> complete;
    std::size_t end = 0;
    for (const ActivityEvent& event : kEvents) {
      // end is the offset just past this event's line feed, so end - 1 is just past its closing
      // brace. A cut exactly there still loads the event, as the line feed is not needed.
      end += line(event).size();
      if (end - 1 <= cut) complete.push_back(event);
    }
    EXPECT_EQ(listOf(ActivityLog::readTail(std::string_view(file).substr(0, cut))), complete);
  }
}

// No event is recorded here, so the directories need not exist: open() only reads, and the file is
// made at the first write.
TEST_F(ActivityLogTest, OpenSetsThePathByPlainConcatenation) {
  struct Case {
    std::string directory;
    std::string path;
  };
  const Case kCases[] = {
      {"/no/such/dir", "/no/such/dir/activity.jsonl"},
      {"/no/such/dir/", "/no/such/dir//activity.jsonl"},
      {"relative", "relative/activity.jsonl"},
      // A control socket given as a bare name: beside it, not at the filesystem root.
      {"", "activity.jsonl"},
  };
  EXPECT_EQ(log_->path(), "");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directory);
    log_->open(c.directory);
    EXPECT_EQ(log_->path(), c.path);
  }
}

TEST_F(ActivityLogTest, EmptyDirectoryWritesBesideTheWorkingDirectory) {
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  log_->open("");
  record(numbered(1));
  // Drains while the working directory is still the temporary one. The path is relative and is
  // opened at the first write, so restoring the directory earlier could put the file elsewhere.
  std::vector<ActivityEvent> held = events();
  // The working directory belongs to the whole process; it is put back before the checks so that
  // later tests start from the usual place.
  std::filesystem::current_path(saved);
  EXPECT_EQ(held, range(1, 2));
  EXPECT_EQ(readFile(logPath()), line(numbered(1)));
}

TEST_F(ActivityLogTest, OpenOfMissingOrUnreadableFileGivesAnEmptyLog) {
  record(numbered(1));  // Before open: memory only.
  open();
  EXPECT_EQ(events(), std::vector<ActivityEvent>{});
  // A directory at the path cannot be read as a file, but it counts as unreadable, not as refused,
  // so nothing is reported.
  std::filesystem::create_directory(logPath());
  open();
  EXPECT_EQ(events(), std::vector<ActivityEvent>{});
  EXPECT_EQ(reports_, std::vector<std::string>{});
}

// Without a path the event goes to memory alone, and open() then replaces memory with the file's
// tail. Event 0 is thus gone from both, and the file is left untouched.
TEST_F(ActivityLogTest, EventRecordedBeforeOpenIsDroppedAndNotWritten) {
  writeFile(logPath(), line(numbered(1)));
  record(numbered(0));
  EXPECT_EQ(events(), range(0, 1));
  open();
  EXPECT_EQ(events(), range(1, 2));
  EXPECT_EQ(readFile(logPath()), line(numbered(1)));
}

TEST_F(ActivityLogTest, FirstEventCreatesTheFileWithMode0600) {
  open();
  ActivityEvent bare{1700000000, {}, {}, "no-key", {}};
  record(bare);
  record(numbered(2));
  EXPECT_EQ(events(), (std::vector<ActivityEvent>{bare, numbered(2)}));
  EXPECT_EQ(fileMode(logPath()), 0600);
  // Spelled out instead of built with line(), so that the bytes on disk are checked without help
  // from the encoder.
  EXPECT_EQ(readFile(logPath()),
            "{\"time\":1700000000.0,\"outcome\":\"no-key\"}\n" + line(numbered(2)));
  EXPECT_EQ(eventsAfterRestart(), (std::vector<ActivityEvent>{bare, numbered(2)}));
}

// Infinity has no encoding. The event is left out of the batch's text, and the event after it must
// still be written.
TEST_F(ActivityLogTest, EventThatCannotBeEncodedStaysInMemoryOnly) {
  open();
  ActivityEvent endless{std::numeric_limits<double>::infinity(), {}, {}, "passed", {}};
  record(endless);
  record(numbered(1));
  EXPECT_EQ(events(), (std::vector<ActivityEvent>{endless, numbered(1)}));
  EXPECT_EQ(readFile(logPath()), line(numbered(1)));
}

// Memory is limited by count and the file by bytes: 2001 short lines come nowhere near 2000000
// bytes, so no trim takes place.
TEST_F(ActivityLogTest, The2001stEventPushesTheOldestOut) {
  open();
  for (const ActivityEvent& event : range(0, 2001)) record(event);
  EXPECT_EQ(events(), range(1, 2001));
  // The file is bounded by bytes, not lines: all 2001 are still there.
  EXPECT_EQ(readFile(logPath()), lines(range(0, 2001)));
}

TEST_F(ActivityLogTest, FileThatCannotBeOpenedIsReportedAndTheEventKept) {
  std::filesystem::create_directory(dir_.file("taken"));
  std::filesystem::create_directory(dir_.file("taken/activity.jsonl"));
  // Two ways for the open to fail: the parent directory does not exist, or the path itself is a
  // directory.
  const std::string kDirectories[] = {dir_.file("missing"), dir_.file("taken")};
  for (const std::string& directory : kDirectories) {
    SCOPED_TRACE(directory);
    reports_.clear();
    log_->open(directory);
    record(numbered(1));
    EXPECT_EQ(events(), range(1, 2));
    // One line per lost event, so a single record gives a single report. The earlier read in
    // open() adds none.
    EXPECT_EQ(reports_, std::vector<std::string>{"could not open activity log"});
  }
  EXPECT_EQ(files_.replaces, 0);
}

TEST_F(ActivityLogTest, FileIsRewrittenOnlyWhenLargerThan2000000Bytes) {
  const ActivityEvent old = numbered(1);
  const ActivityEvent next = numbered(2);
  struct Case {
    std::uint64_t sizeAfterAppend;
    bool rewritten;
  };
  const Case kCases[] = {{2'000'000, false}, {2'000'001, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sizeAfterAppend);
    // One old event, then line feeds that bring the file to the size wanted after the append.
    std::string filler = line(old);
    // Leaves room for exactly the next event's line, so the file ends at 2000000 bytes, which is
    // still allowed, or at one more, which is not.
    filler.resize(c.sizeAfterAppend - line(next).size(), '\n');
    writeFile(logPath(), filler);
    // A mode that tells the two outcomes apart: appending keeps 0644, while a rewritten file has
    // 0600.
    ASSERT_EQ(chmod(logPath().c_str(), 0644), 0);
    open();
    record(next);
    EXPECT_EQ(events(), (std::vector<ActivityEvent>{old, next}));
    // A rewrite builds the file from the events in memory, so the filling line feeds vanish with
    // it.
    EXPECT_EQ(readFile(logPath()), c.rewritten ? line(old) + line(next) : filler + line(next));
    EXPECT_EQ(fileMode(logPath()), c.rewritten ? 0600 : 0644);
  }
}

TEST_F(ActivityLogTest, TrimKeepsTheNewestEventsThatFitInHalfTheLimit) {
  // 2500 lines of about 1000 bytes: the 2000 in memory alone are over the limit.
  constexpr std::size_t kPadding = 900;
  writeFile(logPath(), lines(range(0, 2500, kPadding)));
  open();
  record(numbered(2500, kPadding));
  EXPECT_EQ(events(), range(501, 2501, kPadding));  // Memory keeps its 2000.
  const std::string file = readFile(logPath());
  EXPECT_LE(file.size(), kActivityTrimTarget);
  // The newest events, as many as fit: one more would not have.
  const int kept = static_cast<int>(std::count(file.begin(), file.end(), '\n'));
  // Event 2500 is the newest, so with kept lines the first one left out is 2500 - kept. Adding its
  // line must pass the target, or the trim stopped too early.
  EXPECT_GT(file.size() + line(numbered(2500 - kept, kPadding)).size(), kActivityTrimTarget);
  EXPECT_EQ(file, lines(range(2501 - kept, 2501, kPadding)));
  EXPECT_EQ(eventsAfterRestart(), range(2501 - kept, 2501, kPadding));

  // Large events no longer make every append rewrite the whole file.
  files_.replaces = 0;
  // 100 more lines of about 1000 bytes add some 100000 bytes to a file of at most 1000000, far
  // from the limit. Trimming only down to the limit would have caused a rewrite almost every time.
  for (int n = 2501; n < 2601; ++n) record(numbered(n, kPadding));
  events();
  EXPECT_EQ(files_.replaces, 0);
}

TEST_F(ActivityLogTest, FileThatIsNotTheServicesOwnIsRefusedAndLeftAlone) {
  const std::string target = dir_.file("elsewhere");
  writeFile(target, line(numbered(7)));
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  const Case kCases[] = {
      {"a link", [&] { ::symlink(target.c_str(), logPath().c_str()); }, "a symbolic link"},
      {"a FIFO", [&] { ::mkfifo(logPath().c_str(), 0600); }, "not a regular file"},
      {"a second name", [&] { ::link(target.c_str(), logPath().c_str()); },
       "has another name (a hard link)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes the name at the path only; the file behind a link planted by an earlier case stays.
    std::filesystem::remove(logPath());
    c.plant();
    reports_.clear();
    open();  // Neither blocks on the FIFO nor reads the other file.
    EXPECT_EQ(events(), std::vector<ActivityEvent>{});
    record(numbered(1));
    EXPECT_EQ(events(), range(1, 2));
    const std::string refusal = "refusing " + logPath() + ": " + c.reason;
    // Reported twice: once when open() reads the file, and again when the first event makes the
    // log open it for appending.
    EXPECT_EQ(reports_, (std::vector<std::string>{refusal, refusal}));
  }
  EXPECT_EQ(readFile(target), line(numbered(7)));
}

TEST_F(ActivityLogTest, UnknownSizeOrFailedRewriteLeavesTheFileGrowingQuietly) {
  struct Case {
    const char* name;
    bool forgetSize;
    bool failReplace;
    int replaces;
  };
  // An unknown size ends before any rewrite is tried, hence 0; a failing rewrite is tried once,
  // for the single batch.
  const Case kCases[] = {{"size unknown", true, false, 0}, {"rewrite fails", false, true, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    files_.forgetSize = c.forgetSize;
    files_.failReplace = c.failReplace;
    files_.replaces = 0;
    // Already one byte over the limit before the append, so a known size is sure to call for a
    // trim.
    std::string big(kActivityFileLimit + 1, '\n');
    writeFile(logPath(), big);
    open();
    record(numbered(1));
    EXPECT_EQ(events(), range(1, 2));
    EXPECT_EQ(files_.replaces, c.replaces);
    EXPECT_EQ(readFile(logPath()), big + line(numbered(1)));
    EXPECT_EQ(reports_, std::vector<std::string>{});
  }
}

TEST_F(ActivityLogTest, LineCutShortSwallowsTheNextEventAtTheNextStart) {
  // The first 20 bytes are {"time":1700000000.5 with no line feed, as a write that was cut off
  // would leave them.
  std::string cut = line(numbered(2)).substr(0, 20);
  writeFile(logPath(), line(numbered(1)) + cut);
  open();
  EXPECT_EQ(events(), range(1, 2));
  record(numbered(3));
  EXPECT_EQ(events(), (std::vector<ActivityEvent>{numbered(1), numbered(3)}));
  EXPECT_EQ(readFile(logPath()), line(numbered(1)) + cut + line(numbered(3)));
  // Event 3 was appended straight after the cut text, so the file has one joined line that is not
  // JSON. Memory held event 3 until the restart; afterwards only event 1 is left.
  EXPECT_EQ(eventsAfterRestart(), range(1, 2));
}

TEST_F(ActivityLogTest, TheFileStaysOpenAndFollowsItsPath) {
  open();
  for (int n = 0; n < 3; ++n) {
    record(numbered(n));
    // The query forces a drain, so each event is appended separately. One open for three appends
    // shows that the file is kept open.
    events();  // Each its own batch.
  }
  EXPECT_EQ(files_.opens, 1);
  EXPECT_EQ(readFile(logPath()), lines(range(0, 3)));

  const std::string elsewhere = dir_.file("elsewhere");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string refusal;  // Empty: the next event starts a new file at the path.
  };
  // In the first two cases the path is free and a new file is made there. In the other two the
  // path leads to a file that also has another name, so opening it again is refused.
  const Case kCases[] = {
      {"removed", [&] { std::filesystem::remove(logPath()); }, ""},
      {"moved away", [&] { std::filesystem::rename(logPath(), elsewhere); }, ""},
      {"replaced by a link",
       [&] {
         std::filesystem::rename(logPath(), elsewhere);
         ::symlink(elsewhere.c_str(), logPath().c_str());
       },
       "a symbolic link"},
      {"given a second name", [&] { ::link(logPath().c_str(), elsewhere.c_str()); },
       "has another name (a hard link)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(logPath());
    std::filesystem::remove(elsewhere);
    // The previous case removed or changed the file, so this event makes a fresh one, and the
    // content after the change can be compared exactly.
    record(numbered(10));
    events();
    ASSERT_EQ(readFile(logPath()), line(numbered(10)));
    c.change();
    reports_.clear();
    record(numbered(11));
    events();
    if (c.refusal.empty()) {
      EXPECT_EQ(readFile(logPath()), line(numbered(11)));
      EXPECT_EQ(fileMode(logPath()), 0600);
      EXPECT_EQ(reports_, std::vector<std::string>{});
    } else {
      // Exactly one refusal, from the attempt to open the path again; event 11 then reaches
      // neither name.
      EXPECT_EQ(reports_, std::vector<std::string>{"refusing " + logPath() + ": " + c.refusal});
    }
    // The file held open is never written once its path names something else.
    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(readFile(elsewhere), line(numbered(10)));
    }
  }
}

TEST_F(ActivityLogTest, AFailedWriteIsCountedAndOpensTheFileAgainForTheNextBatch) {
  const metrics::Counters& counters = metrics::processCounters();
  open();
  record(numbered(1));
  events();
  // The counters are shared by the whole process and other tests also lose writes, so only the
  // difference counts.
  const std::uint64_t before = counters.activityWriteFailures();
  files_.failNextWrite = true;
  record(numbered(2));
  EXPECT_EQ(events(), range(1, 3));  // Kept in memory.
  EXPECT_EQ(counters.activityWriteFailures(), before + 1);
  record(numbered(3));
  events();
  EXPECT_EQ(counters.activityWriteFailures(), before + 1);
  // One open for event 1 and one for event 3: the failed write closed the file, and the next batch
  // opened it anew. Event 2 is not written again later.
  EXPECT_EQ(files_.opens, 2);
  EXPECT_EQ(readFile(logPath()), line(numbered(1)) + line(numbered(3)));
}

TEST_F(ActivityLogTest, AnIdleLogWritesAtOnceAndABurstGoesOutInOneWriteThatNoQueryWaitsFor) {
  // A linger long enough for the test to look at the file while the burst is still waiting. The
  // default of 2 milliseconds would be over too soon.
  log_ = makeLog(std::chrono::milliseconds(400));
  open();
  // Polls the file for up to 5 seconds, 500 times 10 milliseconds. A query such as events() would
  // drain at once and hide whether the log writes by itself.
  const auto fileHolds = [&](const std::vector<ActivityEvent>& events) {
    const auto holds = [&] {
      return std::filesystem::exists(logPath()) && readFile(logPath()) == lines(events);
    };
    for (int i = 0; i < 500 && !holds(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds();
  };
  record(numbered(0));
  ASSERT_TRUE(fileHolds(range(0, 1)));
  EXPECT_EQ(files_.appends, 1);

  // The first of these finds nothing pending and queues a delayed drain; those that follow join
  // the same batch, so 49 events make one append.
  for (const ActivityEvent& event : range(1, 50)) record(event);
  // Must run within 400 milliseconds of the drain that wrote event 0, before the delayed one is
  // due.
  EXPECT_EQ(readFile(logPath()), lines(range(0, 1)));  // Gathering.
  EXPECT_TRUE(fileHolds(range(0, 50)));
  EXPECT_EQ(files_.appends, 2);

  record(numbered(50));
  EXPECT_EQ(events(), range(0, 51));  // A query sees it at once, written or not.
  // The log goes with a delayed write still queued: nothing is lost.
  record(numbered(51));
  // The destructor drains event 51 itself and then waits for the queued drains to end, as they
  // still point at the log.
  log_.reset();
  EXPECT_EQ(readFile(logPath()), lines(range(0, 52)));
}

TEST_F(ActivityLogTest, RecentGivesTheNewestFirst) {
  open();
  for (const ActivityEvent& event : range(0, 3)) record(event);
  struct Case {
    std::size_t limit;
    std::vector<ActivityEvent> events;
  };
  // A limit of 0 gives an empty list, and one above the number held gives all there are.
  const Case kCases[] = {
      {0, {}},
      {2, {numbered(2), numbered(1)}},
      {3, {numbered(2), numbered(1), numbered(0)}},
      {200, {numbered(2), numbered(1), numbered(0)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(log_->recent(c.limit), c.events);
  }
}

TEST_F(ActivityLogTest, SinceGivesEachRecordedEventOnceByItsNumber) {
  writeFile(logPath(), line(numbered(100)));
  open();
  // The event read from the file has no number.
  EXPECT_EQ(log_->since(0).events, std::vector<ActivityEvent>{});
  // Only record() advances the numbering, so the one event loaded by open() leaves next at 0.
  EXPECT_EQ(log_->since(0).next, 0u);
  for (const ActivityEvent& event : range(0, 3)) record(event);
  // Memory holds four events here but recorded_ is 3, so the unnumbered event from the file stays
  // out even with cursor 0.
  ActivityLog::Since first = log_->since(0);
  EXPECT_EQ(first.events, (std::vector<ActivityEvent>{numbered(2), numbered(1), numbered(0)}));
  EXPECT_EQ(first.next, 3u);
  // Passing next back as the cursor gives only what came later, so a reader who keeps doing so
  // gets no event twice.
  EXPECT_EQ(log_->since(first.next).events, std::vector<ActivityEvent>{});
  record(numbered(3));
  EXPECT_EQ(log_->since(first.next).events, std::vector<ActivityEvent>{numbered(3)});
  EXPECT_EQ(log_->since(2).events, (std::vector<ActivityEvent>{numbered(3), numbered(2)}));
  // A cursor from the future (another run of the service) gives nothing until it is reached.
  EXPECT_EQ(log_->since(9).events, std::vector<ActivityEvent>{});
  // The next number is still the true one, so a reader whose cursor is ahead can continue from it.
  EXPECT_EQ(log_->since(9).next, 4u);

  // Events pushed out of memory are gone; the rest still come by number.
  for (const ActivityEvent& event : range(4, 2004)) record(event);
  // 2004 events were numbered and 2000 are held, so numbers 0 to 3 are gone and a cursor of 0 acts
  // like 4.
  const ActivityLog::Since all = log_->since(0);
  EXPECT_EQ(all.next, 2004u);
  ASSERT_EQ(all.events.size(), kActivityLimit);
  EXPECT_EQ(all.events.front(), numbered(2003));
  EXPECT_EQ(all.events.back(), numbered(4));
}

// The order between threads is open, but one batch feeds memory and file alike, so the two must
// agree whatever that order was.
TEST_F(ActivityLogTest, RecordsFromManyThreadsKeepMemoryAndFileInStep) {
  open();
  std::vector<std::thread> guards;
  for (int t = 0; t < 4; ++t) {
    guards.emplace_back([this, t] {
      for (int n = 0; n < 600; ++n) {
        // Steps of 1000 keep the threads' numbers apart: thread 2 records 2000 to 2599.
        record(numbered(t * 1000 + n));
        // Each query also drains, so batches end at varying points while other threads are still
        // recording.
        if (n % 100 == 0) log_->recent(10);
      }
    });
  }
  for (std::thread& guard : guards) guard.join();
  std::vector<ActivityEvent> held = events();
  EXPECT_EQ(held.size(), kActivityLimit);
  // Memory holds the newest 2000 of the 2400 lines, in file order.
  std::deque<ActivityEvent> fromFile = ActivityLog::readTail(readFile(logPath()));
  // 2400 short lines stay below the byte limit, so the file was never trimmed and its tail can be
  // compared with all of memory.
  EXPECT_EQ(listOf(fromFile), held);
}

}  // namespace
}  // namespace mwk::activity
