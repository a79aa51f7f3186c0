/*
 * Runs tasks on standard threads: each spawned task on a detached thread of its own, and blocking
 * work on a fresh thread that is joined at once. Task ids come from one process-wide counter.
 */
#include "platform/tasks/runtime.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/base/os_error.h"

namespace karvo::tasks {

void Runtime::spawn(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& error) {
    internal_failure(std::string("could not start a task: ") + error.what());
  }
}

bool Runtime::start_blocking(std::function<void()> work) {
  try {
    std::thread worker(std::move(work));
    worker.join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

unsigned long Runtime::next_task_id() {
  static std::atomic<unsigned long> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

void Runtime::sleep_for(std::chrono::steady_clock::duration duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace karvo::tasks
