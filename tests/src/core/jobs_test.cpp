/*
 * Tests the job status layer. write_job_status gives a compact JSON form, update_job and
 * report_download_progress change the job in Shared's jobs table and publish it as an
 * "install-progress" event, and two throttles thin out progress reports. The fixture listens for
 * every event, so the tests can count publications and compare payloads exactly.
 */
#include "src/jobs.h"

#include <gtest/gtest.h>

#include "platform/app/app.h"
#include "src/shared.h"

namespace karvo {
namespace {

using std::chrono::milliseconds;

// A jobs table with one job "g", and every "install-progress" payload.
struct JobsFixture : ::testing::Test {
  JobsFixture() {
    // The listener collects each payload in order, so events.size() counts publications.
    app.listen("install-progress", [this](std::string_view payload) { events.emplace_back(payload); });
    shared.jobs.lock()->emplace("g", Job{.game_id = "g", .total = 100, .cancel = {}});
  }
  // This returns a copy taken under the jobs lock.
  Job job() { return shared.jobs.lock()->at("g"); }

  App app;
  Shared shared{"/nonexistent", {}};
  std::vector<std::string> events;
};

TEST(JobStatusJson, IsCompactWithKeysInOrder) {
  EXPECT_EQ(write_job_status({"g-1", JobPhase::Downloading, 0, 0, std::nullopt}),
            R"({"gameId":"g-1","phase":"downloading","received":0,"total":0,"error":null})");
  // The largest 64-bit unsigned value is printed in full. Quotes and the newline in the error are
  // escaped, and the non-ASCII text is kept as it is.
  EXPECT_EQ(write_job_status({"g", JobPhase::Error, 18446744073709551615u, 7, "Download failed: \"x\"\n/é"}),
            R"({"gameId":"g","phase":"error","received":18446744073709551615,"total":7,)"
            R"("error":"Download failed: \"x\"\n/é"})");
  const std::pair<JobPhase, std::string_view> phases[] = {{JobPhase::Downloading, "downloading"},
                                                          {JobPhase::Verifying, "verifying"},
                                                          {JobPhase::Extracting, "extracting"},
                                                          {JobPhase::Done, "done"},
                                                          {JobPhase::Error, "error"},
                                                          {JobPhase::Cancelled, "cancelled"}};
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(phase_text(phase), text);
    // is_active is true only for Downloading, Verifying and Extracting, the phases up to
    // Extracting in enum order.
    EXPECT_EQ(is_active(phase), phase <= JobPhase::Extracting) << text;
  }
}

TEST_F(JobsFixture, MissingJobChangesAndPublishesNothing) {
  // An unknown id changes nothing and publishes nothing.
  update_job(shared, app, "other", {.phase = JobPhase::Done});
  report_download_progress(shared, app, "other", 5);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(shared.jobs.lock()->size(), 1u);
}

TEST_F(JobsFixture, AppliesChangesAndPublishesTheNewStatus) {
  const auto expect_event = [&](const JobChange& change, std::string_view event) {
    const std::size_t before = events.size();
    update_job(shared, app, "g", change);
    // Each update_job publishes exactly one event.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), event);
  };
  expect_event({.received = 40},
               R"({"gameId":"g","phase":"downloading","received":40,"total":100,"error":null})");
  // More bytes than announced: the end of the download raises the total.
  expect_event({.received = 130, .total_at_least_received = true},
               R"({"gameId":"g","phase":"downloading","received":130,"total":130,"error":null})");
  expect_event({.phase = JobPhase::Extracting, .received = 0, .total = 0},
               R"({"gameId":"g","phase":"extracting","received":0,"total":0,"error":null})");
  // The total becomes the larger of the given total and received. Here 70 beats 0, and earlier an
  // absent total with 130 received gave 130.
  expect_event({.total = 70, .total_at_least_received = true},
               R"({"gameId":"g","phase":"extracting","received":0,"total":70,"error":null})");
  // received takes the total, 70.
  expect_event({.phase = JobPhase::Done, .received_becomes_total = true},
               R"({"gameId":"g","phase":"done","received":70,"total":70,"error":null})");
  expect_event({.phase = JobPhase::Error, .error = "Could not \"unpack\""},
               R"({"gameId":"g","phase":"error","received":70,"total":70,"error":"Could not \"unpack\""})");
}

// 60 received is below the total of 100, so the total stays 100.
TEST_F(JobsFixture, DownloadProgressNeverLowersTheTotal) {
  report_download_progress(shared, app, "g", 60);
  EXPECT_EQ(events.back(), R"({"gameId":"g","phase":"downloading","received":60,"total":100,"error":null})");
}

TEST(DownloadThrottleTest, PublishesOncePer150Milliseconds) {
  const Clock::time_point start{};
  DownloadThrottle throttle(start);
  const std::pair<int, bool> calls[] = {{0, false},   {149, false}, {150, true},  {200, false},
                                        {299, false}, {300, true},  {1000, true}, {1001, false}};
  for (const auto& [at, expected] : calls)
    EXPECT_EQ(throttle.should_publish(start + milliseconds(at)), expected) << "at " << at << " ms";
}

TEST_F(JobsFixture, PhaseReportsThinOutOnlyExtractingCounts) {
  Clock::time_point now{};
  ReportPhase report(shared, app, "g", [&] { return now; });
  struct Call {
    int at_ms;
    JobPhase phase;
    std::uint64_t received, total;
    bool published;
  };
  // Reports outside Extracting always publish. An Extracting report publishes when received has
  // reached the total (0/0 at 10 ms, 50/50, 60/50) or when 150 ms have passed since the last
  // publish (10 → 160). At 210 ms the count is 1/2 and only 10 ms have passed since 200, so it is
  // dropped.
  const Call calls[] = {
      {0, JobPhase::Verifying, 0, 0, true},    // phase changes are never dropped
      {10, JobPhase::Extracting, 0, 0, true},  // nor is the opening report
      {20, JobPhase::Extracting, 10, 50, false},
      {159, JobPhase::Extracting, 20, 50, false},
      {160, JobPhase::Extracting, 30, 50, true},  // 150 ms since the last published one
      {170, JobPhase::Extracting, 40, 50, false},
      {180, JobPhase::Extracting, 50, 50, true},  // the final count
      {190, JobPhase::Extracting, 60, 50, true},
      {200, JobPhase::Verifying, 1, 2, true},
      {210, JobPhase::Extracting, 1, 2, false},
  };
  std::size_t expected_events = 0;
  for (const auto& call : calls) {
    // The reporter reads the time through the lambda, so setting now moves its clock.
    now = Clock::time_point{} + milliseconds(call.at_ms);
    report(call.phase, call.received, call.total);
    if (call.published) ++expected_events;
    ASSERT_EQ(events.size(), expected_events) << "at " << call.at_ms << " ms";
    if (call.published) {
      // A published report has also written its phase and counts into the jobs table.
      const Job job = this->job();
      EXPECT_EQ(job.phase, call.phase);
      EXPECT_EQ(job.received, call.received);
      EXPECT_EQ(job.total, call.total);
    }
  }
}

TEST_F(JobsFixture, PhaseClockStartsWhenTheReporterIsMade) {
  Clock::time_point now{};
  ReportPhase report(shared, app, "g", [&] { return now; });
  // Nothing has been published yet, so the 150 ms count runs from construction. 1/2 is below the
  // total and 149 ms is not enough.
  now += milliseconds(149);
  report(JobPhase::Extracting, 1, 2);
  EXPECT_TRUE(events.empty());
  now += milliseconds(1);
  report(JobPhase::Extracting, 1, 2);
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace karvo
