#pragma once
// Install jobs: one per install started in this run, keyed by game id.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace karvo {

class App;
struct Shared;

enum class JobPhase : std::uint8_t {
  Downloading = 0,
  Verifying = 1,
  Extracting = 2,
  Done = 3,
  Error = 4,
  Cancelled = 5
};

const char* phase_text(JobPhase phase);
inline bool is_active(JobPhase phase) { return static_cast<std::uint8_t>(phase) <= 2; }

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Job {
  std::string game_id;
  JobPhase phase = JobPhase::Downloading;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error = {};
  CancelFlag cancel = {};
};

using JobsTable = std::unordered_map<std::string, Job>;

struct JobStatus {
  std::string game_id;
  JobPhase phase = JobPhase::Downloading;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error = {};

  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

JobStatus job_status(const Job& job);
// {"gameId":…,"phase":…,"received":…,"total":…,"error":…}, compact.
std::string write_job_status(const JobStatus& status);

// A change of a job: the fields that are set are applied.
struct JobChange {
  std::optional<JobPhase> phase = {};
  std::optional<std::uint64_t> received = {};
  std::optional<std::uint64_t> total = {};
  std::optional<std::string> error = {};
  bool total_at_least_received = false;  // total becomes max(total, received)
  bool received_becomes_total = false;   // received becomes total
};

// Applies `change` to the job of `game_id` under the jobs mutex and publishes
// the new status as "install-progress". A missing job changes nothing.
void update_job(Shared& shared, App& app, const std::string& game_id, const JobChange& change);
void emit_progress(App& app, const JobStatus& status);

// The end of a download: received = n, total = max(total, n). Never throttled.
void report_download_progress(Shared& shared, App& app, const std::string& game_id, std::uint64_t n);

using Clock = std::chrono::steady_clock;
inline constexpr auto progress_interval = std::chrono::milliseconds(150);

// The throttle of one download: a piece is published when 150 ms have passed.
class DownloadThrottle {
 public:
  explicit DownloadThrottle(Clock::time_point start) : last_(start) {}
  // True when the update should be published now; then the clock restarts.
  bool should_publish(Clock::time_point now);

 private:
  Clock::time_point last_;
};

using NowFn = std::function<Clock::time_point()>;

// report_phase: the progress reporter handed to the unpacking step, bound to
// one install. Its clock starts when it is made (the start of the step).
class ReportPhase {
 public:
  ReportPhase(Shared& shared, App& app, std::string game_id, NowFn now = &Clock::now);
  // Skipped when phase is Extracting, received < total and less than 150 ms
  // have passed since the last published report.
  void operator()(JobPhase phase, std::uint64_t received, std::uint64_t total);

 private:
  Shared& shared_;
  App& app_;
  std::string game_id_;
  NowFn now_;
  Clock::time_point last_;
};

}  // namespace karvo
