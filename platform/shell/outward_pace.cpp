/*
 * The budget is one time point, whole_: spend moves it an interval past max(whole_, now), refusing
 * when that lands beyond burst intervals ahead.
 */
#include "platform/shell/outward_pace.h"

#include <algorithm>

namespace karvo::shell {

bool OutwardPace::spend(Clock::time_point now) {
  const Clock::time_point whole = std::max(whole_, now) + interval;
  if (whole - now > burst * interval) return false;
  whole_ = whole;
  return true;
}

OutwardPace::Clock::time_point OutwardPace::next() const { return whole_ - (burst - 1) * interval; }

}  // namespace karvo::shell
