// uninstall_game holds two locks at once, library then jobs, and no other
// order anywhere: run it while another thread holds the library and reaches
// for the jobs table, as an install does. A reversed order deadlocks here
// (caught by the watchdog) and is reported by ThreadSanitizer in any case.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/src/commands/game_fixture.h"

namespace karvo::test {
namespace {

class LockOrderTest : public GameFixture {};

TEST_F(LockOrderTest, UninstallTakesJobsOnlyUnderTheLibrary) {
  using namespace std::chrono_literals;
  for (int round = 0; round < 20; ++round) {
    add_game("g");
    add_job("g", JobPhase::Done);

    auto library = shared->library.lock();
    std::promise<bool> uninstalled;
    auto finished = uninstalled.get_future();
    std::thread uninstaller([&] {
      auto removal = uninstall_game(*shared, "g");
      if (removal) removal->run();
      uninstalled.set_value(removal.has_value());
    });
    // Let the uninstall reach the library lock (or, on later rounds, race it).
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));

    // While the library is held here, the jobs table must be free.
    std::promise<void> got_jobs;
    auto jobs_free = got_jobs.get_future();
    std::thread reader([&] {
      auto jobs = shared->jobs.lock();
      got_jobs.set_value();
    });
    if (jobs_free.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the jobs table stayed locked while uninstall_game waited for the library";
      std::abort();
    }
    reader.join();
    library.unlock();

    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    uninstaller.join();
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(shared->jobs.lock()->count("g"), 0u);
  }
}

}  // namespace
}  // namespace karvo::test
