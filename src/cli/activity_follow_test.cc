/*
 * Runs followActivity() against an in-memory service and checks its exit status and the text it
 * writes to two files. FakeService reads real control request lines and writes real reply lines,
 * and FollowTest passes it in through FollowIo. Steps stand in for the clock: each wait runs the
 * next one, which may change the service before the following request, so outages, restarts and
 * bursts fall at an exact point and no test sleeps.
 */
#include "cli/activity_follow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/control_messages.h"
#include "testing/temp_dir.h"

namespace mwk::cli {
namespace {

using activity::ActivityEvent;

// Time and id both follow from n, so lines() can rebuild the expected text of an event without
// asking the service.
ActivityEvent numbered(int n) {
  return {1'700'000'000.0 + n, "id" + std::to_string(n), "label", "passed", "DE"};
}

// The service's side of the numbered activity request: every event recorded since its start
// has a number; a reply holds at most `limit` of them, newest first.
struct FakeService {
  std::vector<ActivityEvent> recorded;
  std::size_t limit = 2000;
  bool up = true;
  bool numbers = true;                  // An older service ignores "after" and gives no "next".
  std::optional<std::int64_t> badNext;  // Given instead of the right "next".
  int requests = 0;

  // Walks back from the newest event until `after` or the limit is reached. With 5 recorded,
  // `after` 0 and limit 3 it replies with events number 5, 4 and 3 and a "next" of 5.
  ExchangeResult exchange(const std::string& line) {
    ++requests;
    if (!up) return {false, "", "cannot connect to the service at /x: refused"};
    const auto request = control::readRequest(line);
    control::ControlResponse reply = control::ControlResponse::success();
    reply.events.emplace();
    // A first request without "after" counts as 0. After a restart `after` can exceed the new
    // count: the loop then adds nothing, and "next" comes back smaller than what was asked.
    const auto after = static_cast<std::size_t>(request->after.value_or(0));
    for (std::size_t n = recorded.size(); n > after && reply.events->size() < limit; --n) {
      reply.events->push_back(recorded[n - 1]);
    }
    if (numbers) reply.next = badNext.value_or(static_cast<std::int64_t>(recorded.size()));
    return {true, *control::writeResponse(reply) + "\n", ""};
  }
  void record(int from, int to) {
    for (int n = from; n < to; ++n) recorded.push_back(numbered(n));
  }
};

// Runs the follow against `service`; `ticks[k]` runs at the k-th wait, and the follow ends
// after the last one.
class FollowTest : public ::testing::Test {
 protected:
  int follow(std::vector<std::function<void()>> ticks, bool json = true) {
    // O_TRUNC empties both files, so after a second follow() in one test out() and err() show that
    // run alone.
    const int out = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::size_t tick = 0;
    FollowIo io{[this](const std::string& line) { return service_.exchange(line); },
                [&](std::chrono::milliseconds period) {
                  EXPECT_EQ(period, std::chrono::seconds(1));
                  // The wait after the last step ends the follow, so n steps allow n + 1 waits,
                  // and no steps still allow the first request.
                  if (tick == ticks.size()) return false;
                  ticks[tick++]();
                  return true;
                },
                out, err};
    const int status = followActivity(io, json, /*color=*/false);
    ::close(out);
    ::close(err);
    return status;
  }
  std::string out() const { return testing::readFile(dir_.file("out")); }
  std::string err() const { return testing::readFile(dir_.file("err")); }
  // The JSON lines of events from..to-1.
  static std::string lines(int from, int to) {
    std::string text;
    for (int n = from; n < to; ++n) {
      text += activity::activityEventToJson(numbered(n))->dump() + "\n";
    }
    return text;
  }

  testing::TempDir dir_;
  FakeService service_;
};

TEST_F(FollowTest, PrintsTheLastTenThenEachNewEventOnce) {
  service_.record(0, 12);
  EXPECT_EQ(
      follow({[] {}, [&] { service_.record(12, 14); }, [] {}, [&] { service_.record(14, 15); }}),
      0);
  // Of 12 events the backlog of 10 starts at numbered(2). The empty steps show that a request with
  // nothing new prints nothing.
  EXPECT_EQ(out(), lines(2, 15));
  EXPECT_EQ(err(), "");
  EXPECT_EQ(service_.requests, 5);
}

TEST_F(FollowTest, HumanLinesAreTheActivityColumns) {
  service_.record(0, 1);
  EXPECT_EQ(follow({}, /*json=*/false), 0);
  // Skips the first 19 characters, so the comparison starts after the time and does not depend on
  // how it is written.
  EXPECT_EQ(out().substr(19), "  passed     label         DE       -\n");
}

TEST_F(FollowTest, AnOutageIsToldOnceAndARestartedServiceIsReadFromItsStart) {
  service_.record(0, 3);
  EXPECT_EQ(follow({[&] { service_.up = false; }, [] {},
                    [&] {
                      // Back as a new run that has recorded two events already.
                      service_.up = true;
                      // The follow had reached number 3 while the new run has 2 events, so both
                      // must be printed although their numbers, 1 and 2, were used before.
                      service_.recorded = {numbered(3), numbered(4)};
                    },
                    [&] { service_.record(5, 6); }}),
            0);
  EXPECT_EQ(out(), lines(0, 6));
  EXPECT_EQ(err(),
            "mwkctl: cannot connect to the service at /x: refused; trying again every second\n"
            "mwkctl: the service answers again\n");
}

TEST_F(FollowTest, ANegativeNumberIsNoReplyToFollowAndNoReasonToHurry) {
  service_.record(0, 2);
  EXPECT_EQ(follow({[&] { service_.badNext = -1; }, [] {}}), 0);
  EXPECT_EQ(out(), lines(0, 2));
  // The bad "next" comes twice but is told once, like an outage.
  EXPECT_EQ(err(), "mwkctl: the service gave no usable reply; trying again every second\n");
  EXPECT_EQ(service_.requests, 3);  // One a second: none without a wait between.
}

TEST_F(FollowTest, EventsBeyondWhatOneReplyHoldsAreCounted) {
  service_.limit = 3;
  EXPECT_EQ(follow({[&] { service_.record(0, 5); }}), 0);
  EXPECT_EQ(out(), lines(2, 5));
  // The reply holds numbers 3 to 5 of 5, so 5 - 3 = 2 events were missed.
  EXPECT_EQ(err(), "mwkctl: 2 events came too fast to be shown\n");
}

TEST_F(FollowTest, TheFirstRequestDecidesWhetherItCanFollowAtAll) {
  service_.up = false;
  EXPECT_EQ(follow({}), 3);
  EXPECT_EQ(err(), "mwkctl: cannot connect to the service at /x: refused\n");
  service_.up = true;
  service_.numbers = false;
  // The service answers here, so the status is 1 and not the 3 of an unreachable one.
  EXPECT_EQ(follow({}), 1);
  EXPECT_EQ(err(),
            "mwkctl: the service does not number its events (it is older than this mwkctl)\n");
  EXPECT_EQ(out(), "");
}

}  // namespace
}  // namespace mwk::cli
