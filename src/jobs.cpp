/*
 * Keeps the per-game job table current and publishes each change. update_job applies a JobChange
 * under the jobs lock, copies the job into a JobStatus, and emits it as JSON after releasing the
 * lock. Download and unpacking progress reach update_job through report_download_progress and
 * ReportPhase; ReportPhase thins extracting counts to one per progress interval.
 */
#include "src/jobs.h"

#include "platform/app/app.h"
#include "platform/base/json_text.h"
#include "platform/base/os_error.h"
#include "src/shared.h"

namespace karvo {
namespace {

// The explicit fields are applied first, so the two flags see the new values. For example,
// received 500 over a total of 300 with total_at_least_received gives a total of 500, and
// received_becomes_total then makes a Done job show received equal to total.
void apply(Job& job, const JobChange& change) {
  if (change.phase) job.phase = *change.phase;
  if (change.received) job.received = *change.received;
  if (change.total) job.total = *change.total;
  if (change.error) job.error = *change.error;
  if (change.total_at_least_received && job.total < job.received) job.total = job.received;
  if (change.received_becomes_total) job.received = job.total;
}

}  // namespace

const char* phase_text(JobPhase phase) {
  switch (phase) {
    case JobPhase::Downloading:
      return "downloading";
    case JobPhase::Verifying:
      return "verifying";
    case JobPhase::Extracting:
      return "extracting";
    case JobPhase::Done:
      return "done";
    case JobPhase::Error:
      return "error";
    case JobPhase::Cancelled:
      return "cancelled";
  }
  // This is reached only when phase holds a value outside the enumerators, such as a byte above 5
  // cast to JobPhase.
  internal_failure("unknown job phase");
}

JobStatus job_status(const Job& job) { return {job.game_id, job.phase, job.received, job.total, job.error}; }

std::string write_job_status(const JobStatus& status) {
  std::string out = "{\"gameId\":";
  append_json_string(out, status.game_id);
  out += ",\"phase\":\"";
  out += phase_text(status.phase);
  out += "\",\"received\":" + std::to_string(status.received);
  out += ",\"total\":" + std::to_string(status.total);
  out += ",\"error\":";
  if (status.error)
    append_json_string(out, *status.error);
  else
    out += "null";
  out += '}';
  return out;
}

void update_job(Shared& shared, App& app, const std::string& game_id, const JobChange& change) {
  JobStatus status;
  {
    auto jobs = shared.jobs.lock();
    const auto found = jobs->find(game_id);
    if (found == jobs->end()) return;
    apply(found->second, change);
    status = job_status(found->second);
  }
  // Published after the lock is gone: delivery may be slow or call back in.
  emit_progress(app, status);
}

void emit_progress(App& app, const JobStatus& status) {
  // Nobody can act on a failed delivery; install_status shows the same.
  (void)app.emit("install-progress", write_job_status(status));
}

void report_download_progress(Shared& shared, App& app, const std::string& game_id, std::uint64_t n) {
  update_job(shared, app, game_id, {.received = n, .total_at_least_received = true});
}

bool DownloadThrottle::should_publish(Clock::time_point now) {
  // Time is measured from the last publish, not from the start. With a 150 ms interval, calls at
  // 100 ms and 160 ms publish only the second, and the next call must come at 310 ms or later.
  if (now - last_ < progress_interval) return false;
  last_ = now;
  return true;
}

ReportPhase::ReportPhase(Shared& shared, App& app, std::string game_id, NowFn now)
    : shared_(shared), app_(app), game_id_(std::move(game_id)), now_(std::move(now)), last_(now_()) {}

void ReportPhase::operator()(JobPhase phase, std::uint64_t received, std::uint64_t total) {
  const auto now = now_();
  // Only the counts inside the extracting phase are thinned out; a phase
  // change and the final count always reach the page.
  if (phase == JobPhase::Extracting && received < total && now - last_ < progress_interval) return;
  // last_ moves only when a report is published, so skipped counts never push the next publish
  // further away.
  last_ = now;
  update_job(shared_, app_, game_id_, {.phase = phase, .received = received, .total = total});
}

}  // namespace karvo
