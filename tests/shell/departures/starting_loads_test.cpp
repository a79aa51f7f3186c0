/*
 * Checks that StartingLoads counts each let-through load on its own and that one start ends one
 * wait. A wait also ends when patience runs out or when a newer load pushes the entry out at
 * capacity.
 */
#include "platform/shell/starting_loads.h"

#include <gtest/gtest.h>

#include <string>

namespace karvo::shell {
namespace {

using namespace std::chrono_literals;

TEST(StartingLoads, WaitsForEachLoadLetThroughUntilItBeginsOrPatienceRunsOut) {
  StartingLoads loads;
  const auto now = StartingLoads::Clock::now();
  EXPECT_FALSE(loads.waiting(now));
  // The same address twice is two loads: one start ends one wait.
  loads.let_through("http://127.0.0.1/frame", now);
  loads.let_through("http://127.0.0.1/frame", now + 1ms);
  loads.started("http://127.0.0.1/frame");
  EXPECT_TRUE(loads.waiting(now + 2ms));
  // A start for an address that was never let through changes nothing.
  loads.started("http://127.0.0.1/other");
  EXPECT_TRUE(loads.waiting(now + 2ms));
  loads.started("http://127.0.0.1/frame");
  EXPECT_FALSE(loads.waiting(now + 2ms));
  // One that never begins is waited for a while only.
  loads.let_through("http://127.0.0.1/never", now);
  EXPECT_TRUE(loads.waiting(now + StartingLoads::patience - 1ms));
  // The bound is exclusive: one millisecond before now + patience the load is still waited for,
  // and at exactly that time it is not.
  EXPECT_FALSE(loads.waiting(now + StartingLoads::patience));
}

TEST(StartingLoads, AFloodKeepsTheLatestOnly) {
  StartingLoads loads;
  const auto now = StartingLoads::Clock::now();
  loads.let_through("http://127.0.0.1/first", now);
  for (std::size_t n = 0; n < StartingLoads::capacity; ++n)
    loads.let_through("http://127.0.0.1/" + std::to_string(n), now);
  for (std::size_t n = 0; n < StartingLoads::capacity; ++n)
    loads.started("http://127.0.0.1/" + std::to_string(n));
  // Filling capacity after "first" pushes it out, so starting only the capacity newer loads leaves
  // nothing waiting.
  EXPECT_FALSE(loads.waiting(now));
}

}  // namespace
}  // namespace karvo::shell
