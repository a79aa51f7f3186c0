#pragma once
// The launcher's task runtime: detached tasks, a blocking pool and timers.
//
// Tasks here do blocking network I/O (libcurl's easy interface), so each
// detached task gets a worker thread of its own instead of sharing a fixed set:
// a stalled download or the day-long update timer must never hold up another
// install. Unpacking runs on the blocking pool, which the waiting task joins.
#include <chrono>
#include <functional>
#include <future>
#include <type_traits>

#include "platform/base/result.h"

namespace karvo::tasks {

class Runtime {
 public:
  // Starts `task` on a new worker thread and forgets it: nobody waits for it.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool and waits for its value. When the pool
  // cannot run it, or it ends by throwing, the answer is the runtime's text
  // for a task that did not run to its end.
  template <class F>
  auto run_blocking(F&& work) -> Result<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    std::packaged_task<T()> job(std::forward<F>(work));
    auto future = job.get_future();
    const unsigned long id = next_task_id();
    if (!start_blocking(std::function<void()>([&job] { job(); })))
      return fail("background task failed");
    try {
      if constexpr (std::is_void_v<T>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (...) {
      return fail("task " + std::to_string(id) + " was cancelled");
    }
  }

  // Timer: suspends the calling task on the monotonic clock.
  static void sleep_for(std::chrono::steady_clock::duration duration);

 private:
  // Runs `work` on a pool thread and returns once it has finished.
  bool start_blocking(std::function<void()> work);
  unsigned long next_task_id();
};

}  // namespace karvo::tasks
