#include "platform/shell/outward_pace.h"

#include <gtest/gtest.h>

namespace karvo::shell {
namespace {

using namespace std::chrono_literals;
using Clock = OutwardPace::Clock;

TEST(OutwardPace, ABurstAtOnceThenOneEachIntervalWhateverTheRhythm) {
  OutwardPace pace;
  Clock::time_point now = Clock::now();
  for (int n = 0; n < OutwardPace::burst; ++n) EXPECT_TRUE(pace.spend(now)) << n;
  EXPECT_FALSE(pace.spend(now));
  EXPECT_EQ(pace.next(), now + OutwardPace::interval);
  EXPECT_FALSE(pace.spend(pace.next() - 1ns));
  // Opens an interval apart never wait, however long they go on, even right
  // after a burst.
  now = pace.next();
  for (int n = 0; n < 1000; ++n, now += OutwardPace::interval) EXPECT_TRUE(pace.spend(now)) << n;
  EXPECT_FALSE(pace.spend(now - OutwardPace::interval / 2));
  // A pause fills the budget again, never beyond a burst.
  now += 1h;
  for (int n = 0; n < OutwardPace::burst; ++n) EXPECT_TRUE(pace.spend(now)) << n;
  EXPECT_FALSE(pace.spend(now));
}

}  // namespace
}  // namespace karvo::shell
