#pragma once
// How fast addresses go to the desktop's programs. Each open starts a program,
// which takes the desktop tens of milliseconds and leaves a window behind; a
// page, or a frame inside it, that leaves faster than any user follows would
// keep the desktop starting programs long after it stopped. A burst goes at
// once, then one every interval: a page that leaves every interval or less
// often opens each time.
#include <chrono>

namespace karvo::shell {

class OutwardPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int burst = 8;
  static constexpr Clock::duration interval = std::chrono::milliseconds(100);

  // True when an open may start at `now`, which then takes its share.
  bool spend(Clock::time_point now);
  // The first moment at which an open may start.
  Clock::time_point next() const;

 private:
  // When the budget would be whole again, were nothing spent from now on:
  // each open moves it one interval on, and an open may start while it lies
  // less than a burst of intervals ahead.
  Clock::time_point whole_{};
};

}  // namespace karvo::shell
